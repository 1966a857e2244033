// The wizard's questions as a person meets them over the real window: what the
// failure dialogs say and what each button (and closing the dialog) answers,
// and the Cancel question's words for the folders the run has.
#include <gtest/gtest.h>

#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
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

// An underscore marks the letter that works with Alt. It is part of the label, so the buttons read
// from a dialog are compared with it included.
const char* const kStop = "_Stop Installing";
const char* const kRetry = "_Retry";
const char* const kSkip = "S_kip this component";
// No button has an empty label, so AnswerWhenShown can take it as the request to close the window.
const char* const kClose = ""; // the window manager closes the dialog

// Opens a wizard window as the parent for the dialogs and skips the tests where there is no
// display.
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
        // Tells a dialog that was answered from a call that returned without showing one. The
        // fields below mean something only when this is true.
        bool seen = false;
        DialogView view;
        // Borrowed from the dialog and only compared with the main window afterwards.
        GtkWindow* parent = nullptr;
        bool modal = false;
    };

    // Runs as a timer, because AskAfterFailure returns only once its dialog has been answered. The
    // timer is dispatched while that call waits and plays the part of the person at the screen.
    static gboolean AnswerWhenShown(gpointer data)
    {
        Answer& answer = *static_cast<Answer*>(data);
        // A null title accepts a dialog of any title, so the same callback serves download and
        // installation failures.
        std::vector<GtkDialog*> dialogs = NewDialogsTitled(nullptr);
        // The dialog may not be up yet, so the timer stays and looks again at its next tick.
        if (dialogs.empty())
            return G_SOURCE_CONTINUE;
        answer.seen = true;
        // Everything is read before the answer is given, since answering ends the dialog.
        answer.view = ReadDialog(dialogs[0]);
        answer.parent = gtk_window_get_transient_for(GTK_WINDOW(dialogs[0]));
        answer.modal = gtk_window_get_modal(GTK_WINDOW(dialogs[0]));
        // An empty label closes the dialog as the window manager would. Otherwise the press is
        // checked with EXPECT, because a fatal assertion returns no value and cannot be used in a
        // function that returns gboolean.
        if (answer.label.empty())
            gtk_window_close(GTK_WINDOW(dialogs[0]));
        else
            EXPECT_TRUE(PressDialogButton(dialogs[0], answer.label)) << answer.label;
        // One answer per timer: removing it here keeps it from answering a later dialog with this
        // case's button.
        return G_SOURCE_REMOVE;
    }

    // Built together with the fixture and so already there when SetUp runs. Each test gets a
    // fixture object of its own, and with it a window of its own.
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
        // The labels in the order in which the dialog lists them, since the vectors are compared
        // element by element.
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
        // The timer is started before the question because the call below does not return until
        // somebody has answered.
        const guint timer = g_timeout_add(20, AnswerWhenShown, &answer);
        // The last argument says that the failure is not one that may pass. Retry is still among
        // the buttons of a download, so the flag does not decide which buttons there are.
        const FailureChoice choice = AskAfterFailure(c.kind, "Linux Build Support", cause, false);
        // If no dialog came, the timer is still running and holds a pointer to this round's
        // answer, which is about to go out of scope. If one was answered, the callback has already
        // removed the timer and its id must not be removed again.
        if (!answer.seen)
            g_source_remove(timer);
        ASSERT_TRUE(answer.seen);
        EXPECT_EQ(choice, c.choice);
        EXPECT_EQ(answer.view.title, c.title);
        EXPECT_EQ(answer.view.primary, c.primary);
        // The cause reaches the details word for word, address and all.
        EXPECT_EQ(answer.view.details, cause);
        EXPECT_EQ(answer.view.buttons, c.buttons);
        EXPECT_EQ(answer.parent, GTK_WINDOW(window.Widget("mainWindow")));
        EXPECT_TRUE(answer.modal);
    }
}

