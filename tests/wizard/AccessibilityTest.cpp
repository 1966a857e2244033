// The wizard as a screen reader and a keyboard reach it: every control's
// accessible name, role and state, the labels tied to the controls they name,
// an underlined mnemonic on every button, and on each page Tab visiting every
// control while each Alt key reaches exactly one of them.
#include <gtest/gtest.h>

#include <gtk/gtk.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#include "support/EventPump.h"
#include "support/GtkSupport.h"
#include "support/TestSupport.h"
#include "support/WizardWindow.h"

using testing_support::PumpUntil;

namespace {

enum Page { kIntroduction, kLicense, kComponents, kLocations, kDownloading, kInstalling, kCompletion };

enum class Check { None, Off, On };
enum class Expand { None, Collapsed, Expanded };

struct ControlCase {
    const char* id;
    const char* name;        // the visible label without its mnemonic underscore
    AtkRole role;
    const char* description; // null: none
    Check check;
    Expand expand = Expand::None;
};

const ControlCase kControls[] = {
    {"licenseTextView", "License Agreement", ATK_ROLE_TEXT,
     "Please review and accept the license terms before downloading and installing Orvex.", Check::None},
    {"licenseCheckbox", "I accept the terms of the License Agreement", ATK_ROLE_CHECK_BOX, nullptr, Check::Off},
    {"licensePrintButton", "Print", ATK_ROLE_PUSH_BUTTON, nullptr, Check::None},
    {"componentList", "Choose Components", ATK_ROLE_TABLE,
     "Choose which Orvex components you want to download and install.", Check::None},
    {"downloadLocationTemporaryCheckbox", "Download files to temporary location (will be removed on completion)",
     ATK_ROLE_RADIO_BUTTON, nullptr, Check::On},
    {"downloadLocationCustomCheckbox", "Download to:", ATK_ROLE_RADIO_BUTTON, nullptr, Check::Off},
    // A folder chooser is a container around the combo box that takes the
    // focus; a screen reader reads the container's name as the combo's context.
    {"downloadLocationButton", "Download to:", ATK_ROLE_FILLER, nullptr, Check::None},
    {"installLocationButton", "Orvex installation folder", ATK_ROLE_FILLER, nullptr, Check::None},
    // The buttons of the choosers' folder dialogs.
    {"downloadLocationDialogCancel", "Cancel", ATK_ROLE_PUSH_BUTTON, nullptr, Check::None},
    {"downloadLocationDialogOpen", "Open", ATK_ROLE_PUSH_BUTTON, nullptr, Check::None},
    {"installLocationDialogCancel", "Cancel", ATK_ROLE_PUSH_BUTTON, nullptr, Check::None},
    {"installLocationDialogOpen", "Open", ATK_ROLE_PUSH_BUTTON, nullptr, Check::None},
    // A progress bar is named for its kind and described by the text it shows.
    {"currentDownloadProgressBar", "Current download progress", ATK_ROLE_PROGRESS_BAR, "Downloading...",
     Check::None},
    {"overallDownloadProgressBar", "Overall download progress", ATK_ROLE_PROGRESS_BAR,
     "0 of 0 @ 0 kB/s (0 seconds remaining)", Check::None},
    {"cancelDownloadButton", "Cancel Download", ATK_ROLE_PUSH_BUTTON, nullptr, Check::None},
    {"installingProgressBar", "Installation progress", ATK_ROLE_PROGRESS_BAR, "Installing Orvex...", Check::None},
    {"showInstallationDetailsButton", "Show details", ATK_ROLE_TOGGLE_BUTTON, nullptr, Check::Off,
     Expand::Collapsed},
    {"installationDetailsTextView", "Installation details", ATK_ROLE_TEXT, nullptr, Check::None},
    {"launchOrvexCheckbox", "Launch Orvex", ATK_ROLE_CHECK_BOX, nullptr, Check::On},
    {"cancelButton", "Cancel", ATK_ROLE_PUSH_BUTTON, nullptr, Check::None},
    {"backButton", "Back", ATK_ROLE_PUSH_BUTTON, nullptr, Check::None},
    {"forwardButton", "Forward", ATK_ROLE_PUSH_BUTTON, nullptr, Check::None},
};

struct RelationCase {
    const char* source;
    bool fromComboInside; // the relation is on the combo box inside the source chooser
    AtkRelationType type;
    const char* target;   // its accessible is this widget's or one inside it
};

const RelationCase kRelations[] = {
    {"licenseHeader", false, ATK_RELATION_LABEL_FOR, "licenseTextView"},
    {"licenseTextView", false, ATK_RELATION_LABELLED_BY, "licenseHeader"},
    {"componentHeader", false, ATK_RELATION_LABEL_FOR, "componentList"},
    {"componentList", false, ATK_RELATION_LABELLED_BY, "componentHeader"},
    {"downloadLocationCustomCheckbox", false, ATK_RELATION_LABEL_FOR, "downloadLocationButton"},
    {"downloadLocationButton", false, ATK_RELATION_LABELLED_BY, "downloadLocationCustomCheckbox"},
    {"installLocationFrameLabel", false, ATK_RELATION_LABEL_FOR, "installLocationButton"},
    {"installLocationButton", false, ATK_RELATION_LABELLED_BY, "installLocationFrameLabel"},
    {"installLocationButton", true, ATK_RELATION_LABELLED_BY, "installLocationFrameLabel"},
    {"showInstallationDetailsButton", false, ATK_RELATION_CONTROLLER_FOR, "installationDetailsTextView"},
    {"installationDetailsTextView", false, ATK_RELATION_CONTROLLED_BY, "showInstallationDetailsButton"},
};

struct PageCase {
    int page;
    std::vector<std::string> tabStops;        // in Tab order, the button bar's excluded
    std::map<char, std::string> mnemonics;    // the button bar's excluded
};

const std::vector<std::string> kBarTabStops = {"cancelButton", "backButton", "forwardButton"};
const std::map<char, std::string> kBarMnemonics = {{'c', "cancelButton"}, {'b', "backButton"}, {'f', "forwardButton"}};

// The details view stays hidden until asked for, and only the ticked radio
// button of a group is a Tab stop.
const PageCase kPages[] = {
    {kIntroduction, {}, {}},
    {kLicense, {"licenseTextView", "licenseCheckbox"}, {{'a', "licenseCheckbox"}}},
    {kComponents, {"componentList"}, {}},
    {kLocations,
     {"downloadLocationTemporaryCheckbox", "downloadLocationButton", "installLocationButton"},
     {{'t', "downloadLocationTemporaryCheckbox"}, {'d', "downloadLocationCustomCheckbox"},
      {'i', "installLocationButton"}}},
    {kDownloading, {"cancelDownloadButton"}, {{'d', "cancelDownloadButton"}}},
    {kInstalling, {"showInstallationDetailsButton"}, {{'d', "showInstallationDetailsButton"}}},
    {kCompletion, {"launchOrvexCheckbox"}, {{'l', "launchOrvexCheckbox"}}},
};

std::string Text(const char* text)
{
    return text ? text : "";
}

std::string WithoutUnderscores(const std::string& label)
{
    std::string shown;
    for (char c : label)
        if (c != '_')
            shown += c;
    return shown;
}

void CollectWidgets(GtkWidget* widget, std::vector<GtkWidget*>& widgets)
{
    widgets.push_back(widget);
    // forall, not foreach: the labels inside buttons and choosers are internal.
    if (GTK_IS_CONTAINER(widget))
        gtk_container_forall(
            GTK_CONTAINER(widget),
            [](GtkWidget* child, gpointer data) {
                CollectWidgets(child, *static_cast<std::vector<GtkWidget*>*>(data));
            },
            &widgets);
}

std::vector<GtkWidget*> WidgetsInside(GtkWidget* top)
{
    std::vector<GtkWidget*> widgets;
    CollectWidgets(top, widgets);
    return widgets;
}

GtkLabel* LabelInside(GtkWidget* widget)
{
    for (GtkWidget* inside : WidgetsInside(widget))
        if (GTK_IS_LABEL(inside))
            return GTK_LABEL(inside);
    return nullptr;
}

GtkWidget* ComboInside(GtkWidget* widget)
{
    for (GtkWidget* inside : WidgetsInside(widget))
        if (GTK_IS_COMBO_BOX(inside))
            return inside;
    return nullptr;
}

bool IsOrIsInside(GtkWidget* widget, GtkWidget* container)
{
    return widget && (widget == container || gtk_widget_is_ancestor(widget, container));
}

bool UsesStock(GtkButton* button)
{
    gboolean stock = FALSE;
    g_object_get(button, "use-stock", &stock, nullptr);
    return stock;
}

bool HasState(AtkObject* accessible, AtkStateType state)
{
    AtkStateSet* states = atk_object_ref_state_set(accessible);
    const bool has = atk_state_set_contains_state(states, state);
    g_object_unref(states);
    return has;
}

// The controls a screen reader names: what acts or shows progress, and the
// folder choosers around their combo boxes.
bool IsControl(GObject* object)
{
    return GTK_IS_BUTTON(object) || GTK_IS_TEXT_VIEW(object) || GTK_IS_TREE_VIEW(object) ||
           GTK_IS_PROGRESS_BAR(object) || GTK_IS_FILE_CHOOSER_BUTTON(object);
}

struct Presses {
    int activated = 0;
    int clicked = 0;

