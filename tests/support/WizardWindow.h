// The real wizard window for in-process tests: built from the embedded UI
// definition, made current for GetObject with the wizard's record in force
// (the console's again once it is closed), with its handlers connected by
// name the way main connects them or left unconnected, so that page changes run
// no page set-up and only the code under test changes the widgets. Also the
// dialogs the wizard opens over it, found the way a person sees them.
#pragma once

#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <string>
#include <vector>

namespace testing_support {

enum class WizardHandlers { Connected, Unconnected };

// A fresh window, made current for GetObject; null without a display or when
// the definition does not load. CloseWizard destroys it (null is ignored).
GtkBuilder* OpenWizard(WizardHandlers handlers);
void CloseWizard(GtkBuilder* builder);

// A window with connected handlers for the life of the object, with the page
// state and the run's folders reset before and after, so each test starts on
// no page, as a new run.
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

// The whole text of a buffer; hidden text only when asked for.
std::string BufferText(GtkTextBuffer* buffer, bool includeHidden = false);

// The first visible dialog that is an instance of type, or null.
GtkDialog* VisibleDialog(GType type = GTK_TYPE_DIALOG);

// The visible dialogs with this title (any title: null) that no earlier call
// returned; each is marked as returned, so a dialog still closing is not
// answered twice.
std::vector<GtkDialog*> NewDialogsTitled(const char* title);

// A dialog as a person reads it: the title, a message dialog's primary and
// secondary texts, the text under its expander (empty without one), and the
// labels of its buttons (as written, with their underscores) in the order they
// are shown, with the one Enter presses (empty: none is the default).
struct DialogView {
    std::string title;
    std::string primary;
    std::string secondary;
    std::string details;
    std::vector<std::string> buttons;
    std::string defaultButton;
};
DialogView ReadDialog(GtkDialog* dialog);

// Clicks the dialog's button with this label (as written); false without one.
bool PressDialogButton(GtkDialog* dialog, const std::string& label);

// Forward as a person and a screen reader meet it: whether it can be pressed,
// its accessible description, and the texts of the visible labels it is
// described by (each of which names Forward back), in relation order.
struct ForwardView {
    bool sensitive = false;
    std::string description;
    std::vector<std::string> reasons;
};
ForwardView ReadForward();

} // namespace testing_support

namespace catalogue_testing {

// Wizard mode on a fresh window, made current for GetObject. Skipped without a
// display; builder stays null when the window does not open, and TearDown then
// leaves everything alone. After the test the page state is none again.
class WizardCatalogueTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    GtkBuilder* builder = nullptr;
};

} // namespace catalogue_testing
