// Whole wizard installations in-process: the real window, a sample release on
// loopback, and the buttons a person presses from the first page to Finish,
// with a stand-in editor that records being started.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "OrvexConfig.h"
#include "SampleRelease.h"
#include "TestServer.h"
#include "app/Options.h"
#include "catalogue/ComponentManager.h"
#include "support/GtkSupport.h"
#include "wizard/WizardOutput.h"
#include "support/EventPump.h"
#include "support/Folders.h"
#include "support/ServedRelease.h"
#include "support/StdoutCapture.h"
#include "support/TestSupport.h"
#include "support/WizardWindow.h"
#include "wizard/StateManager.h"

using namespace testing_support;

namespace {

enum Page { kIntroduction, kLicense, kComponents, kLocations, kDownloading, kInstalling, kCompletion };
enum DialogResponse { kStop = 0, kRetry = 1, kSkip = 2 };

ScriptedReply FailingReply(const char* statusLine)
{
    return Reply("not this time", statusLine);
}

// What a scenario does beyond pressing Forward on every page.
struct Scenario {
    // Called on every tick while the downloading page is shown.
    std::function<void()> whileDownloading;
    // Chooses the answer to the n-th "Download failed" dialog (from 0).
    std::function<int(size_t)> answerDialog;
};

class WizardInstall : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!InitGtkForTests())
            GTEST_SKIP() << "no display";
        ASSERT_TRUE(window.IsOpen());
        release = BuildSampleRelease(MakeTempFolder("release") + "/release");
        ASSERT_FALSE(release.componentListPath.empty());
        settingsPath = ServeRelease(server, release);
        g_Inifile = const_cast<gchar*>(settingsPath.c_str());
        UseWizardMode();

        installFolder = SystemInstallParent() + "/Orvex-" + OrvexConfig::OrvexVersion;
        RunProgram({"rm", "-rf", installFolder}, ProgramRun());
        editorRecord = MakeTempFolder("editor") + "/started";
        setenv("ORVEX_SAMPLE_EDITOR_RECORD", editorRecord.c_str(), 1);
        workingDirectory = g_get_current_dir();
    }
    void TearDown() override
    {
        g_Inifile = nullptr;
        unsetenv("ORVEX_SAMPLE_EDITOR_RECORD");
        if (workingDirectory) {
            EXPECT_EQ(chdir(workingDirectory), 0);
            g_free(workingDirectory);
        }
    }

    GtkWidget* Widget(const char* id) { return window.Widget(id); }
    bool Sensitive(const char* id) { return gtk_widget_get_sensitive(Widget(id)); }
    void Click(const char* id) { gtk_button_clicked(GTK_BUTTON(Widget(id))); }
    std::string PackageUrlPath(const std::string& group) { return "/" + PackageOf(release, group); }
    ScriptedReply PackageReply(const std::string& group)
    {
        ScriptedReply reply;
        reply.bodyFile = release.folder + PackageUrlPath(group);
        return reply;
    }

    // Runs the wizard in a GTK main loop from the first page to Finish (with
    // "Launch Orvex" ticked); false when that does not happen in time.
    bool RunToFinish(const Scenario& scenario)
    {
        run = Run();
        run.scenario = &scenario;
        run.test = this;
        const gulong pageWatch = g_signal_connect(Widget("contentPane"), "switch-page",
                                                  G_CALLBACK(&WizardInstall::PageShown), &run);
        guint ticker = g_timeout_add(40, &WizardInstall::Tick, &run);
        guint guard = g_timeout_add_seconds(
            60,
            [](gpointer data) -> gboolean {
                static_cast<Run*>(data)->timedOut = true;
                gtk_main_quit();
                return FALSE;
            },
            &run);
        gtk_window_present(GTK_WINDOW(Widget("mainWindow")));
        gtk_main();
        g_signal_handler_disconnect(Widget("contentPane"), pageWatch);
        if (!run.finished)
            g_source_remove(ticker);
        if (!run.timedOut)
            g_source_remove(guard);
        return run.finished && !run.timedOut;
    }

    struct Run {
        const Scenario* scenario = nullptr;
        WizardInstall* test = nullptr;
        std::vector<int> pages; // each page switched to, in order
        size_t dialogs = 0;
        bool finished = false;
        bool timedOut = false;
    };

    static void PageShown(GtkNotebook*, GtkWidget*, guint page, gpointer data)
    {
        static_cast<Run*>(data)->pages.push_back(static_cast<int>(page));
    }

    // One step of a person's hands: answer a dialog, or press what the page offers.
    static gboolean Tick(gpointer data)
    {
        Run& run = *static_cast<Run*>(data);
        WizardInstall& test = *run.test;
        if (AnswerDialog(run))
            return G_SOURCE_CONTINUE;
        const int page = StateManager::state;
        switch (page) {
        case kLicense:
            if (!gtk_toggle_button_get_active(GTK_TOGGLE_BUTTON(test.Widget("licenseCheckbox"))))
                gtk_button_clicked(GTK_BUTTON(test.Widget("licenseCheckbox")));
            else if (test.Sensitive("forwardButton"))
                test.Click("forwardButton");
            break;
        case kComponents:
            if (ComponentManager::IsReady() && test.Sensitive("forwardButton"))
                test.Click("forwardButton");
            break;
        case kDownloading:
            if (run.scenario->whileDownloading)
                run.scenario->whileDownloading();
            break;
        case kInstalling:
            break;
        case kCompletion:
            gtk_toggle_button_set_active(GTK_TOGGLE_BUTTON(test.Widget("launchOrvexCheckbox")), TRUE);
            run.finished = true;
            test.Click("forwardButton");
            return G_SOURCE_REMOVE;
        default:
            if (page >= 0 && test.Sensitive("forwardButton"))
                test.Click("forwardButton");
            break;
        }
        return G_SOURCE_CONTINUE;
    }

    static bool AnswerDialog(Run& run)
    {
        bool answered = false;
        for (GtkDialog* dialog : NewDialogsTitled("Download failed")) {
            const int response = run.scenario->answerDialog ? run.scenario->answerDialog(run.dialogs) : kStop;
            ++run.dialogs;
            gtk_dialog_response(dialog, response);
            answered = true;
        }
        return answered;
    }

    // The last page's text as it reads, without its markup.
    std::string CompletionText() { return gtk_label_get_text(GTK_LABEL(Widget("introductionLabel1"))); }

    // The stand-in editor writes its working directory when it starts.
    std::string EditorStartedIn()
    {
        PumpUntil([&] { return ReadFile(editorRecord).find('\n') != std::string::npos; }, 10);
        const std::vector<std::string> lines = SplitLines(ReadFile(editorRecord));
        return lines.empty() ? "" : lines[0];
    }

    WizardWindow window;
    TestServer server{120};
    SampleRelease release;
    std::string settingsPath;
    std::string installFolder;
    std::string editorRecord;
    char* workingDirectory = nullptr;
    Run run;
};

