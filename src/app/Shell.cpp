#include "app/Shell.h"

#include <cstdlib>

#include "app/Options.h"
#include "catalogue/ComponentManager.h"
#include "download/ComponentDownloader.h"
#include "download/DownloadManager.h"
#include "install/Installation.h"
#include "install/Locations.h"

static GtkBuilder* s_builder = nullptr;

void FlushEvents()
{
    if (g_Unattended) {
        GMainContext* context = g_main_context_default();
        while (g_main_context_pending(context))
            g_main_context_iteration(context, TRUE);
        return;
    }
    while (gtk_events_pending())
        gtk_main_iteration();
}

void WaitForEvents()
{
    if (g_Unattended)
        g_main_context_iteration(g_main_context_default(), TRUE);
    else
        gtk_main_iteration();
}

GObject* GetObject(const char* id)
{
    return s_builder ? gtk_builder_get_object(s_builder, id) : nullptr;
}

void SetBuilder(GtkBuilder* builder)
{
    s_builder = builder;
}

void Quit(bool success)
{
    if (g_Unattended)
        exit(success ? 0 : 1);
    gtk_main_quit();
}

void CleanupEverything(bool installationComplete)
{
    Installation::Cancel();
    DownloadManager::CancelAllDownloads();
    DownloadManager::Cleanup();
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

void InitializeEverything()
{
    DownloadManager::Initialize();
    ComponentManager::Initialize();
}