    static void Activated(Presses* presses) { ++presses->activated; }
    static void Clicked(Presses* presses) { ++presses->clicked; }
};

class WizardAccessibility : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!testing_support::InitGtkForTests())
            GTEST_SKIP() << "no display";
        // Unconnected, so that showing the window and turning pages runs no
        // page set-up and pressing a button only presses it.
        builder = testing_support::OpenWizard(testing_support::WizardHandlers::Unconnected);
        ASSERT_NE(builder, nullptr);
    }

    void TearDown() override { testing_support::CloseWizard(builder); }

    GtkWidget* Widget(const std::string& id) { return GTK_WIDGET(gtk_builder_get_object(builder, id.c_str())); }
    GtkWindow* Window() { return GTK_WINDOW(Widget("mainWindow")); }

    // Tab moves the focus only in the window that has the keyboard. Tests run
    // side by side share a display without a window manager, where the
    // keyboard goes to whichever window is under the pointer, so the window is
    // told it has the keyboard, as the window manager would tell it, before
    // every key.
    void GiveTheKeyboard()
    {
        GdkEvent* event = gdk_event_new(GDK_FOCUS_CHANGE);
        event->focus_change.window = GDK_WINDOW(g_object_ref(gtk_widget_get_window(GTK_WIDGET(Window()))));
        event->focus_change.send_event = TRUE;
        event->focus_change.in = TRUE;
        gtk_main_do_event(event);
        gdk_event_free(event);
    }

    // The builder id of the table's control that is or holds widget, or "".
    std::string ControlHolding(GtkWidget* widget)
    {
        for (; widget; widget = gtk_widget_get_parent(widget)) {
            for (const ControlCase& control : kControls)
                if (Widget(control.id) == widget)
                    return control.id;
        }
        return "";
    }

    // The window on screen with this page current and laid out.
    void ShowPage(int page)
    {
        gtk_widget_show(GTK_WIDGET(Window()));
        GtkNotebook* pages = GTK_NOTEBOOK(Widget("contentPane"));
        gtk_notebook_set_current_page(pages, page);
        GtkWidget* shown = gtk_notebook_get_nth_page(pages, page);
        ASSERT_TRUE(
            PumpUntil([&] { return gtk_widget_get_mapped(shown) && gtk_widget_get_allocated_width(shown) > 1; }));
        testing_support::DrainEvents();
    }

    // Every mnemonic that Alt can reach now, each with the controls it reaches.
    std::map<char, std::vector<std::string>> MnemonicsShown()
    {
        std::map<char, std::vector<std::string>> shown;
        for (GtkWidget* widget : WidgetsInside(GTK_WIDGET(Window()))) {
            if (!GTK_IS_LABEL(widget) || !gtk_widget_get_mapped(widget))
                continue;
            const guint key = gtk_label_get_mnemonic_keyval(GTK_LABEL(widget));
            if (key == GDK_KEY_VoidSymbol)
                continue;
            // A button's own label leads to the button, a label beside a
            // control to its mnemonic widget.
            GtkWidget* target = gtk_label_get_mnemonic_widget(GTK_LABEL(widget));
            const std::string control = ControlHolding(target ? target : widget);
            shown[static_cast<char>(gdk_keyval_to_unicode(gdk_keyval_to_lower(key)))].push_back(
                control.empty() ? G_OBJECT_TYPE_NAME(widget) : control);
        }
        return shown;
    }

    GtkBuilder* builder = nullptr;
};

} // namespace

