// The download queue: every component of the install list, reused from the
// download folder when it is this user's regular file and its digest matches,
// otherwise fetched by the engine. Up to four components are in hand at once
// (fewer when the listener has room for fewer), the largest first; what became
// of each is said in the list's order: a failure is put to the user once every
// component before it has arrived, or its own failure was answered.
//
// Main thread, but for what the transfers' workers report. A reused package is
// hashed on a thread of its own, so the main loop runs on and Cancel acts at
// once. The queue moves on from the end of each component, never from inside
// it, so no stack grows with the number of packages. A new pass asked for
// while cancelled transfers are still ending starts when the last of their
// completions arrives, so no completion is taken for another's.
// DoneDownloading becomes true after the last component.
// A verified package is open in its component's `fd` only while the arrivals
// listener is told of it; the queue holds no package open after that.
// The temporary choice keeps packages in TemporaryFolder, private to the run.
#pragma once

#include <glib.h>

#include <cstddef>

#include "catalogue/ComponentManager.h"
#include "download/DownloadManager.h"

// Told of each package of a pass as it arrives, so that it can be unpacked
// meanwhile. Main thread, except grew.
struct PackageArrivals {
    // The transfer of the install list's component at index begins, writing
    // into partialPath (null: its bytes are nowhere to be read before the end).
    void (*began)(size_t index, const char* partialPath);
    // More bytes of the transfer of the component at index are in its file
    // (that transfer's worker thread).
    void (*grew)(size_t index);
    // The component's package is there and verified, or it will not be; told
    // before the queue says so and goes on. A verified package is open for
    // reading in the component's fd meanwhile: the listener may take it (and
    // set -1); the queue closes what is left there.
    void (*ended)(size_t index, bool verified);
    // How many packages may arrive at once; null: as many as the queue takes.
    size_t (*room)();
};


class ComponentDownloader {
public:
    static void DoDownloadComponents();
    static gboolean DownloadAllComponents();
    // Says what ended, in the list's order, and takes more components in hand,
    // until each has to be waited for (a transfer, a check) or the pass ends.
    static void BeginNextDownload();
    // Stops the pass the user is watching; its transfer ends on its own. Said
    // as the user's cancel unless the run stops it for a reason of its own.
    static void CancelPass(DownloadManager::CancelReason reason = DownloadManager::CancelReason::User);
    // A package the installation is done with. One in the run's private folder
    // goes at once, so that its pages are freed while later packages still
    // unpack, not all together at the end; a chosen download folder keeps it.
    static void ReleasePackage(ComponentManager::Component* component);
    static void Cleanup();
    // Cleanup, and the counters of a run that has not started.
    static void Reset();

    // Whether the pass has dealt with its last component. Main thread.
    static bool DoneDownloading();
    // Whether a failed package's question was answered Stop, which ended the
    // pass before its last component. Main thread.
    static bool StoppedAfterFailure();
    // The list's size of the component last taken in hand, 0 before the first. Any thread.
    static guint64 CurrentSize();
    // Null: nobody listens. Set between passes, on the main thread.
    static void SetArrivals(const PackageArrivals* listener);
    // The run's private package folder (mode 0700 in the temporary directory),
    // made when the first package of the temporary choice needs it; else null.
    // Main thread.
    static const char* TemporaryFolder();
    // Takes folder (g_free'd by the queue) as that private folder, in place of
    // any before it; Cleanup removes it with what it holds.
    static void AdoptTemporaryFolder(char* folder);

    // Shows the pass with `received` body bytes fetched over its transfers by
    // now (seconds of the real-time clock), as each transfer's report does at
    // the clock's time. SetPassSize sets what the counts are shown against, as
    // a pass start does, for progress shown without a pass. Any thread.
    static void ShowProgressAt(guint64 received, double now);
    static void SetPassSize(guint64 total);
};

void ShowDownloadStatus(const char* format, ...) G_GNUC_PRINTF(1, 2);
