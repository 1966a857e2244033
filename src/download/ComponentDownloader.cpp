// Placeholder until the download queue lands.
#include "download/ComponentDownloader.h"

bool ComponentDownloader::doneDownloading = true;
void ComponentDownloader::DoDownloadComponents() {}
void ComponentDownloader::Cleanup() {}
void OnCancelDownloadClicked(GtkButton*, gpointer) {}