// Every control of the definition has a row, and each row's accessible says
// what a screen reader reads out: the visible label, what the control is, and
// whether it is ticked.
TEST_F(WizardAccessibility, EveryControlHasTheNameOfItsLabelAndItsRole)
{
    std::set<std::string> listed;
    for (const ControlCase& control : kControls)
        listed.insert(control.id);
    std::set<std::string> defined;
    GSList* objects = gtk_builder_get_objects(builder);
    for (GSList* item = objects; item; item = item->next) {
        if (IsControl(G_OBJECT(item->data)))
            defined.insert(gtk_buildable_get_name(GTK_BUILDABLE(item->data)));
    }
    g_slist_free(objects);
    EXPECT_EQ(defined, listed);

    for (const ControlCase& control : kControls) {
        SCOPED_TRACE(control.id);
        GtkWidget* widget = Widget(control.id);
        ASSERT_NE(widget, nullptr);
        AtkObject* accessible = gtk_widget_get_accessible(widget);
        ASSERT_NE(accessible, nullptr);
        EXPECT_EQ(Text(atk_object_get_name(accessible)), control.name);
        EXPECT_EQ(atk_object_get_role(accessible), control.role)
            << atk_role_get_name(atk_object_get_role(accessible));
        EXPECT_EQ(Text(atk_object_get_description(accessible)), Text(control.description));
        EXPECT_EQ(HasState(accessible, ATK_STATE_CHECKED), control.check == Check::On);
        EXPECT_EQ(HasState(accessible, ATK_STATE_EXPANDABLE), control.expand != Expand::None);
        EXPECT_EQ(HasState(accessible, ATK_STATE_EXPANDED), control.expand == Expand::Expanded);
        if (GTK_IS_BUTTON(widget) && !UsesStock(GTK_BUTTON(widget))) {
            EXPECT_EQ(WithoutUnderscores(gtk_button_get_label(GTK_BUTTON(widget))), control.name);
        }
    }
}

