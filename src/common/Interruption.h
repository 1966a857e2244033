// The signals that end a console run early: SIGINT, SIGTERM and SIGHUP.
//
// Watch is called once, on the main thread, before any worker thread starts.
// The handler only records the first signal and wakes the default main context;
// the reaction runs on the main thread, inside the next event pump. A wait that
// does not pump (a read, a poll) goes through WaitUntilReadable, or polls
// WakeupDescriptor itself; work that does not wait (hashing) stops at Received.
#pragma once

#include <atomic>

class Interruption {
public:
    // False after saying why when the handlers cannot be installed.
    static bool Watch(void (*reaction)());
    // The first signal received, 0 while none.
    static int Signal();
    // Readable from the first signal on; -1 before Watch.
    static int WakeupDescriptor();
    // Set from the first signal on; any thread may read it.
    static const std::atomic<bool>* Received();
    // Main thread. True once descriptor has input, its end or an error to read;
    // false when it cannot be waited for, or once a signal has come, after the
    // event pump has run the reaction (where that returns).
    static bool WaitUntilReadable(int descriptor);
    // The status a run ended by the signal exits with: 128 + its number.
    static int ExitStatus();
    // No signal received, the handlers and the watch removed.
    static void Reset();
};
