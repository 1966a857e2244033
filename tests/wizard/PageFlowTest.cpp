// The page flow on the real window: set-ups run as pages are shown, the license
// gates Forward, and Finish or Cancel end the run the way the wizard does.
#include <gtest/gtest.h>

#include <glib/gstdio.h>

#include <climits>
#include <cstdlib>
#include <string>
#include <vector>
#include <sys/stat.h>

#include "app/Lifecycle.h"
#include "catalogue/ComponentManager.h"
#include "common/MainLoop.h"
#include "common/Resources.h"
#include "common/RunOutput.h"
#include "install/Locations.h"
#include "support/EventPump.h"
#include "support/Folders.h"
#include "support/GtkSupport.h"
#include "support/OptionFixtures.h"
#include "support/TestSupport.h"
#include "support/WizardWindow.h"
#include "wizard/Builder.h"
#include "wizard/ComponentPage.h"
#include "wizard/License.h"
#include "wizard/LocationsPage.h"
#include "wizard/StateManager.h"
#include "wizard/WizardOutput.h"

using testing_support::CurrentDirectory;
using testing_support::PumpUntil;
using testing_support::RunInsideMainLoop;
using testing_support::WizardWindow;

namespace {

TEST(LicenseShown, DropsAByteOrderMarkOnly)
{
    // A mark counts only when all three of its bytes lead the text, so the two bytes EF BB come
    // back as they are. The hex escape takes in every hex digit that follows it: after \xBF it
    // stops at the O of ORVEX, but a text starting with A to F would be swallowed into the escape.
    const struct Case {
        const char* text;
        const char* shown;
    } cases[] = {
        {"\xEF\xBB\xBFORVEX EDITOR", "ORVEX EDITOR"},
        {"ORVEX EDITOR", "ORVEX EDITOR"},
        {"\xEF\xBB\xBF", ""},
        {"\xEF\xBB", "\xEF\xBB"},
        {"", ""},
    };
    for (const Case& c : cases)
        EXPECT_STREQ(WithoutByteOrderMark(c.text), c.shown) << c.text;
}

// One component, wanted and mandatory, is enough to let Forward through on the component page. The
// section name is the group that the tests look up.
const char* const kComponentList = "[Editor]\n"
                                   "title=Orvex Editor\n"
                                   "url=Editor.tar.xz\n"
                                   "install=true\n"
                                   "mandatory=true\n"
                                   "installedsize=1024\n";

// A path that can't be resolved comes back as a marked text naming it, so a failed comparison
// shows which path was missing.
std::string RealPath(const std::string& path)
{
    char resolved[PATH_MAX];
    return realpath(path.c_str(), resolved) ? std::string(resolved) : std::string("<unresolved " + path + ">");
}

class PageFlow : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The skip leaves SetUp at once and the test body is not run, but TearDown still is, so
        // TearDown must cope with a set-up that stopped here.
        if (!testing_support::InitGtkForTests())
            GTEST_SKIP() << "no display";
        ASSERT_TRUE(window.IsOpen());
        ASSERT_EQ(&Output(), &kWizardOutput) << "Quit must leave the main loop, not the test process";
        listPath = testing_support::MakeTempFolder("list") + "/components.ini";
        testing_support::WriteFile(listPath, kComponentList);
        // listPath is a member, so the characters handed over here outlive the test body, and
        // TearDown unsets the option while they still exist.
        UseOption(&RunOptions::componentListLoadLocation, const_cast<gchar*>(listPath.c_str()));
    }

    void TearDown() override
    {
        UseOption(&RunOptions::componentListLoadLocation, nullptr);
        // Component state is reached through static calls and would outlive the fixture, so it is
        // dropped here for the next test to load its own list.
        ComponentManager::Cleanup();
    }

    GtkWidget* Widget(const char* id) { return window.Widget(id); }
    bool Sensitive(const char* id) { return gtk_widget_get_sensitive(Widget(id)); }
    // Emits "clicked" directly: the handlers have run when this returns, and they run even on an
    // insensitive button. A test that cares whether the user could click must check Sensitive
    // first.
    void Click(const char* id) { gtk_button_clicked(GTK_BUTTON(Widget(id))); }
    void SetTicked(const char* id, bool ticked)
    {
        // GTK emits "toggled" only when the state changes, so setting a box to the state it
        // already has runs no handler.
        gtk_toggle_button_set_active(GTK_TOGGLE_BUTTON(Widget(id)), ticked);
    }
    bool Ticked(const char* id) { return gtk_toggle_button_get_active(GTK_TOGGLE_BUTTON(Widget(id))); }

    std::string LicenseShown()
    {
        return testing_support::BufferText(
            GTK_TEXT_BUFFER(gtk_builder_get_object(window.Builder(), "licenseTextBuffer")), true);
    }

    // Compares the state manager's number and the window's page separately, so a step that moves
    // one without the other fails.
    void ExpectOnPage(int page)
    {
        EXPECT_EQ(StateManager::State(), page);
        EXPECT_EQ(window.CurrentPage(), page);
    }

    WizardWindow window;
    std::string listPath;
};

} // namespace

