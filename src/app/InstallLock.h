// One installation at a time per install folder: an exclusive flock on the lock
// file ".orvex-install.lock" in the held folder, a regular file reached without
// following a link, held until the process ends (the system releases it then,
// however the process ends).
//
// Main thread only. Take waits for a run that holds the lock, pumping the main
// context meanwhile so that an interruption is handled, for kWaitSeconds (or the
// seconds in ORVEXSETUP_LOCK_WAIT_SECONDS, for tests), then gives up.
#pragma once

class InstallLock {
public:
    static const char* const kFileName;
    static const int kWaitSeconds = 60;

    // Locks the open folder; installFolder names it in messages. False after
    // saying why: another run kept the lock, or it could not be taken.
    static bool Take(int folder, const char* installFolder);
    // Lets the lock go, as a new run starts.
    static void Reset();
};
