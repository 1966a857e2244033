/*
 * Runs the default GLib main context by hand, or inside a GTK loop, always with a time limit. The
 * two pumps take their deadlines from the monotonic clock and sleep briefly so waiting does not
 * spin. RunInsideMainLoop instead queues an idle source and a timeout that share one stack record.
 */
#include "support/EventPump.h"

#include <gtk/gtk.h>

namespace testing_support {

void DrainEvents()
{
    while (g_main_context_pending(nullptr))
        g_main_context_iteration(nullptr, FALSE);
}

bool PumpUntil(const std::function<bool()>& done, double seconds)
{
    const gint64 deadline = g_get_monotonic_time() + static_cast<gint64>(seconds * G_USEC_PER_SEC);
    while (!done() && g_get_monotonic_time() < deadline) {
        if (!g_main_context_iteration(nullptr, FALSE))
            g_usleep(2000);
    }
    // Asked again, so a condition met by the last event still counts after the deadline.
    return done();
}

void PumpFor(double seconds)
{
    const gint64 end = g_get_monotonic_time() + static_cast<gint64>(seconds * G_USEC_PER_SEC);
    do {
        DrainEvents();
        g_usleep(1000);
    } while (g_get_monotonic_time() < end);
}

namespace {

struct MainLoopRun {
    std::function<void()> action;
    bool timedOut = false;
};

} // namespace

bool RunInsideMainLoop(const std::function<void()>& action, guint seconds)
{
    MainLoopRun run{action};
    g_idle_add(
        [](gpointer data) -> gboolean {
            static_cast<MainLoopRun*>(data)->action();
            return FALSE;
        },
        &run);
    guint guard = g_timeout_add_seconds(
        seconds,
        [](gpointer data) -> gboolean {
            static_cast<MainLoopRun*>(data)->timedOut = true;
            gtk_main_quit();
            return FALSE;
        },
        &run);
    gtk_main();
    // A guard that fired removed itself by returning FALSE; otherwise it must go before run leaves
    // scope.
    if (!run.timedOut)
        g_source_remove(guard);
    return !run.timedOut;
}

} // namespace testing_support
