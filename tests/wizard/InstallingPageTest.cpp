// The installing page over real packages: the bar and the log of a run, the
// question after a failed package, the details toggle, and Cancel of the
// whole run from inside the installation.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include <glib/gstdio.h>

#include "app/Lifecycle.h"
#include "install/Receipt.h"
#include "support/GtkSupport.h"
#include "wizard/WizardOutput.h"
#include "support/EventPump.h"
#include "support/PackageFixtures.h"
#include "support/WizardWindow.h"
#include "wizard/Builder.h"
#include "wizard/InstallingPage.h"
#include "wizard/StateManager.h"

using namespace testing_support;

namespace {

class PackageInstallationWizardTest : public PackageInstallationTest {
protected:
    void SetUp() override
    {
        PackageInstallationTest::SetUp();
        builder = testing_support::OpenWizard(testing_support::WizardHandlers::Connected);
        if (!builder)
            GTEST_SKIP() << "no display";
        StateManager::ResumeAt(kInstallingPage);
    }
    void TearDown() override
    {
        testing_support::CloseWizard(builder);
        PackageInstallationTest::TearDown();
    }

    GtkProgressBar* Bar() { return GTK_PROGRESS_BAR(gtk_builder_get_object(builder, "installingProgressBar")); }

    std::string DetailsText()
    {
        return testing_support::BufferText(
            GTK_TEXT_BUFFER(gtk_builder_get_object(builder, "installationDetailsBuffer")));
    }

    // Runs the installation of packages already downloaded the way the
    // wizard does: begun with the downloads, finished by the installing page.
    std::string RunInstallation()
    {
        const std::string out = InstallList();
        testing_support::DrainEvents();
        return out;
    }

