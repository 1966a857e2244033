// How many decoders run at once: one per core the process may use, as far as a
// memory budget allows, handed out in the install list's order so that the
// package to be moved into place next never waits behind a later one. A
// stream that can be decoded on several threads waits until it can have as
// many as it may, since liblzma cannot widen a decoder once it runs. A package
// alone always gets one decoder, however small the budget. When several
// packages unpack at once, a stream asks for its share of the cores that are
// free, shared with the packages after it: one thread parsing and writing the
// entries keeps up with a few decoding threads, not with all of them, so
// packages side by side finish sooner than one package on every core after
// another. Packages arrive in no set order (the largest is fetched first), so
// a stream shares with the packages that have not taken decoders yet, and
// the last to start gets every core the others have left.
//
// Any thread. Acquire blocks until it is the first in order waiting and what
// it asks for is free, or until its stop flag is set and WakeAll is called.
#pragma once

#include <glib.h>

#include <atomic>
#include <cstddef>

struct DecoderGrant {
    unsigned decoders = 0;
    guint64 bytesEach = 0;
};

class DecoderSlots {
public:
    // The cores of this process's affinity, and a quarter of the memory
    // available, as xz gives its threads.
    static void ConfigureForMachine();
    static void Configure(unsigned cores, guint64 budgetBytes);

    // Up to `wanted` decoders of bytesEach bytes for the package at `order`,
    // as many as the cores and the budget allow at all; false when stopped
    // first. What is granted goes back with Release.
    static bool Acquire(size_t order, unsigned wanted, guint64 bytesEach, const std::atomic<bool>& stopped,
                        DecoderGrant& grant);
    static void Release(DecoderGrant& grant);
    // Wakes every Acquire so that a stopped one returns.
    static void WakeAll();

    // The packages of the installation, which unpack in their order and may
    // overlap (1 until said, and after Reset).
    static void ShareAmong(size_t packages);
    // The decoders the stream of the package at `order` asks for: the free
    // cores shared with the packages that have not taken decoders yet, at
    // least one.
    static unsigned DecodersPerStream(size_t order);

    static unsigned Cores();
    static guint64 BudgetBytes();
    // Nothing handed out, nobody waiting, the machine's figures unknown, one
    // package at a time.
    static void Reset();
};