// Space pressed or released on the window, as the keyboard sends it; a press
// while the key is down is a repeat.
void SendSpace(GtkWidget* window, GdkEventType type)
{
    GdkDisplay* display = gtk_widget_get_display(window);
    GdkKeymapKey* keys = nullptr;
    gint count = 0;
    // A failed ASSERT leaves only this helper, which must therefore return void; the calling test
    // goes on. Success means at least one key was found, which makes keys[0] valid below.
    ASSERT_TRUE(gdk_keymap_get_entries_for_keyval(gdk_keymap_get_for_display(display), GDK_KEY_space, &keys, &count));
    GdkEvent* event = gdk_event_new(type);
    // gdk_event_free drops a reference on the event's window, so the event must be given one of
    // its own.
    event->key.window = GDK_WINDOW(g_object_ref(gtk_widget_get_window(window)));
    event->key.send_event = TRUE;
    event->key.time = GDK_CURRENT_TIME;
    event->key.keyval = GDK_KEY_space;
    // The key code for Space depends on the keyboard, so it is taken from the display's keymap and
    // not written as a number.
    event->key.hardware_keycode = keys[0].keycode;
    g_free(keys);
    gdk_event_set_device(event, gdk_seat_get_keyboard(gdk_display_get_default_seat(display)));
    // Dispatches at once, past the event queue, so the order of presses, releases and page changes
    // in a test is exactly the order of its calls.
    gtk_main_do_event(event);
    gdk_event_free(event);
}

// A key held as the next page is shown (Space meant for one page's button)
// acts neither with its repeats nor with its release on the control the new
// page focuses; the next press does.
TEST_F(PageFlow, KeysHeldWhenAPageIsShownDoNotActOnIt)
{
    GtkWidget* mainWindow = Widget("mainWindow");
    gtk_widget_show(mainWindow);
    // Showing the window only asks for it to be mapped; the start runs when the map event arrives,
    // so events are pumped until page 0 is set up.
    ASSERT_TRUE(PumpUntil([] { return StateManager::State() == 0; }));
    // With no focused control the first press activates nothing. It only leaves the key down while
    // Forward turns the page.
    gtk_window_set_focus(GTK_WINDOW(mainWindow), nullptr);
    SendSpace(mainWindow, GDK_KEY_PRESS);
    Click("forwardButton");
    ExpectOnPage(1);
    // Puts the box where any key that got through would tick it; without the focus the check below
    // would pass for the wrong reason.
    gtk_widget_grab_focus(Widget("licenseCheckbox"));
    for (int repeat = 0; repeat < 3; ++repeat)
        SendSpace(mainWindow, GDK_KEY_PRESS);
    SendSpace(mainWindow, GDK_KEY_RELEASE);
    // GTK may finish a key activation from a timer, so a look straight after the release could
    // come too early. The pump runs to its limit and the box must still be clear.
    EXPECT_FALSE(PumpUntil([&] { return Ticked("licenseCheckbox"); }, 1)) << "the held key ticked the new page's box";

    // The release above ended the hold, so this fresh pair must work; a page that ignored keys for
    // good would fail here.
    SendSpace(mainWindow, GDK_KEY_PRESS);
    SendSpace(mainWindow, GDK_KEY_RELEASE);
    EXPECT_TRUE(PumpUntil([&] { return Ticked("licenseCheckbox"); }, 2));
}

