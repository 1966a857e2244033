/*
 * Runs GLib's default main context by hand, one iteration at a time, on the calling thread.
 * Deadlines use the monotonic clock and are checked between dispatches, so a handler that blocks
 * still holds up the test.
 */
#include "support/EventPump.h"

#include <glib.h>

#include <gtest/gtest.h>

#include "common/MainLoop.h"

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
        // The short sleep when nothing was ready keeps the loop from spinning.
        if (!g_main_context_iteration(nullptr, FALSE))
            g_usleep(2000);
    }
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

static gboolean CountCall(gpointer data)
{
    ++*static_cast<int*>(data);
    // Removed after one call, so the second flush below cannot raise idleCalls to 2.
    return G_SOURCE_REMOVE;
}

void ExpectFlushDispatchesReadyWorkOnly()
{
    int idleCalls = 0;
    int timerCalls = 0;
    g_idle_add(CountCall, &idleCalls);
    guint timer = g_timeout_add_seconds(30, CountCall, &timerCalls);
    const gint64 start = g_get_monotonic_time();
    FlushEvents();
    FlushEvents();
    EXPECT_LT(g_get_monotonic_time() - start, G_USEC_PER_SEC);
    EXPECT_EQ(idleCalls, 1);
    EXPECT_EQ(timerCalls, 0);
    // The timer points at a local variable and must be gone before this function returns.
    g_source_remove(timer);
}

} // namespace testing_support
