// The installation, for the console and the wizard alike: every package is
// unpacked while it arrives, on a thread of its own and into a staging folder,
// and moved into place in the install list's order once the bytes unpacked are
// those of the verified package, so a later package's file wins where two hold
// the same path. Each package says what a download-then-install run says of
// it, in that order; lines of different packages may interleave. Only a few
// packages per core unpack or wait for their turn at once, each holding its
// descriptors; the others start as those before them are placed.
//
// Main thread only, but for the queue's grew. Room: as many packages as the
// decoders' memory budget can unpack side by side. Begin before the download pass,
// Finish after it; the installation begins, as Output() hears, with Finish,
// and ends with the receipt written. Finish pumps the main context while it
// waits for a package, showing the progress (bytes unpacked and packages
// placed) through Output(): after Installation::Cancel it abandons the rest
// and returns. A failed package, or a failed download, is
// put to Output().askAfterFailure once the packages before it are in place:
// Stop abandons the installation (and the download pass, if it still runs),
// any other answer leaves that package out and goes on. A package is moved
// into place on a thread of its own, the main context pumped while it takes
// long. Abandon waits for that package to be in place, stops every unpacking
// and removes its staging folder; any end of the run calls it.
#pragma once

#include <cstddef>

class StreamingInstall {
public:
    // Removes staging folders killed runs left, and listens to the queue.
    static void Begin();
    // Returns once every package of the install list is in place.
    static void Finish();
    // Whether a failed package's question was answered Stop, which abandoned
    // the installation; Begin forgets it.
    static bool StoppedAfterFailure();
    // While Finish places the packages: the install list's index of the one
    // being placed or waited for; false before the first and after Finish.
    static bool PackageInHand(size_t* index);
    static void Abandon();
    // Abandon, and nothing listening any more.
    static void Reset();

    // The queue's PackageArrivals.
    static void PackageBegan(size_t index, const char* partialPath);
    static void PackageGrew(size_t index);
    static void PackageEnded(size_t index, bool verified);
    static size_t Room();
};