// The secondary text says in a sentence what happened, then what each button
// does; the console's lines stay under Details. Enter retries only a failure
// that may pass.
TEST_F(WizardDialogs, FailureDialogSaysTheCauseInWordsAndRetriesFirstOnlyWhatMayPass)
{
    // The closing part of the text depends only on the kind of failure. An installation has no
    // Retry button, so its text does not mention one.
    const std::string download =
        "Retry downloads it again. Skip this component goes on without it. Stop Installing stops the download and "
        "returns to the choice of folders.";
    const std::string installation = "Skip this component goes on without it. Stop Installing stops the "
                                     "installation and returns to the choice of folders.";
    // The lines of a failed download end in a cause, and each case puts its own after this prefix.
    const std::string failed = "Error downloading 'http://127.0.0.1:8/p.pkg' to '/srv/installed/p.pkg'\nCause: ";
    struct Case {
        const char* name;
        FailureKind kind;
        std::string lines;
        bool mayPass;
        std::string sentence;
        const char* defaultButton;
    } cases[] = {
        {"checksumMismatch", FailureKind::Download,
         "Checksum for downloaded '/srv/p.pkg' (0123) doesn't match expectation (4567)\n" + failed +
             "checksum mismatch: 0123, expected 4567",
         false, "The file from the server is not the one the list names (checksum mismatch).", ""},
        {"serverClosedTheConnection", FailureKind::Download, failed + "connection closed before the body ended", true,
         "The server closed the connection.", kRetry},
        {"serverClosedAfterTheLastRetry", FailureKind::Download,
         failed + "connection closed after 10 of 20 bytes", true, "The server closed the connection.", kRetry},
        {"refused", FailureKind::Download, failed + "connection refused", true,
         "The server refused the connection: it may be down, or a firewall is in the way.", kRetry},
        {"nameNotFound", FailureKind::Download, failed + "could not resolve host: orvex.example", true,
         "The server's name could not be found: the network may be down.", kRetry},
        {"certificateNotTrusted", FailureKind::Download,
         failed + "sSL certificate problem: unable to get local issuer certificate", false,
         "The server's certificate could not be verified: behind a proxy that inspects TLS, name its certificate "
         "authority with SSL_CERT_FILE.",
         ""},
        {"notFound", FailureKind::Download, "Error 404 getting 'http://127.0.0.1:8/p.pkg'\n" + failed + "HTTP 404",
         false, "The server does not have this file (HTTP 404).", ""},
        {"serverBusy", FailureKind::Download, failed + "HTTP 503", true,
         "The server had a fault or was too busy to answer.", kRetry},
        {"stalledNotInstalled", FailureKind::Download, failed + "stalled: under 100 bytes/s for 60 s", true,
         "The download stalled: too few bytes arrived for too long.", kRetry},
        {"somethingElse", FailureKind::Download, failed + "a cause nobody foresaw", false,
         "The download did not succeed; the details say why.", ""},
        {"unpacksTooLarge", FailureKind::Installation,
         "Error installing Docs: it unpacks to more than its declared size (20 MB)\n", false,
         "The package unpacks to more than the list says it takes.", ""},
        {"damagedArchive", FailureKind::Installation, "Error reading archive /srv/p.tar.xz: truncated input\n", false,
         "The package could not be read: it is damaged or not a package.", ""},
        {"otherInstallationFault", FailureKind::Installation, "Installing Docs failed", false,
         "The package could not be put in place; the details say why.", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Answer answer;
        // Skip is offered for both kinds of failure, so one label can answer every row.
        answer.label = kSkip;
        const guint timer = g_timeout_add(20, AnswerWhenShown, &answer);
        // The returned choice is left aside here; the test before this one checks what each button
        // answers.
        AskAfterFailure(c.kind, "Docs", c.lines.c_str(), c.mayPass);
        if (!answer.seen)
            g_source_remove(timer);
        ASSERT_TRUE(answer.seen);
        // A blank line separates what happened from what the buttons do.
        EXPECT_EQ(answer.view.secondary,
                  c.sentence + "\n\n" + (c.kind == FailureKind::Download ? download : installation));
        EXPECT_EQ(answer.view.details, c.lines);
        EXPECT_EQ(answer.view.defaultButton, c.defaultButton);
    }
}

// A full disk says how much room there was where the bytes went: the install
// folder for a package, the download folder for a download.
TEST_F(WizardDialogs, FullDiskSaysWhatWasFree)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "mounting a small file system needs root";
    const std::string small = MakeTempFolder("small");
    // A new tmpfs of this size is empty, so all 5 MB are free and the dialog can be held to an
    // exact figure. Where mounting is not permitted the test is skipped, not failed.
    if (mount("tmpfs", small.c_str(), "tmpfs", 0, "size=5M") != 0)
        GTEST_SKIP() << "no tmpfs can be mounted here: " << g_strerror(errno);
    struct Case {
        const char* name;
        FailureKind kind;
        const char* lines;
    } cases[] = {
        {"package", FailureKind::Installation,
         "Error extracting Editor/Orvex from archive Orvex.tar.xz: No space left on device\n"},
        {"download", FailureKind::Download,
         "Could not write 'Orvex.tar.xz.part': No space left on device\nCause: could not write 'Orvex.tar.xz.part': "
         "No space left on device"},
    };
    // Fetched once and used again after each reset, which relies on the reset clearing the
    // settings in place and not replacing the object.
    InstallationSettings* settings = GetInstallationSettings();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Clears what the case before left, so each one starts from the same settings.
        ResetInstallationSettings();
        settings->installLocation = NewFile(small);
        // With the temporary location off, the chosen download folder is the one that counts. Both
        // folders then lie on the small disk, and either kind of failure finds the same 5.0 MB.
        settings->useTemporaryDownloadLocation = false;
        settings->downloadLocation = NewFile(small);
        Answer answer;
        answer.label = kSkip;
        const guint timer = g_timeout_add(20, AnswerWhenShown, &answer);
        AskAfterFailure(c.kind, "Orvex Editor", c.lines, false);
        if (!answer.seen)
            g_source_remove(timer);
        ASSERT_TRUE(answer.seen);
        // Only the start is compared. What follows the blank line explains the buttons and is
        // checked in full by the test above.
        EXPECT_TRUE(g_str_has_prefix(answer.view.secondary.c_str(), "The disk is full: 5.0 MB were free.\n\n"))
            << answer.view.secondary;
    }
    // The settings still name folders on the small disk, so they are cleared before it is
    // unmounted.
    ResetInstallationSettings();
    EXPECT_EQ(umount(small.c_str()), 0);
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
         "the downloaded packages are removed and the install folder made for it is moved to the trash."},
        {"downloadFolderAndAMadeFolder", false, true,
         "the downloaded packages stay in " + downloads + " and the install folder made for it is moved to the trash."},
        {"temporaryPackagesAndTheUsersFolder", true, false,
         "the downloaded packages are removed and the install folder " + chosen + " is left as it is."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        InstallationSettings* settings = GetInstallationSettings();
        // The flags and folders of the previous case would change the wording, so they are cleared
        // before this case sets its own.
        ResetInstallationSettings();
        settings->installLocation = NewFile(chosen);
        settings->createdInstallLocation = c.madeForTheRun;
        settings->useTemporaryDownloadLocation = c.temporary;
        if (!c.temporary)
            settings->downloadLocation = NewFile(downloads);

        // This question does not wait for its answer as AskAfterFailure does. The call returns
        // with the dialog open, so the test can read it and press a button directly, without a
        // timer.
        CancelQuestion::Ask();
        CancelQuestion::Ask();
        std::vector<GtkDialog*> shown = NewDialogsTitled("Stop the installation?");
        ASSERT_EQ(shown.size(), 1u) << "asking twice shows one question";
        const DialogView view = ReadDialog(shown[0]);
        EXPECT_EQ(view.primary, "Stop the installation?");
        EXPECT_EQ(view.secondary, "Quit Setup closes Setup now: " + c.secondary +
                                      "\n\nContinue goes on with the installation as if Cancel had not been pressed.");
        EXPECT_EQ(view.buttons, (std::vector<std::string>{"_Quit Setup", "_Continue"}));
        // Enter goes on with the installation, so a stray key press does not end the run.
        EXPECT_EQ(view.defaultButton, "_Continue");
        EXPECT_EQ(gtk_window_get_transient_for(GTK_WINDOW(shown[0])), GTK_WINDOW(window.Widget("mainWindow")));
        // Continue changes nothing; the folders stay as they are.
        ASSERT_TRUE(PressDialogButton(shown[0], "_Continue"));
        EXPECT_FALSE(CancelQuestion::IsShown());
        EXPECT_TRUE(IsFolder(chosen));
        // Takes back the mark that the folder was made for the run, because a folder marked so is
        // one that stopping moves to the trash.
        settings->createdInstallLocation = false;
    }
}

