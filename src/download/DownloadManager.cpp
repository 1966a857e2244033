// Placeholder until the download engine lands.
#include "download/DownloadManager.h"

void DownloadManager::Initialize() {}
void DownloadManager::Cleanup() {}
void DownloadManager::CancelAllDownloads() {}