TEST_F(WizardAccessibility, LabelsAndTheControlsTheyNamePointAtEachOther)
{
    for (const RelationCase& relation : kRelations) {
        SCOPED_TRACE(std::string(relation.source) + (relation.fromComboInside ? " (its combo box) " : " ") +
                     atk_relation_type_get_name(relation.type) + " " + relation.target);
        GtkWidget* source = Widget(relation.source);
        if (relation.fromComboInside)
            source = ComboInside(source);
        ASSERT_NE(source, nullptr);
        AtkRelationSet* relations = atk_object_ref_relation_set(gtk_widget_get_accessible(source));
        AtkRelation* found = atk_relation_set_get_relation_by_type(relations, relation.type);
        GPtrArray* targets = found ? atk_relation_get_target(found) : nullptr;
        ASSERT_TRUE(targets && targets->len == 1u);
        GtkWidget* target = gtk_accessible_get_widget(GTK_ACCESSIBLE(g_ptr_array_index(targets, 0)));
        EXPECT_TRUE(IsOrIsInside(target, Widget(relation.target)))
            << (target ? G_OBJECT_TYPE_NAME(target) : "no widget");
        g_object_unref(relations);
    }
}

// Stock buttons take their mnemonic from the stock label; every other button
// and every label with a mnemonic says so with an underscore, and a label's
// mnemonic leads somewhere.
TEST_F(WizardAccessibility, EveryButtonHasAnUnderlinedMnemonic)
{
    GSList* objects = gtk_builder_get_objects(builder);
    for (GSList* item = objects; item; item = item->next) {
        GObject* object = G_OBJECT(item->data);
        const char* id = GTK_IS_BUILDABLE(object) ? gtk_buildable_get_name(GTK_BUILDABLE(object)) : "";
        SCOPED_TRACE(id);
        if (GTK_IS_BUTTON(object)) {
            GtkButton* button = GTK_BUTTON(object);
            if (!UsesStock(button)) {
                EXPECT_TRUE(gtk_button_get_use_underline(button));
                EXPECT_NE(Text(gtk_button_get_label(button)).find('_'), std::string::npos);
            }
            GtkLabel* shown = LabelInside(GTK_WIDGET(button));
            ASSERT_NE(shown, nullptr);
            EXPECT_NE(gtk_label_get_mnemonic_keyval(shown), static_cast<guint>(GDK_KEY_VoidSymbol))
                << gtk_label_get_label(shown);
        } else if (GTK_IS_LABEL(object) && gtk_label_get_use_underline(GTK_LABEL(object))) {
            EXPECT_NE(gtk_label_get_mnemonic_keyval(GTK_LABEL(object)), static_cast<guint>(GDK_KEY_VoidSymbol));
            EXPECT_NE(gtk_label_get_mnemonic_widget(GTK_LABEL(object)), nullptr);
        }
    }
    g_slist_free(objects);
}

