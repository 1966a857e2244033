// One installation at a time per install folder: an exclusive flock on the lock
// file ".orvex-install.lock" in the held folder, a regular file reached without
// following a link, held until the process ends (the system releases it then,
// however the process ends).
//
// Main thread only. Take waits for a run that holds the lock, saying so in the
// download status, for kWaitSeconds (or the seconds in
// ORVEXSETUP_LOCK_WAIT_SECONDS, for tests), then gives up. It waits on the main
// context, so an interruption is handled and a window stays responsive; after
// Installation::Cancel it gives up at once, saying nothing.
#pragma once

#include <string>

class InstallLock {
public:
    static const char* const kFileName;
    static const int kWaitSeconds = 60;

    // Locks the open folder; installFolder names it in messages. False after
    // saying why (also in failure, when given, without the newline): another
    // run kept the lock, or it could not be taken.
    static bool Take(int folder, const char* installFolder, std::string* failure = nullptr);
    // Removes the held lock's file (the last thing an uninstallation leaves);
    // the lock itself is held until Reset.
    static void RemoveFile(int folder);
    // Lets the lock go, as a new run starts.
    static void Reset();

private:
    static bool TakeOnce(int folder, const char* installFolder, std::string* failure);
};