TEST_F(PageFlow, FirstMapShowsIntroductionOnceAndLicenseGatesForward)
{
    gtk_widget_show(Widget("mainWindow"));
    ASSERT_TRUE(PumpUntil([] { return StateManager::State() == 0; }));
    ExpectOnPage(0);
    EXPECT_TRUE(Sensitive("forwardButton"));
    EXPECT_FALSE(Sensitive("backButton"));
    EXPECT_TRUE(ComponentManager::IsReady());

    // A later map-event (the window restored from an icon) must not start over.
    gtk_widget_set_sensitive(Widget("backButton"), TRUE);
    // Back was switched on by hand as a marker. Page 0 leaves it off, so a second set-up would
    // show by switching it off again.
    EXPECT_TRUE(OnMainWindowShown(Widget("mainWindow"), nullptr, nullptr));
    ExpectOnPage(0);
    EXPECT_TRUE(Sensitive("backButton"));
    gtk_widget_set_sensitive(Widget("backButton"), FALSE);

    Click("forwardButton");
    ExpectOnPage(1);
    EXPECT_TRUE(Sensitive("backButton"));
    EXPECT_FALSE(Sensitive("forwardButton"));
    EXPECT_EQ(LicenseShown(), g_LicenseText);
    // rfind with position 0 looks only at the start of the text: it gives 0 if the mark leads and
    // npos otherwise.
    EXPECT_NE(LicenseShown().rfind("\xEF\xBB\xBF", 0), 0u) << "no byte-order mark is shown";

    SetTicked("licenseCheckbox", true);
    EXPECT_TRUE(Sensitive("forwardButton"));
    // Clearing and ticking again shows that Forward follows the box both ways and does not stay on
    // after the first tick.
    SetTicked("licenseCheckbox", false);
    EXPECT_FALSE(Sensitive("forwardButton"));
    SetTicked("licenseCheckbox", true);

    Click("backButton");
    ExpectOnPage(0);
    EXPECT_TRUE(Sensitive("forwardButton"));
    EXPECT_FALSE(Sensitive("backButton"));

    Click("forwardButton");
    ExpectOnPage(1);
    // The second visit keeps the tick and takes Forward's state from it. The text must still match
    // exactly, since a set-up that added to the buffer would show the license twice.
    EXPECT_TRUE(Ticked("licenseCheckbox"));
    EXPECT_TRUE(Sensitive("forwardButton"));
    EXPECT_EQ(LicenseShown(), g_LicenseText);
}

namespace {

// Shared by the two timers below. The flag holds back the answer until the second map event was
// delivered, whichever timer fires first.
struct RemapWhileStarting {
    bool remapped = false;
    int dialogsAnswered = 0;
};

// The window is restored while the start still shows its error dialog.
gboolean RemapOnceTheDialogShows(gpointer data)
{
    RemapWhileStarting* run = static_cast<RemapWhileStarting*>(data);
    // Polls on every tick until the dialog is up, which is when the first call is still inside the
    // start; then it acts once and removes itself.
    if (!testing_support::VisibleDialog(GTK_TYPE_MESSAGE_DIALOG))
        return G_SOURCE_CONTINUE;
    run->remapped = true;
    OnMainWindowShown(GTK_WIDGET(GetObject("mainWindow")), nullptr, nullptr);
    return G_SOURCE_REMOVE;
}

gboolean CloseMessageDialogs(gpointer data)
{
    RemapWhileStarting* run = static_cast<RemapWhileStarting*>(data);
    GtkDialog* dialog = testing_support::VisibleDialog(GTK_TYPE_MESSAGE_DIALOG);
    if (run->remapped && dialog) {
        ++run->dialogsAnswered;
        gtk_dialog_response(dialog, GTK_RESPONSE_CLOSE);
    }
    // Stays installed so that a second dialog is also closed and counted, and does not hang the
    // test.
    return G_SOURCE_CONTINUE;
}

} // namespace

