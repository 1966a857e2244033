/*
 * Builds the wizard window from the embedded definition, makes its builder the current one for the
 * wizard code, and drives GTK events for tests. The constructor leaves m_builder null on failure,
 * so callers check IsOpen before using Widget or CurrentPage. StateManager::state is global and is
 * reset at both ends of the object's life, so only one window should exist at a time.
 */
#include "WizardWindow.h"

#include "app/Resources.h"
#include "app/Shell.h"
#include "support/TestSupport.h"
#include "wizard/StateManager.h"

namespace wizard_testing {

WizardWindow::WizardWindow()
{
    if (!testing_support::InitGtkForTests())
        return;
    GtkBuilder* builder = gtk_builder_new();
    if (!gtk_builder_add_from_string(builder, g_GladeUI, -1, nullptr)) {
        g_object_unref(builder);
        return;
    }
    m_builder = builder;
    SetBuilder(m_builder);
    gtk_builder_connect_signals(m_builder, nullptr);
    StateManager::state = -1;
}

WizardWindow::~WizardWindow()
{
    StateManager::state = -1;
    if (!m_builder)
        return;
    SetBuilder(nullptr);
    // Destroyed explicitly, since GTK keeps its own reference to a toplevel window; Widget still
    // needs the builder, which is released last.
    gtk_widget_destroy(Widget("mainWindow"));
    g_object_unref(m_builder);
}

GtkWidget* WizardWindow::Widget(const char* id) const
{
    return GTK_WIDGET(gtk_builder_get_object(m_builder, id));
}

int WizardWindow::CurrentPage() const
{
    return gtk_notebook_get_current_page(GTK_NOTEBOOK(Widget("contentPane")));
}

bool PumpUntil(const std::function<bool()>& done, double seconds)
{
    const gint64 deadline = g_get_monotonic_time() + static_cast<gint64>(seconds * G_USEC_PER_SEC);
    while (!done() && g_get_monotonic_time() < deadline) {
        // Sleeps 10 ms when nothing is pending instead of spinning.
        if (!g_main_context_iteration(nullptr, FALSE))
            g_usleep(10000);
    }
    return done();
}

struct MainLoopRun {
    std::function<void()> action;
    bool timedOut = false;
};

bool RunInsideMainLoop(const std::function<void()>& action, guint seconds)
{
    MainLoopRun run{action};
    // Queued first and run once gtk_main starts, so a gtk_main_quit inside action has a loop to
    // end.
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
    if (!run.timedOut)
        g_source_remove(guard);
    return !run.timedOut;
}

} // namespace wizard_testing
