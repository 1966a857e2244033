#include "app/Lifecycle.h"

#include "catalogue/ComponentManager.h"
#include "download/ComponentDownloader.h"
#include "download/DownloadManager.h"
#include "install/Installation.h"
#include "install/Locations.h"
#include "install/StreamingInstall.h"

void InitializeEverything()
{
    DownloadManager::Initialize();
    ComponentManager::Initialize();
}

void CleanupEverything(bool installationComplete)
{
    Installation::Cancel();
    DownloadManager::CancelAllDownloads(DownloadManager::CancelReason::Run);
    DownloadManager::Cleanup();
    StreamingInstall::Abandon();
    ComponentDownloader::Cleanup();
    ComponentManager::Cleanup();
    DoInstallationCleanup(installationComplete);
}

// Closing the window ends the main loop without the cleanup sequence, so the
// folders the user may want stay as they are; only the transfers stop and the
// run's private package folder goes, which nobody else can ever use.
void StopTransfersAfterWindowClosed()
{
    DownloadManager::CancelAllDownloads();
    DownloadManager::Cleanup();
    ComponentDownloader::Cleanup();
}
