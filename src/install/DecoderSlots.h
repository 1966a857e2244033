// How many decoders run at once: one per core the process may use, as far as a
// memory budget allows, handed out in the install list's order so that the
// package to be moved into place next never waits behind a later one. A
// package alone always gets one decoder, however small the budget.
//
// Any thread. Acquire blocks until it is the first in order waiting and
// something is free, or until its stop flag is set and WakeAll is called.
#pragma once

#include <glib.h>

#include <atomic>
#include <cstddef>

class DecoderSlots {
public:
    // The cores of this process's affinity, and a quarter of the memory
    // available, as xz gives its threads.
    static void ConfigureForMachine();
    static void Configure(unsigned cores, guint64 budgetBytes);

    // Up to `wanted` decoders of bytesEach bytes for the package at `order`;
    // 0 when stopped first. Whatever it returns goes back with Release.
    static unsigned Acquire(size_t order, unsigned wanted, guint64 bytesEach, const std::atomic<bool>& stopped);
    static void Release(unsigned decoders, guint64 bytesEach);
    // Wakes every Acquire so that a stopped one returns.
    static void WakeAll();

    static unsigned Cores();
    static guint64 BudgetBytes();
    // Nothing handed out, nobody waiting, the machine's figures unknown.
    static void Reset();
};
