// The wizard's questions as a person meets them over the real window: what the
// failure dialogs say and what each button (and closing the dialog) answers,
// and the Cancel question's words for the folders the run has.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "install/Locations.h"
#include "support/EventPump.h"
#include "support/GtkSupport.h"
#include "support/LocationFixtures.h"
#include "support/TestSupport.h"
#include "support/WizardWindow.h"
#include "wizard/Builder.h"
#include "wizard/Dialogs.h"
#include "wizard/StateManager.h"

using namespace testing_support;

namespace {

const char* const kStop = "_Stop";
const char* const kRetry = "_Retry";
const char* const kSkip = "S_kip this component";
const char* const kClose = ""; // the window manager closes the dialog

class WizardDialogs : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!InitGtkForTests())
            GTEST_SKIP() << "no display";
        // The window stays unmapped: its first map would start the run.
        ASSERT_TRUE(window.IsOpen());
    }

    // Answers the next dialog with the button of this label, after reading it.
    struct Answer {
        std::string label;
        bool seen = false;
        DialogView view;
        GtkWindow* parent = nullptr;
        bool modal = false;
    };

    static gboolean AnswerWhenShown(gpointer data)
    {
        Answer& answer = *static_cast<Answer*>(data);
        std::vector<GtkDialog*> dialogs = NewDialogsTitled(nullptr);
        if (dialogs.empty())
            return G_SOURCE_CONTINUE;
        answer.seen = true;
        answer.view = ReadDialog(dialogs[0]);
        answer.parent = gtk_window_get_transient_for(GTK_WINDOW(dialogs[0]));
        answer.modal = gtk_window_get_modal(GTK_WINDOW(dialogs[0]));
        if (answer.label.empty())
            gtk_window_close(GTK_WINDOW(dialogs[0]));
        else
            EXPECT_TRUE(PressDialogButton(dialogs[0], answer.label)) << answer.label;
        return G_SOURCE_REMOVE;
    }

    WizardWindow window;
};

TEST_F(WizardDialogs, FailureDialogsSayWhatFailedAndEachButtonDoesWhatItSays)
{
    struct Case {
        const char* name;
        FailureKind kind;
        const char* press;
        FailureChoice choice;
        const char* title;
        const char* primary;
        std::vector<std::string> buttons;
    } cases[] = {
        {"downloadStopped", FailureKind::Download, kStop, FailureChoice::Stop, "Download failed",
         "Linux Build Support could not be downloaded.", {kStop, kRetry, kSkip}},
        {"downloadRetried", FailureKind::Download, kRetry, FailureChoice::Retry, "Download failed",
         "Linux Build Support could not be downloaded.", {kStop, kRetry, kSkip}},
        {"downloadSkipped", FailureKind::Download, kSkip, FailureChoice::Skip, "Download failed",
         "Linux Build Support could not be downloaded.", {kStop, kRetry, kSkip}},
        {"downloadDialogClosedStops", FailureKind::Download, kClose, FailureChoice::Stop, "Download failed",
         "Linux Build Support could not be downloaded.", {kStop, kRetry, kSkip}},
        {"packageStopped", FailureKind::Installation, kStop, FailureChoice::Stop, "Installation failed",
         "Linux Build Support could not be installed.", {kStop, kSkip}},
        {"packageSkipped", FailureKind::Installation, kSkip, FailureChoice::Skip, "Installation failed",
         "Linux Build Support could not be installed.", {kStop, kSkip}},
        {"packageDialogClosedStops", FailureKind::Installation, kClose, FailureChoice::Stop, "Installation failed",
         "Linux Build Support could not be installed.", {kStop, kSkip}},
    };
    const char* const cause = "Error 404 getting 'http://127.0.0.1:8/OrvexLinuxSupport-6.3.1.pkg'";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Answer answer;
        answer.label = c.press;
        const guint timer = g_timeout_add(20, AnswerWhenShown, &answer);
        const FailureChoice choice = AskAfterFailure(c.kind, "Linux Build Support", cause);
        if (!answer.seen)
            g_source_remove(timer);
        ASSERT_TRUE(answer.seen);
        EXPECT_EQ(choice, c.choice);
        EXPECT_EQ(answer.view.title, c.title);
        EXPECT_EQ(answer.view.primary, c.primary);
        EXPECT_EQ(answer.view.secondary, cause);
        EXPECT_EQ(answer.view.buttons, c.buttons);
        EXPECT_EQ(answer.parent, GTK_WINDOW(window.Widget("mainWindow")));
        EXPECT_TRUE(answer.modal);
    }
}