// Closing the question is Continue, and a question nobody answered goes when
// the installation ends, so a late Stop cannot trash a finished installation.
TEST_F(WizardDialogs, CancelQuestionClosedOrWithdrawnChangesNothing)
{
    const std::string chosen = MakeTempFolder("kept");
    GetInstallationSettings()->installLocation = NewFile(chosen);
    // Marks the folder as made for the run, so it is one that Stop would trash. Finding it in
    // place at the end shows that neither way out of the question was taken for Stop.
    GetInstallationSettings()->createdInstallLocation = true;

    CancelQuestion::Ask();
    std::vector<GtkDialog*> shown = NewDialogsTitled("Stop the installation?");
    ASSERT_EQ(shown.size(), 1u);
    gtk_window_close(GTK_WINDOW(shown[0]));
    // Closing a window takes effect from the main loop, so events are pumped until the question is
    // gone.
    EXPECT_TRUE(PumpUntil([] { return !CancelQuestion::IsShown(); }));

    // Asking again after a close brings up a new question, so the closed one has left nothing
    // behind that would block it.
    CancelQuestion::Ask();
    ASSERT_TRUE(CancelQuestion::IsShown());
    // Puts the wizard on the installing page and then moves it on, as happens when an installation
    // ends. The question has to be gone as soon as NextState returns, before any event is handled.
    StateManager::ResumeAt(kInstallingPage);
    StateManager::NextState();
    EXPECT_FALSE(CancelQuestion::IsShown());
    // Lets whatever the withdrawn dialog still had queued run first, so a late answer would
    // already have touched the folder when it is checked.
    DrainEvents();
    EXPECT_TRUE(IsFolder(chosen));
    GetInstallationSettings()->createdInstallLocation = false;
}

} // namespace