// Alt with each key of a page reaches its one control: a button is pressed, a
// label moves the focus into the control it names.
TEST_F(WizardAccessibility, EachPageHasItsOwnMnemonicsAndEachPressesItsControl)
{
    GtkWindow* window = Window();
    for (const PageCase& page : kPages) {
        SCOPED_TRACE("page " + std::to_string(page.page));
        ASSERT_NO_FATAL_FAILURE(ShowPage(page.page));
        std::map<char, std::string> expected = page.mnemonics;
        expected.insert(kBarMnemonics.begin(), kBarMnemonics.end());
        ASSERT_EQ(expected.size(), page.mnemonics.size() + kBarMnemonics.size());

        std::map<char, std::vector<std::string>> expectedShown;
        for (const auto& mnemonic : expected)
            expectedShown[mnemonic.first] = {mnemonic.second};
        EXPECT_EQ(MnemonicsShown(), expectedShown);

        // A key activates its button at once (a shared key would only move the
        // focus) and the button is released into a click a moment later, so the
        // page's buttons are pressed together and their clicks awaited at the end.
        // A radio button's click also clicks the one it unticks.
        std::map<std::string, Presses> presses;
        std::vector<std::pair<GtkWidget*, gulong>> counting;
        for (const auto& mnemonic : expected) {
            SCOPED_TRACE(std::string("Alt+") + mnemonic.first);
            GtkWidget* control = Widget(mnemonic.second);
            Presses* counts = GTK_IS_BUTTON(control) ? &presses[mnemonic.second] : nullptr;
            if (counts) {
                counting.emplace_back(control, g_signal_connect_swapped(control, "activate",
                                                                        G_CALLBACK(Presses::Activated), counts));
                counting.emplace_back(
                    control, g_signal_connect_swapped(control, "clicked", G_CALLBACK(Presses::Clicked), counts));
            }
            gtk_window_set_focus(window, nullptr);
            EXPECT_TRUE(gtk_window_mnemonic_activate(window, gdk_unicode_to_keyval(mnemonic.first),
                                                     gtk_window_get_mnemonic_modifier(window)));
            if (counts) {
                EXPECT_EQ(counts->activated, 1);
            } else {
                EXPECT_TRUE(IsOrIsInside(gtk_window_get_focus(window), control));
            }
        }
        const auto allClicked = [&] {
            for (const auto& counts : presses)
                if (counts.second.clicked == 0)
                    return false;
            return true;
        };
        EXPECT_TRUE(PumpUntil(allClicked, 2));
        for (const auto& handler : counting)
            g_signal_handler_disconnect(handler.first, handler.second);
    }
}

// Tab from nowhere visits each control of the page once, then the button bar,
// and comes back to the first; each stop is a control the table names, on
// screen and focusable for a screen reader.
TEST_F(WizardAccessibility, TabVisitsEveryControlOfEachPage)
{
    GtkWindow* window = Window();
    for (const PageCase& page : kPages) {
        SCOPED_TRACE("page " + std::to_string(page.page));
        ASSERT_NO_FATAL_FAILURE(ShowPage(page.page));
        std::vector<std::string> expected = page.tabStops;
        expected.insert(expected.end(), kBarTabStops.begin(), kBarTabStops.end());

        gtk_window_set_focus(window, nullptr);
        std::vector<std::string> stops;
        GtkWidget* first = nullptr;
        for (size_t step = 0; step <= expected.size() + 2; ++step) {
            GiveTheKeyboard();
            ASSERT_TRUE(gtk_widget_child_focus(GTK_WIDGET(window), GTK_DIR_TAB_FORWARD));
            GtkWidget* focus = gtk_window_get_focus(window);
            ASSERT_NE(focus, nullptr);
            if (focus == first)
                break;
            if (!first)
                first = focus;
            const std::string control = ControlHolding(focus);
            stops.push_back(control.empty() ? G_OBJECT_TYPE_NAME(focus) : control);
            AtkObject* accessible = gtk_widget_get_accessible(focus);
            EXPECT_TRUE(HasState(accessible, ATK_STATE_FOCUSABLE)) << stops.back();
            EXPECT_TRUE(HasState(accessible, ATK_STATE_SHOWING)) << stops.back();
        }
        EXPECT_EQ(stops, expected);
    }
}