TEST_F(PageFlow, MapEventDuringTheStartIsALaterOne)
{
    std::string broken = testing_support::MakeTempFolder("broken") + "/components.ini";
    testing_support::WriteFile(broken, "not a key file\n");
    UseOption(&RunOptions::componentListLoadLocation, const_cast<gchar*>(broken.c_str()));

    RemapWhileStarting run;
    guint remap = g_timeout_add(20, RemapOnceTheDialogShows, &run);
    guint answer = g_timeout_add(20, CloseMessageDialogs, &run);
    // A true result means the main loop was left: the failed load ends the run once its dialog is
    // closed.
    EXPECT_TRUE(RunInsideMainLoop([&] { OnMainWindowShown(Widget("mainWindow"), nullptr, nullptr); }));
    g_source_remove(answer);
    // The remap timer removes itself when it has acted, and GLib complains about removing an id
    // that is gone. Neither timer may outlive run, which is on this stack.
    if (!run.remapped)
        g_source_remove(remap);

    EXPECT_TRUE(run.remapped);
    EXPECT_EQ(run.dialogsAnswered, 1);
    ExpectOnPage(0);
}

TEST_F(PageFlow, BackOnLocationsPageReturnsToComponentPageWithEmptyInstallList)
{
    EXPECT_TRUE(OnMainWindowShown(Widget("mainWindow"), nullptr, nullptr));
    Click("forwardButton");
    SetTicked("licenseCheckbox", true);
    Click("forwardButton");
    ExpectOnPage(2);
    EXPECT_TRUE(Sensitive("forwardButton"));
    Click("forwardButton");
    ExpectOnPage(3);

    ComponentManager::AddToInstallList(ComponentManager::GetComponentForGroup("Editor"));
    // Proves that a real component went in; otherwise the empty list after Back would say little.
    ASSERT_NE(ComponentManager::InstallList().back(), nullptr);
    Click("backButton");
    ExpectOnPage(2);
    EXPECT_TRUE(ComponentManager::InstallList().empty());
}

// What held Forward back on one page is not said on the next: the locations
// page's reason is gone on the component page, and the component page's on
// the license page, which keeps no reasons of its own.
TEST_F(PageFlow, ForwardReasonBelongsToItsPage)
{
    EXPECT_TRUE(OnMainWindowShown(Widget("mainWindow"), nullptr, nullptr));
    Click("forwardButton");
    SetTicked("licenseCheckbox", true);
    Click("forwardButton");
    Click("forwardButton");
    ExpectOnPage(3);
    // The smallest shortfall: with 500 available, 501 are required. Setting the field checks
    // nothing by itself, hence the call to Validate.
    GetInstallationSettings()->requiredSpace = GetInstallationSettings()->availableSpace + 1;
    LocationsPage::Validate();
    ASSERT_EQ(testing_support::ReadForward().reasons.size(), 1u);

    Click("backButton");
    ExpectOnPage(2);
    testing_support::ForwardView forward = testing_support::ReadForward();
    EXPECT_TRUE(forward.sensitive);
    EXPECT_EQ(forward.description, "");
    EXPECT_TRUE(forward.reasons.empty());

    // The list's only row is mandatory, so no click can untick it.
    GtkListStore* store = GTK_LIST_STORE(gtk_builder_get_object(window.Builder(), "componentListStore"));
    GtkTreeIter row;
    ASSERT_TRUE(gtk_tree_model_get_iter_first(GTK_TREE_MODEL(store), &row));
    // Column 0 holds the tick. The store is changed behind the page's back, so UpdateForward is
    // called by hand to work out the reason.
    gtk_list_store_set(store, &row, 0, FALSE, -1);
    ComponentPage::UpdateForward();
    ASSERT_EQ(testing_support::ReadForward().reasons, std::vector<std::string>{"Choose at least one component"});
    Click("backButton");
    ExpectOnPage(1);
    forward = testing_support::ReadForward();
    EXPECT_EQ(forward.description, "");
    EXPECT_TRUE(forward.reasons.empty());
}

