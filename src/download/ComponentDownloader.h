// The download queue: every component of the install list in turn, reused from
// the download folder when its digest matches, otherwise fetched by the engine.
//
// Main thread: everything but ProgressUpdated, which runs on the worker thread
// of the one transfer in flight. Only one package transfer runs at a time.
// doneDownloading becomes true after the last component has been dealt with;
// installation then takes the components whose downloaded flag is set.
#pragma once

#include <gtk/gtk.h>

#include <atomic>

struct DownloadProgressSnapshot {
    guint64 totalProgress;
    guint64 totalSize;
    guint64 currentSize;
    guint64 currentProgress;
    double downloadRate;
};

class ComponentDownloader {
public:
    static void DoDownloadComponents();
    static gboolean DownloadAllComponents();
    static void BeginNextDownload();
    static void DownloadCompleted(char* url, char* path, bool success);
    static void ProgressUpdated(char* url, unsigned long bytes);
    static void AllDownloadsCompleted();
    static void Cleanup();

    static guint64 totalProgress;
    static guint64 totalSize;
    static guint64 currentDownload;
    static guint64 currentSize;
    static double lastUpdate;
    static guint64 downloadedSinceLastUpdate;
    static double downloadRate;
    static bool doneDownloading;
    static bool downloadsCancelled;
};

void ShowDownloadStatus(const char* format, ...) G_GNUC_PRINTF(1, 2);
gboolean UpdateDownloadProgressUI(DownloadProgressSnapshot* snapshot);

extern "C" {
G_MODULE_EXPORT void OnCancelDownloadClicked(GtkButton* button, gpointer data);
}