    GtkBuilder* builder = nullptr;
};

TEST_F(PackageInstallationWizardTest, SuccessfulRunFillsTheBarAndLogAndMovesOn)
{
    const std::string editor = TarXz({File("Editor/Orvex", "editor")});
    const std::string linuxSupport = Pkg("/Applications/Orvex/PlaybackEngines/LinuxSupport", {File("./player", "p")});
    UseInstallList({DownloadedComponent("Editor", editor), DownloadedComponent("Linux", linuxSupport)});
    std::vector<std::string> texts;
    const gulong watch = g_signal_connect(Bar(), "notify::text", G_CALLBACK(+[](GtkProgressBar* bar, GParamSpec*,
                                                                                gpointer data) {
                                              static_cast<std::vector<std::string>*>(data)->push_back(
                                                  gtk_progress_bar_get_text(bar));
                                          }),
                                          &texts);
    const std::string out = RunInstallation();
    g_signal_handler_disconnect(Bar(), watch);
    EXPECT_EQ(out, "");
    EXPECT_DOUBLE_EQ(gtk_progress_bar_get_fraction(Bar()), 1.0);
    EXPECT_STREQ(gtk_progress_bar_get_text(Bar()), "2 of 2: Linux");
    EXPECT_NE(std::find(texts.begin(), texts.end(), "1 of 2: Editor"), texts.end());
    const std::string rule = "========================\n";
    EXPECT_EQ(DetailsText(), "Extracting " + editor + "\n" + rule + "Editor/Orvex\n\n\n" +
                                 "Extracting " + linuxSupport + "\n" + rule + "./player\n\n\n");
    EXPECT_TRUE(PathExists(installFolder + "/Editor/Data/PlaybackEngines/LinuxSupport/player"));
    EXPECT_EQ(StateManager::State(), kCompletionPage);
}

// The time left follows how fast the bar moved over the last seconds, and
// says nothing until it has moved for a second.
TEST_F(PackageInstallationWizardTest, TimeLeftFollowsTheBar)
{
    BeginInstallingPage();
    gtk_progress_bar_set_text(Bar(), "");
    struct Step {
        double seconds;
        double done;
        const char* text;
    } steps[] = {
        {0, 0.0, ""},
        {0.5, 0.05, ""},
        {1.0, 0.10, "about 10 s left"},
        {2.0, 0.20, "about 10 s left"},
        {3.0, 0.60, "about 5 s left"},
        {4.0, 0.61, "about 5 s left"},
        {10.0, 0.62, "about 10 s left"},
    };
    const double start = 1000;
    for (const Step& step : steps) {
        SCOPED_TRACE(step.seconds);
        ShowInstallationProgressAt(step.done, start + step.seconds);
        EXPECT_STREQ(gtk_progress_bar_get_text(Bar()), step.text);
        EXPECT_DOUBLE_EQ(gtk_progress_bar_get_fraction(Bar()), step.done);
    }
}

TEST_F(PackageInstallationWizardTest, EmptyListGoesStraightToTheCompletionPage)
{
    RunInstallation();
    EXPECT_EQ(StateManager::State(), kCompletionPage);
}

struct DialogAnswer {
    gint response = 0;
    bool seen = false;
    bool transientForMainWindow = false;
    DialogView view;
};

gboolean AnswerFailureDialog(gpointer data)
{
    auto* answer = static_cast<DialogAnswer*>(data);
    GtkDialog* dialog = testing_support::VisibleDialog();
    if (!dialog)
        return G_SOURCE_CONTINUE;
    answer->seen = true;
    answer->view = ReadDialog(dialog);
    answer->transientForMainWindow =
        gtk_window_get_transient_for(GTK_WINDOW(dialog)) == GTK_WINDOW(GetObject("mainWindow"));
    gtk_dialog_response(dialog, answer->response);
    return G_SOURCE_REMOVE;
}

const gint kStop = 0;
const gint kSkip = 2;

TEST_F(PackageInstallationWizardTest, FailureDialogStopsOrSkips)
{
    const std::string broken = root + "/Broken.tar.xz";
    WriteFile(broken, "not an archive");
    const std::string good = TarXz({File("good.txt", "good")});
    // Stop (and closing the dialog, which loses nothing) leaves the user on the
    // locations page, where Back, Forward and Cancel work.
    struct Case {
        const char* name;
        gint response;
        bool goodInstalled;
        int finalState;
    } cases[] = {
        {"stop ends the run and goes back to the folders", kStop, false, kLocationsPage},
        {"closing the dialog stops", GTK_RESPONSE_DELETE_EVENT, false, kLocationsPage},
        {"skip goes on", kSkip, true, kCompletionPage},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        StateManager::ResumeAt(kInstallingPage);
        g_unlink((installFolder + "/good.txt").c_str());
        UseInstallList({DownloadedComponent("Broken", broken), DownloadedComponent("Good", good)});
        DialogAnswer answer;
        answer.response = c.response;
        const guint timer = g_timeout_add(20, AnswerFailureDialog, &answer);
        const std::string out = RunInstallation();
        if (!answer.seen)
            g_source_remove(timer);
        ASSERT_TRUE(answer.seen);
        EXPECT_EQ(answer.view.title, "Installation failed");
        EXPECT_EQ(answer.view.primary, "Broken could not be installed.");
        EXPECT_FALSE(answer.view.details.empty());
        EXPECT_EQ(answer.view.buttons, (std::vector<std::string>{"_Stop Installing", "S_kip this component"}));
        EXPECT_TRUE(answer.transientForMainWindow);
        EXPECT_EQ(PathExists(installFolder + "/good.txt"), c.goodInstalled);
        EXPECT_EQ(StateManager::State(), c.finalState);
        EXPECT_EQ(gtk_notebook_get_current_page(GTK_NOTEBOOK(GetObject("contentPane"))), c.finalState);
        if (c.finalState == kLocationsPage) {
            for (const char* button : {"backButton", "forwardButton", "cancelButton"})
                EXPECT_TRUE(gtk_widget_get_sensitive(GTK_WIDGET(GetObject(button)))) << button;
        }
    }
}

// A package of a type the installer cannot unpack is a failure like any other:
// the user is asked, and Skip this component goes on with the next package.
TEST_F(PackageInstallationWizardTest, UnsupportedPackageTypeIsAskedAbout)
{
    const std::string zip = root + "/Other.zip";
    WriteFile(zip, "zip");
    const std::string good = TarXz({File("good.txt", "good")});
    UseInstallList({DownloadedComponent("Other", zip), DownloadedComponent("Good", good)});
    DialogAnswer answer;
    answer.response = kSkip;
    const guint timer = g_timeout_add(20, AnswerFailureDialog, &answer);
    const std::string out = RunInstallation();
    if (!answer.seen)
        g_source_remove(timer);
    EXPECT_TRUE(answer.seen) << "the unsupported package was skipped without a word";
    EXPECT_EQ(answer.view.details, "Unsupported package type: " + zip);
    EXPECT_EQ(out, "Unsupported package type: " + zip + "\n");
    EXPECT_EQ(ReadFile(installFolder + "/good.txt"), "good");
    EXPECT_EQ(StateManager::State(), kCompletionPage);
}

// A package that unpacks to far more than its list declares is a failure
// like any other, and leaves nothing of itself in the install folder.
TEST_F(PackageInstallationWizardTest, PackagePastItsDeclaredSizeIsAskedAboutAndLeavesNothing)
{
    const std::string bomb = root + "/Bomb.tar.xz";
    ASSERT_TRUE(WriteZerosArchive(bomb, 40 << 20));
    const std::string good = TarXz({File("good.txt", "good")});
    UseInstallList({DownloadedComponent("Bomb", bomb), DownloadedComponent("Good", good)});
    ComponentManager::InstallList()[0]->installedSize = 270;
    DialogAnswer answer;
    answer.response = kSkip;
    const guint timer = g_timeout_add(20, AnswerFailureDialog, &answer);
    const std::string out = RunInstallation();
    if (!answer.seen)
        g_source_remove(timer);
    const std::string message = "Error installing Bomb: it unpacks to more than its declared size (270 B)";
    ASSERT_TRUE(answer.seen);
    EXPECT_EQ(answer.view.primary, "Bomb could not be installed.");
    EXPECT_EQ(answer.view.details, message);
    EXPECT_EQ(out, message + "\n");
    EXPECT_NE(DetailsText().find(message + "\n"), std::string::npos) << DetailsText();
    std::set<std::string> left = EntriesBelow(installFolder);
    left.erase(Receipt::kFileName);
    EXPECT_EQ(left, std::set<std::string>{"good.txt"});
    EXPECT_EQ(StateManager::State(), kCompletionPage);
}

// The view holds the log only while it is shown, so a hidden log costs no
// layout; shown at any time, it has every line so far and gets the next ones.
TEST_F(PackageInstallationWizardTest, DetailsViewFollowsTheToggle)
{
    GtkToggleButton* toggle = GTK_TOGGLE_BUTTON(gtk_builder_get_object(builder, "showInstallationDetailsButton"));
    GtkWidget* scroll = GTK_WIDGET(gtk_builder_get_object(builder, "installationDetailsScrollView"));
    GtkTextView* view = GTK_TEXT_VIEW(gtk_builder_get_object(builder, "installationDetailsTextView"));
    const auto viewText = [view] { return testing_support::BufferText(gtk_text_view_get_buffer(view)); };
    ClearDetailsView();
    AppendToDetailsView("Editor/Orvex\n");
    EXPECT_FALSE(gtk_widget_get_visible(scroll));
    EXPECT_EQ(viewText(), "");

    gtk_toggle_button_set_active(toggle, TRUE);
    EXPECT_TRUE(gtk_widget_get_visible(scroll));
    EXPECT_EQ(viewText(), "Editor/Orvex\n");
    AppendToDetailsView("Editor/Data\n");
    EXPECT_EQ(viewText(), "Editor/Orvex\nEditor/Data\n");

    gtk_toggle_button_set_active(toggle, FALSE);
    EXPECT_FALSE(gtk_widget_get_visible(scroll));
    EXPECT_EQ(viewText(), "");
    EXPECT_EQ(DetailsText(), "Editor/Orvex\nEditor/Data\n");
}

} // namespace