TEST_F(PageFlow, UnknownPageWarnsAndSetsNothingUp)
{
    // A lambda used as a plain function pointer can't capture, but it can reach a static. The
    // clear matters when the test is repeated in one process.
    static std::string s_logged;
    s_logged.clear();
    GLogFunc previous = g_log_set_default_handler(
        [](const gchar*, GLogLevelFlags, const gchar* message, gpointer) { s_logged += message; }, nullptr);
    gtk_widget_set_sensitive(Widget("forwardButton"), FALSE);
    // 7 is the first number past the last page, 6; G_MAXUINT is what -1 becomes as a guint.
    for (guint page : {7u, G_MAXUINT})
        RunUIForState(GTK_NOTEBOOK(Widget("contentPane")), nullptr, page, nullptr);
    // Put back before the assertions, since a failed ASSERT returns early and would leave the
    // test's handler in place.
    g_log_set_default_handler(previous, nullptr);

    // Spelled out to the letter, place and signature included, so moving or renaming the warning
    // in StateManager.cpp means changing this text.
    const std::string expected = "(Tools/Installers/LinuxBootstrapper/StateManager.cpp:116):"
                                 "void RunUIForState(GtkNotebook *, gpointer, guint, gpointer):";
    size_t first = s_logged.find(expected);
    ASSERT_NE(first, std::string::npos) << s_logged;
    // Searching on from first + 1 finds a second warning, one for each page tried.
    EXPECT_NE(s_logged.find(expected, first + 1), std::string::npos) << s_logged;
    EXPECT_FALSE(Sensitive("forwardButton"));
    EXPECT_EQ(StateManager::State(), -1);
}

namespace {

struct EndCase {
    // Also becomes part of the test's name, so it may hold only letters, digits and underscores.
    const char* name;
    bool finish; // Finish on the completion page; otherwise Cancel on the license page
    bool launchTicked;
    bool expectLaunch;
    bool expectFolderKept;
};

// Cancel keeps the launch box ticked to show that the tick counts only for Finish.
const EndCase kEndCases[] = {
    {"FinishWithLaunchTicked", true, true, true, true},
    {"FinishWithLaunchCleared", true, false, false, true},
    {"Cancel", false, true, false, false},
};

// GoogleTest finds this through the type's namespace and prints the name where it would otherwise
// print raw bytes.
void PrintTo(const EndCase& entry, std::ostream* out)
{
    *out << entry.name;
}

// Stands in for the installed editor: records where and how it was started.
void WriteStandInEditor(const std::string& installFolder, const std::string& record)
{
    std::string editorFolder = installFolder + "/Editor";
    ASSERT_EQ(g_mkdir(editorFolder.c_str(), 0755), 0);
    // Writes three lines: the real working folder, the path it was started by and the number of
    // arguments. The rename at the end means that a record which exists is complete.
    std::string script = "#!/bin/sh\n"
                         "{ pwd -P; printf '%s\\n' \"$0\" \"$#\"; } > '" + record + ".partial' && mv '" + record +
                         ".partial' '" + record + "'\n";
    std::string executable = editorFolder + "/Orvex";
    testing_support::WriteFile(executable, script);
    ASSERT_EQ(chmod(executable.c_str(), 0755), 0);
}

} // namespace

