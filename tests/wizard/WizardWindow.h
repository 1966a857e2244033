// The real wizard window for in-process tests: built from the embedded UI
// definition, its handlers connected by name the way main connects them, and
// made current for GetObject. Each test gets a fresh window and page state.
#pragma once

#include <gtk/gtk.h>

#include <functional>

namespace wizard_testing {

class WizardWindow {
public:
    WizardWindow();
    ~WizardWindow();
    WizardWindow(const WizardWindow&) = delete;
    WizardWindow& operator=(const WizardWindow&) = delete;

    // False without a display or when the definition does not load.
    bool IsOpen() const { return m_builder != nullptr; }
    GtkBuilder* Builder() const { return m_builder; }
    GtkWidget* Widget(const char* id) const;
    int CurrentPage() const;

private:
    GtkBuilder* m_builder = nullptr;
};

// Dispatches events until done() holds or the seconds pass; returns done().
bool PumpUntil(const std::function<bool()>& done, double seconds = 5);

// Runs action from inside a GTK main loop started here, as a handler runs in the
// wizard. True when something called gtk_main_quit before the seconds passed.
bool RunInsideMainLoop(const std::function<void()>& action, guint seconds = 10);

} // namespace wizard_testing
