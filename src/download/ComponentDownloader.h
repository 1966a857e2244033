// The download queue: every component of the install list in turn, reused from
// the download folder when its digest matches, otherwise fetched by the engine.
//
// Main thread: everything but ProgressUpdated, which runs on the worker thread
// of the one transfer in flight. Only one package transfer runs at a time; a new
// pass asked for while a cancelled transfer is still ending starts when that
// transfer's completion arrives, so no completion is ever taken for another's.
// doneDownloading becomes true after the last component has been dealt with;
// installation then takes the components whose downloaded flag is set. The
// temporary choice keeps packages in temporaryFolder, private to the run.
#pragma once

#include <glib.h>

#include <atomic>
#include <cstddef>

// Told of each package of a pass as it arrives, so that it can be unpacked
// meanwhile. Main thread, except grew.
struct PackageArrivals {
    // The transfer of the install list's component at index begins, writing
    // into partialPath (null: its bytes are nowhere to be read before the end).
    void (*began)(size_t index, const char* partialPath);
    // More bytes of the transfer in flight are in its file (its worker thread).
    void (*grew)();
    // The component's package is there and verified, or it will not be; told
    // before the queue says so and goes on.
    void (*ended)(size_t index, bool verified);
};

class ComponentDownloader {
public:
    static void DoDownloadComponents();
    static gboolean DownloadAllComponents();
    static void BeginNextDownload();
    static void DownloadCompleted(char* url, char* path, bool success);
    static void ProgressUpdated(char* url, unsigned long bytes);
    static void AllDownloadsCompleted();
    // A regular read of the whole file whose MD5 matches; without an expected
    // digest any readable file passes.
    static bool PackageIsVerified(const char* path, const char* md5);
    // Stops the pass the user is watching; its transfer ends on its own.
    static void CancelPass();
    static void Cleanup();
    // Cleanup, and the counters of a run that has not started.
    static void Reset();

    // Read by the worker of the transfer in flight; written by the main thread
    // only between transfers. Relaxed atomics: the hand-over between transfers
    // is ordered by the engine's completion, these only keep each access whole.
    static std::atomic<guint64> totalProgress;
    static std::atomic<guint64> totalSize;
    static std::atomic<guint64> currentSize;
    static std::atomic<double> lastUpdate;
    static std::atomic<guint64> downloadedSinceLastUpdate;
    static std::atomic<double> downloadRate;

    // Null: nobody listens. Set between passes; read by the transfer's worker too.
    static std::atomic<const PackageArrivals*> arrivals;

    // Main thread only.
    static guint64 currentDownload;
    static bool doneDownloading;
    static bool downloadsCancelled;
    // The run's private package folder (mode 0700 in the temporary directory),
    // made when the first package of the temporary choice needs it; else null.
    static char* temporaryFolder;
};

void ShowDownloadStatus(const char* format, ...) G_GNUC_PRINTF(1, 2);
