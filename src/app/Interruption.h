// The signals that end a console run early: SIGINT, SIGTERM and SIGHUP.
//
// Watch is called once, on the main thread, before any worker thread starts.
// The handler only records the first signal and wakes the default main context;
// the reaction runs on the main thread, inside the next event pump. A wait that
// does not pump (a blocking read) also polls WakeupDescriptor, which is readable
// from the first signal on, and pumps the main context once it is.
#pragma once

class Interruption {
public:
    // False after saying why when the handlers cannot be installed.
    static bool Watch(void (*reaction)());
    // The first signal received, 0 while none.
    static int Signal();
    static int WakeupDescriptor();
    // The status a run ended by the signal exits with: 128 + its number.
    static int ExitStatus();
    // No signal received, the handlers and the watch removed.
    static void Reset();
};