// The window's Cancel button runs the shutdown sequence from inside the
// installation (in one of its event pumps) before it quits: the install list is
// deleted and a folder the installer made goes to the trash. The run must stop
// without touching the deleted records, writing again, or asking anything.
struct CancelPoint {
    int atFractionChange; // the run is cancelled in the pump after this change
    int changesSeen = 0;
};

gboolean CancelTheWholeRun(gpointer)
{
    CleanupEverything(false);
    return G_SOURCE_REMOVE;
}

void CancelAtFractionChange(GObject*, GParamSpec*, gpointer data)
{
    auto* point = static_cast<CancelPoint*>(data);
    if (++point->changesSeen == point->atFractionChange)
        g_idle_add(CancelTheWholeRun, nullptr);
}

TEST_F(PackageInstallationWizardTest, CancelOfTheWholeRunStopsAtOnceWithoutTouchingTheList)
{
    // Bar changes with a .pkg first in a list of two: 1 "Preparing", 2
    // "Installing" the .pkg, then the archive's.
    struct Case {
        const char* name;
        int atFractionChange;
    } cases[] = {
        {"while preparing", 1},
        {"while placing the payload", 2},
    };
    const std::string pkg = Pkg("/Applications/Orvex", {File("./one.txt", "1"), File("./two.txt", "2")});
    const std::string archive = TarXz({File("later.txt", "later")});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        StateManager::ResumeAt(kInstallingPage);
        HoldInstallFolder();
        GetInstallationSettings()->createdInstallLocation = true;
        UseInstallList({DownloadedComponent("Package", pkg), DownloadedComponent("Archive", archive)});
        const std::set<std::string> temporaryBefore = ListFolder(g_get_tmp_dir());
        CancelPoint point{c.atFractionChange};
        const gulong handler =
            g_signal_connect(Bar(), "notify::fraction", G_CALLBACK(CancelAtFractionChange), &point);
        DialogAnswer answer;
        answer.response = kSkip;
        const guint timer = g_timeout_add(20, AnswerFailureDialog, &answer);
        RunInstallation();
        if (!answer.seen)
            g_source_remove(timer);
        g_signal_handler_disconnect(Bar(), handler);
        EXPECT_GE(point.changesSeen, c.atFractionChange);
        EXPECT_FALSE(answer.seen) << "a cancelled run asked about a failed package";
        EXPECT_TRUE(ComponentManager::InstallList().empty());
        EXPECT_FALSE(PathExists(installFolder)) << "the trashed install folder was made again";
        EXPECT_EQ(ListFolder(g_get_tmp_dir()), temporaryBefore) << "temporary folder left behind";
        EXPECT_EQ(StateManager::State(), kInstallingPage);
        GetInstallationSettings()->createdInstallLocation = false;
    }
}