TEST_F(WizardInstall, InstallsTheDefaultSetAndLaunchesTheEditor)
{
    StdoutCapture output;
    ASSERT_TRUE(RunToFinish(Scenario()));
    const std::string out = output.Finish();

    EXPECT_EQ(run.pages, (std::vector<int>{kLicense, kComponents, kLocations, kDownloading, kInstalling, kCompletion}));
    EXPECT_EQ(run.dialogs, 0u);
    EXPECT_EQ(FilesBelow(installFolder), Union({kEditorFiles, kLinuxSupportFiles, kDocumentationFiles}));
    EXPECT_EQ(EditorStartedIn(), installFolder + "/Editor");
    EXPECT_EQ(out.find("Skipping package"), std::string::npos) << out;
    EXPECT_EQ(CompletionText(), "Completing Orvex Setup\n\n\nOrvex has finished installing.\n\nIt was installed in " +
                                    installFolder + ".\n\nClick Finish to close Setup.\n");
}

TEST_F(WizardInstall, CancelDownloadGoesBackOnePageWithoutADialog)
{
    const std::string editor = PackageUrlPath("Orvex");
    ScriptedReply slow = PackageReply("Orvex");
    slow.bytesPerSecond = 512;
    server.Add(editor, slow);
    gint64 firstRequestSeen = 0;
    bool cancelled = false;
    Scenario scenario;
    scenario.whileDownloading = [&] {
        if (cancelled || server.RequestCount(editor) == 0)
            return;
        if (firstRequestSeen == 0)
            firstRequestSeen = g_get_monotonic_time();
        if (g_get_monotonic_time() - firstRequestSeen < 300000)
            return;
        // From now on the package is served at full speed.
        server.Add(editor, PackageReply("Orvex"));
        cancelled = true;
        Click("cancelDownloadButton");
        EXPECT_EQ(StateManager::state, kLocations);
    };

    StdoutCapture output;
    ASSERT_TRUE(RunToFinish(scenario));
    const std::string out = output.Finish();

    EXPECT_TRUE(cancelled);
    EXPECT_EQ(run.dialogs, 0u);
    EXPECT_EQ(run.pages, (std::vector<int>{kLicense, kComponents, kLocations, kDownloading, kLocations, kDownloading,
                                           kInstalling, kCompletion}));
    EXPECT_NE(out.find("Download of '" + server.Url(editor) + "' cancelled by user\n"), std::string::npos) << out;
    EXPECT_EQ(server.RequestCount(editor), 2u);
    EXPECT_EQ(FilesBelow(installFolder), Union({kEditorFiles, kLinuxSupportFiles, kDocumentationFiles}));
    EXPECT_EQ(EditorStartedIn(), installFolder + "/Editor");
}

