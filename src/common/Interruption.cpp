#include "common/Interruption.h"

#include <glib-unix.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include "common/MainLoop.h"
#include "common/RunOutput.h"

static const int kWatchedSignals[] = {SIGINT, SIGTERM, SIGHUP};

static volatile sig_atomic_t s_signal = 0;
// Lock-free, so the handler may store it.
static std::atomic<bool> s_received{false};
static_assert(std::atomic<bool>::is_always_lock_free, "the signal handler stores it");
// The self-pipe: the handler writes a byte, the main context watches the other end.
static int s_pipe[2] = {-1, -1};
static guint s_watch = 0;
static void (*s_reaction)() = nullptr;

// Async-signal-safe only: one store, one write to a non-blocking pipe.
static void RecordSignal(int number)
{
    const int savedErrno = errno;
    if (s_signal == 0)
        s_signal = number;
    s_received.store(true, std::memory_order_relaxed);
    const char byte = 1;
    // A full pipe already wakes the reader; nothing is lost by a failed write.
    const ssize_t written = write(s_pipe[1], &byte, 1);
    static_cast<void>(written);
    errno = savedErrno;
}

static gboolean ReactToSignal(gint descriptor, GIOCondition, gpointer)
{
    char bytes[64];
    while (read(descriptor, bytes, sizeof bytes) > 0) {
    }
    if (s_reaction)
        s_reaction();
    return G_SOURCE_CONTINUE;
}

bool Interruption::Watch(void (*reaction)())
{
    s_reaction = reaction;
    if (s_pipe[0] == -1 && pipe2(s_pipe, O_CLOEXEC | O_NONBLOCK) != 0) {
        PrintMessage("Unable to watch for interruptions: %s\n", strerror(errno));
        return false;
    }
    if (!s_watch) {
        // Below the completions of finished work: those that are ready when
        // the signal comes run first (a fetched list is taken and its file
        // removed), so the reaction finds the run as tidy as it can be.
        GSource* source = g_unix_fd_source_new(s_pipe[0], G_IO_IN);
        g_source_set_priority(source, G_PRIORITY_LOW);
        g_source_set_callback(source, reinterpret_cast<GSourceFunc>(reinterpret_cast<void (*)()>(ReactToSignal)),
                              nullptr, nullptr);
        s_watch = g_source_attach(source, nullptr);
        g_source_unref(source);
    }
    struct sigaction action = {};
    action.sa_handler = RecordSignal;
    // Restarted calls keep the workers' reads and writes whole; the waits that
    // matter (poll, the main context) return at once either way.
    action.sa_flags = SA_RESTART;
    sigemptyset(&action.sa_mask);
    for (int number : kWatchedSignals) {
        if (sigaction(number, &action, nullptr) != 0) {
            PrintMessage("Unable to watch for interruptions: %s\n", strerror(errno));
            return false;
        }
    }
    return true;
}

int Interruption::Signal()
{
    return s_signal;
}

int Interruption::WakeupDescriptor()
{
    return s_pipe[0];
}

const std::atomic<bool>* Interruption::Received()
{
    return &s_received;
}

bool Interruption::WaitUntilReadable(int descriptor)
{
    // The pipe is drained once the reaction has run; the signal still counts.
    if (s_signal != 0) {
        FlushEvents();
        return false;
    }
    struct pollfd waits[2] = {{descriptor, POLLIN, 0}, {s_pipe[0], POLLIN, 0}};
    const nfds_t count = s_pipe[0] == -1 ? 1 : 2;
    for (;;) {
        if (poll(waits, count, -1) == -1) {
            if (errno == EINTR)
                continue;
            return false;
        }
        if (count == 2 && waits[1].revents) {
            FlushEvents();
            return false;
        }
        return !(waits[0].revents & POLLNVAL);
    }
}

int Interruption::ExitStatus()
{
    return 128 + s_signal;
}

void Interruption::Reset()
{
    struct sigaction action = {};
    action.sa_handler = SIG_DFL;
    sigemptyset(&action.sa_mask);
    for (int number : kWatchedSignals) {
        if (sigaction(number, &action, nullptr) != 0)
            PrintMessage("Unable to restore the handling of signal %d: %s\n", number, strerror(errno));
    }
    if (s_watch)
        g_source_remove(s_watch);
    s_watch = 0;
    s_reaction = nullptr;
    s_signal = 0;
    s_received.store(false, std::memory_order_relaxed);
}
