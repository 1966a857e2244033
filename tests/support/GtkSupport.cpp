/*
 * Sets up GTK once for the test process and runs an action inside a real main loop under a time
 * limit. The action has to bring about gtk_main_quit, or the guard timer ends the loop and the
 * result is false.
 */
#include "support/GtkSupport.h"

#include <gtk/gtk.h>

namespace testing_support {

bool InitGtkForTests()
{
    static bool ready = [] {
        if (!gtk_init_check(nullptr, nullptr))
            return false;
        // From here on a critical GLib or GTK message aborts the test program.
        g_log_set_always_fatal(static_cast<GLogLevelFlags>(G_LOG_FATAL_MASK | G_LOG_LEVEL_CRITICAL));
        return true;
    }();
    return ready;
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
    // A guard that fired has already removed itself by returning FALSE; one still pending would
    // later write to run, which is gone.
    if (!run.timedOut)
        g_source_remove(guard);
    return !run.timedOut;
}

} // namespace testing_support