// The question says what Stop throws away in this run: temporary packages go,
// a chosen download folder keeps its own; only a folder made for the run is
// trashed.
TEST_F(WizardDialogs, CancelQuestionSaysWhatStopLoses)
{
    const std::string downloads = MakeTempFolder("downloads");
    const std::string chosen = MakeTempFolder("chosen");
    struct Case {
        const char* name;
        bool temporary;
        bool madeForTheRun;
        std::string secondary;
    } cases[] = {
        {"temporaryPackagesAndAMadeFolder", true, true,
         "The downloaded packages are removed and the install folder made for it is moved to the trash."},
        {"downloadFolderAndAMadeFolder", false, true,
         "The downloaded packages stay in " + downloads + " and the install folder made for it is moved to the trash."},
        {"temporaryPackagesAndTheUsersFolder", true, false,
         "The downloaded packages are removed and the install folder " + chosen + " is left as it is."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        InstallationSettings* settings = GetInstallationSettings();
        ResetInstallationSettings();
        settings->installLocation = NewFile(chosen);
        settings->createdInstallLocation = c.madeForTheRun;
        settings->useTemporaryDownloadLocation = c.temporary;
        if (!c.temporary)
            settings->downloadLocation = NewFile(downloads);

        CancelQuestion::Ask();
        CancelQuestion::Ask();
        std::vector<GtkDialog*> shown = NewDialogsTitled("Stop the installation?");
        ASSERT_EQ(shown.size(), 1u) << "asking twice shows one question";
        const DialogView view = ReadDialog(shown[0]);
        EXPECT_EQ(view.primary, "Stop the installation?");
        EXPECT_EQ(view.secondary, c.secondary);
        EXPECT_EQ(view.buttons, (std::vector<std::string>{"_Stop", "_Continue"}));
        EXPECT_EQ(gtk_window_get_transient_for(GTK_WINDOW(shown[0])), GTK_WINDOW(window.Widget("mainWindow")));
        // Continue changes nothing; the folders stay as they are.
        ASSERT_TRUE(PressDialogButton(shown[0], "_Continue"));
        EXPECT_FALSE(CancelQuestion::IsShown());
        EXPECT_TRUE(IsFolder(chosen));
        settings->createdInstallLocation = false;
    }
}

// Closing the question is Continue, and a question nobody answered goes when
// the installation ends, so a late Stop cannot trash a finished installation.
TEST_F(WizardDialogs, CancelQuestionClosedOrWithdrawnChangesNothing)
{
    const std::string chosen = MakeTempFolder("kept");
    GetInstallationSettings()->installLocation = NewFile(chosen);
    GetInstallationSettings()->createdInstallLocation = true;

    CancelQuestion::Ask();
    std::vector<GtkDialog*> shown = NewDialogsTitled("Stop the installation?");
    ASSERT_EQ(shown.size(), 1u);
    gtk_window_close(GTK_WINDOW(shown[0]));
    EXPECT_TRUE(PumpUntil([] { return !CancelQuestion::IsShown(); }));

    CancelQuestion::Ask();
    ASSERT_TRUE(CancelQuestion::IsShown());
    StateManager::ResumeAt(kInstallingPage);
    StateManager::NextState();
    EXPECT_FALSE(CancelQuestion::IsShown());
    DrainEvents();
    EXPECT_TRUE(IsFolder(chosen));
    GetInstallationSettings()->createdInstallLocation = false;
}

} // namespace