class PageFlowEnd : public PageFlow, public ::testing::WithParamInterface<EndCase> {};

TEST_P(PageFlowEnd, EndsTheRun)
{
    const EndCase& entry = GetParam();
    InstallationSettings* settings = GetInstallationSettings();
    std::string installFolder = testing_support::MakeTempFolder("install");
    std::string record = testing_support::MakeTempFolder("record") + "/started";
    WriteStandInEditor(installFolder, record);
    // The settings are shared by the whole process. The old reference is dropped before the new
    // file object, which the settings then own, takes its place.
    g_clear_object(&settings->installLocation);
    settings->installLocation = g_file_new_for_path(installFolder.c_str());
    settings->createdInstallLocation = true;

    // NextState moves one page on: 5 leads to the completion page, 6, and 0 to the license page,
    // 1.
    StateManager::ResumeAt(entry.finish ? 5 : 0);
    StateManager::NextState();
    if (entry.finish) {
        ExpectOnPage(6);
        GtkButton* forward = GTK_BUTTON(Widget("forwardButton"));
        EXPECT_STREQ(gtk_button_get_label(forward), "_Finish");
        EXPECT_TRUE(gtk_button_get_use_underline(forward));
        gboolean useStock = TRUE;
        g_object_get(forward, "use-stock", &useStock, nullptr);
        EXPECT_FALSE(useStock);
        EXPECT_TRUE(Sensitive("forwardButton"));
        EXPECT_FALSE(Sensitive("backButton"));
        EXPECT_FALSE(Sensitive("cancelButton"));
    }
    SetTicked("launchOrvexCheckbox", entry.launchTicked);

    // Finish moves the process itself into the editor's folder, so the starting folder is kept for
    // the way back.
    const std::string startDirectory = CurrentDirectory();
    EXPECT_TRUE(RunInsideMainLoop([&] { Click(entry.finish ? "forwardButton" : "cancelButton"); }))
        << "the main loop was not left";

    if (entry.expectLaunch) {
        EXPECT_TRUE(PumpUntil([&] { return testing_support::PathExists(record); }, 10));
        auto lines = testing_support::SplitLines(testing_support::ReadFile(record));
        ASSERT_EQ(lines.size(), 3u);
        // The script reports its folder with links resolved, so the expected path is resolved too.
        // The next line is the path as it was given and is compared unresolved.
        EXPECT_EQ(lines[0], RealPath(installFolder + "/Editor"));
        EXPECT_EQ(lines[1], installFolder + "/Editor/Orvex");
        EXPECT_EQ(lines[2], "0");
        EXPECT_EQ(RealPath(CurrentDirectory()), RealPath(installFolder + "/Editor"));
    } else {
        // A launch that must not happen can't be waited for, so a stray one gets 300 ms to leave
        // its record.
        g_usleep(300 * 1000);
        EXPECT_FALSE(testing_support::PathExists(record));
        EXPECT_EQ(CurrentDirectory(), startDirectory);
    }
    EXPECT_EQ(testing_support::PathExists(installFolder), entry.expectFolderKept);
    if (!entry.expectFolderKept) {
        // Takes the last part of the path, under which the folder lies in the trash:
        // "/tmp/install1" gives "install1".
        std::string name = installFolder.substr(installFolder.rfind('/') + 1);
        EXPECT_TRUE(testing_support::PathExists(testing_support::TrashFilesFolder() + "/" + name));
    }

    // Later tests in this process need the old working folder and settings that no longer name
    // this test's folder.
    EXPECT_EQ(g_chdir(startDirectory.c_str()), 0);
    g_clear_object(&settings->installLocation);
    settings->createdInstallLocation = false;
}

INSTANTIATE_TEST_SUITE_P(FinishAndCancel, PageFlowEnd, ::testing::ValuesIn(kEndCases),
                         [](const ::testing::TestParamInfo<EndCase>& info) { return std::string(info.param.name); });
