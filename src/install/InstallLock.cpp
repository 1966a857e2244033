#include "install/InstallLock.h"

#include <sys/file.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

#include <glib.h>

#include "common/MainLoop.h"
#include "common/RunOutput.h"
#include "install/Installation.h"

const char* const InstallLock::kFileName = ".orvex-install.lock";

static const char* const kWaitVariable = "ORVEXSETUP_LOCK_WAIT_SECONDS";
static const char* const kWaitingFormat = "Waiting for another installation into '%s' to end";
static const char* const kBusyFormat = "Another installation into '%s' is running";
static const char* const kLockFailedFormat = "Unable to lock '%s': %s";
static const char* const kNotARegularFile = "it is not a regular file";
static const int kPollMilliseconds = 200;

static int s_lock = -1;

// Closing a lock file can only let the lock go; there is nothing to report.
static void CloseLockFile(int descriptor)
{
    const int closed = close(descriptor);
    static_cast<void>(closed);
}

static gint64 WaitSeconds()
{
    const char* text = g_getenv(kWaitVariable);
    guint64 seconds = 0;
    if (text && g_ascii_string_to_unsigned(text, 10, 0, 3600, &seconds, nullptr))
        return static_cast<gint64>(seconds);
    return InstallLock::kWaitSeconds;
}

// A lock file another user made may be read-only for us; a read-only
// descriptor takes the lock all the same. Links are not followed, so the lock
// can never be pointed at a file elsewhere, and a FIFO planted in its place
// does not hold the open up: only a regular file is taken. -1 with reason set.
static int OpenLockFile(int folder, const char** reason)
{
    const int flags = O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK;
    int descriptor = openat(folder, InstallLock::kFileName, O_RDWR | O_CREAT | flags, 0644);
    if (descriptor == -1 && errno == EACCES)
        descriptor = openat(folder, InstallLock::kFileName, O_RDONLY | flags);
    if (descriptor == -1) {
        *reason = g_strerror(errno);
        return -1;
    }
    struct stat status;
    const bool known = fstat(descriptor, &status) == 0;
    if (known && S_ISREG(status.st_mode))
        return descriptor;
    *reason = known ? kNotARegularFile : g_strerror(errno);
    CloseLockFile(descriptor);
    return -1;
}

static gboolean EndPause(gpointer ended)
{
    *static_cast<bool*>(ended) = true;
    return G_SOURCE_REMOVE;
}

// Waits a little on the main context: an interruption's reaction runs in the
// pump, and so does a window's drawing and its Cancel.
static void PauseForOtherRun()
{
    bool ended = false;
    const guint pause = g_timeout_add(kPollMilliseconds, EndPause, &ended);
    while (!ended && !Installation::CancelWanted())
        WaitForEvents();
    if (!ended)
        g_source_remove(pause);
}

// Says why the lock was not had, and keeps it for the caller.
static void SayFailure(std::string* failure, const std::string& text)
{
    PrintMessage("%s\n", text.c_str());
    if (failure)
        *failure = text;
}

// An uninstallation removes the lock file while it holds the lock: a run that
// waited for it then holds a file nobody else sees, and takes the new one.
static bool IsStillAtItsName(int folder, int descriptor)
{
    struct stat held {}, named {};
    return fstat(descriptor, &held) == 0 && fstatat(folder, InstallLock::kFileName, &named, AT_SYMLINK_NOFOLLOW) == 0 &&
           held.st_dev == named.st_dev && held.st_ino == named.st_ino;
}

bool InstallLock::Take(int folder, const char* installFolder, std::string* failure)
{
    for (;;) {
        if (!TakeOnce(folder, installFolder, failure))
            return false;
        if (IsStillAtItsName(folder, s_lock))
            return true;
    }
}

bool InstallLock::TakeOnce(int folder, const char* installFolder, std::string* failure)
{
    g_autofree char* path = g_build_filename(installFolder, kFileName, nullptr);
    const char* reason = nullptr;
    const int descriptor = OpenLockFile(folder, &reason);
    if (descriptor == -1) {
        SayFailure(failure, FormattedText(kLockFailedFormat, path, reason));
        return false;
    }
    const gint64 deadline = g_get_monotonic_time() + WaitSeconds() * G_USEC_PER_SEC;
    bool waiting = false;
    while (flock(descriptor, LOCK_EX | LOCK_NB) != 0) {
        if (errno != EWOULDBLOCK && errno != EINTR) {
            SayFailure(failure, FormattedText(kLockFailedFormat, path, strerror(errno)));
            CloseLockFile(descriptor);
            return false;
        }
        if (g_get_monotonic_time() >= deadline || Installation::CancelWanted()) {
            if (!Installation::CancelWanted())
                SayFailure(failure, FormattedText(kBusyFormat, installFolder));
            CloseLockFile(descriptor);
            return false;
        }
        if (!waiting)
            Output().downloadStatus(FormattedText(kWaitingFormat, installFolder).c_str());
        waiting = true;
        PauseForOtherRun();
    }
    Reset();
    s_lock = descriptor;
    return true;
}

void InstallLock::RemoveFile(int folder)
{
    if (s_lock == -1 || !IsStillAtItsName(folder, s_lock))
        return;
    const int removed = unlinkat(folder, kFileName, 0);
    static_cast<void>(removed);
}

void InstallLock::Reset()
{
    if (s_lock != -1)
        CloseLockFile(s_lock);
    s_lock = -1;
}