TEST_F(WizardInstall, RetryFetchesTheSamePackageAgain)
{
    const std::string editor = PackageUrlPath("Orvex");
    server.Add(editor, FailingReply("HTTP/1.1 500 Internal Server Error"));
    Scenario scenario;
    scenario.answerDialog = [&](size_t) {
        server.Add(editor, PackageReply("Orvex"));
        return kRetry;
    };

    StdoutCapture output;
    ASSERT_TRUE(RunToFinish(scenario));
    const std::string out = output.Finish();

    EXPECT_EQ(run.dialogs, 1u);
    EXPECT_EQ(server.RequestCount(editor), 2u);
    EXPECT_NE(out.find("Error 500 getting '" + server.Url(editor) + "'\n"), std::string::npos) << out;
    EXPECT_EQ(FilesBelow(installFolder), Union({kEditorFiles, kLinuxSupportFiles, kDocumentationFiles}));
    EXPECT_EQ(EditorStartedIn(), installFolder + "/Editor");
}

TEST_F(WizardInstall, SkipLeavesThePackageOutAndTheLastPageSaysSo)
{
    const std::string linuxSupport = PackageUrlPath("LinuxSupport");
    server.Add(linuxSupport, FailingReply("HTTP/1.1 404 Not Found"));
    Scenario scenario;
    scenario.answerDialog = [](size_t) { return kSkip; };

    StdoutCapture output;
    ASSERT_TRUE(RunToFinish(scenario));
    const std::string out = output.Finish();

    EXPECT_EQ(run.dialogs, 1u);
    EXPECT_EQ(server.RequestCount(linuxSupport), 1u);
    EXPECT_NE(out.find("Skipping package Linux Build Support\n"), std::string::npos) << out;
    EXPECT_EQ(FilesBelow(installFolder), Union({kEditorFiles, kDocumentationFiles}));
    EXPECT_EQ(EditorStartedIn(), installFolder + "/Editor");
    EXPECT_EQ(CompletionText(), "Completing Orvex Setup\n\n\nOrvex was installed in " + installFolder +
                                    ", but not completely. These components were skipped after a failure:\n"
                                    "    • Linux Build Support (download failed)\n\nClick Finish to close Setup.\n");
}

} // namespace
