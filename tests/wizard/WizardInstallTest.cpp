// Whole wizard installations in-process: the real window, a sample release on
// loopback, and the buttons a person presses from the first page to Finish,
// with a stand-in editor that records being started.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "OrvexConfig.h"
#include "SampleRelease.h"
#include "TestServer.h"
#include "catalogue/ComponentManager.h"
#include "download/ComponentDownloader.h"
#include "download/DownloadManager.h"
#include "install/InstallLock.h"
#include "install/Installation.h"
#include "install/Receipt.h"
#include "support/EventPump.h"
#include "support/Folders.h"
#include "support/GtkSupport.h"
#include "support/OptionFixtures.h"
#include "support/ServedRelease.h"
#include "support/StdoutCapture.h"
#include "support/TestSupport.h"
#include "support/WizardWindow.h"
#include "wizard/ComponentPage.h"
#include "wizard/StateManager.h"
#include "wizard/WizardOutput.h"

using namespace testing_support;

namespace {

enum Page { kIntroduction, kLicense, kComponents, kLocations, kDownloading, kInstalling, kCompletion };

ScriptedReply FailingReply(const char* statusLine)
{
    return Reply("not this time", statusLine);
}

// What an installation leaves in the folder beside the components' files.
const std::set<std::string> kRunFiles = {Receipt::kFileName, InstallLock::kFileName};

const char* const kStopLabel = "_Stop Installing";
const char* const kQuitLabel = "_Quit Setup";
const char* const kRetryLabel = "_Retry";
const char* const kSkipLabel = "S_kip this component";
const char* const kContinueLabel = "_Continue";

// What a scenario does beyond pressing Forward on every page.
struct Scenario {
    // Called on every tick while the downloading page is shown.
    std::function<void()> whileDownloading;
    // Called once each time a page is shown, before anything is pressed on it.
    std::function<void(int page)> whenShown;
    // The label of the button to press in a dialog, as the dialog reads; Stop
    // when there is no answer.
    std::function<std::string(const DialogView&)> answer;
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
        UseOption(&RunOptions::inifile, const_cast<gchar*>(settingsPath.c_str()));
        UseWizardMode();

        installFolder = SystemInstallParent() + "/Orvex-" + OrvexConfig::OrvexVersion;
        RunProgram({"rm", "-rf", installFolder, HomeFolder() + "/.local/share/Trash"}, ProgramRun());
        editorRecord = MakeTempFolder("editor") + "/started";
        setenv("ORVEX_SAMPLE_EDITOR_RECORD", editorRecord.c_str(), 1);
        workingDirectory = g_get_current_dir();
    }
    void TearDown() override
    {
        DownloadManager::Reset(); // the default limits for the next test
        Installation::Reset();    // Finish cancels what is left of the run
        UseOption(&RunOptions::inifile, nullptr);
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
    bool RunToFinish(const Scenario& scenario) { return RunToTheEnd(scenario) && run.finished; }

    // Runs the wizard until its main loop ends, by Finish or by a Cancel that
    // quits; false when that does not happen in time.
    bool RunToTheEnd(const Scenario& scenario)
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
        return !run.timedOut;
    }

    struct Run {
        const Scenario* scenario = nullptr;
        WizardInstall* test = nullptr;
        std::vector<int> pages;         // each page switched to, in order
        size_t pagesAnnounced = 0;      // of pages, those whenShown was called for
        std::vector<DialogView> dialogs; // each dialog as it read, in order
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
        const int page = StateManager::State();
        // What the scenario does may change the page, so the hands look again
        // on the next tick.
        if (run.pagesAnnounced < run.pages.size()) {
            run.pagesAnnounced = run.pages.size();
            if (run.scenario->whenShown) {
                run.scenario->whenShown(page);
                return G_SOURCE_CONTINUE;
            }
        }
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
        for (GtkDialog* dialog : NewDialogsTitled(nullptr)) {
            run.dialogs.push_back(ReadDialog(dialog));
            const std::string label = run.scenario->answer ? run.scenario->answer(run.dialogs.back()) : kStopLabel;
            EXPECT_TRUE(PressDialogButton(dialog, label)) << label;
            answered = true;
        }
        return answered;
    }

    // Clears the tick of a group's row, as a click on an unruled row does.
    void Untick(const char* group)
    {
        GtkTreeModel* model = GTK_TREE_MODEL(gtk_builder_get_object(window.Builder(), "componentListStore"));
        GtkTreeIter row;
        for (bool more = gtk_tree_model_get_iter_first(model, &row); more; more = gtk_tree_model_iter_next(model, &row)) {
            char* name = GetGroupForRow(model, &row);
            if (name && strcmp(name, group) == 0)
                gtk_list_store_set(GTK_LIST_STORE(model), &row, 0, FALSE, -1);
            g_free(name);
        }
    }

    // The window's close button, as the window manager reports it.
    void CloseTheWindow()
    {
        GdkEvent* event = gdk_event_new(GDK_DELETE);
        event->any.window = GDK_WINDOW(g_object_ref(gtk_widget_get_window(Widget("mainWindow"))));
        gtk_main_do_event(event);
        gdk_event_free(event);
    }

    // Replaces a package of the release with its first half, and the digest and
    // size the component list gives for it with the half's, so that it downloads
    // and verifies but cannot be unpacked.
    void TruncatePackage(const std::string& group)
    {
        const std::string path = release.folder + PackageUrlPath(group);
        const std::string whole = ReadFile(path);
        const std::string half = whole.substr(0, whole.size() / 2);
        WriteFile(path, half);
        GKeyFile* list = g_key_file_new();
        ASSERT_TRUE(g_key_file_load_from_file(list, release.componentListPath.c_str(), G_KEY_FILE_NONE, nullptr));
        g_key_file_set_string(list, group.c_str(), "md5", Md5Of(half).c_str());
        g_key_file_remove_key(list, group.c_str(), "sha256", nullptr);
        g_key_file_set_uint64(list, group.c_str(), "size", half.size());
        EXPECT_TRUE(g_key_file_save_to_file(list, release.componentListPath.c_str(), nullptr));
        g_key_file_free(list);
    }

    // The last page's text as it reads, without its markup.
    std::string CompletionText() { return gtk_label_get_text(GTK_LABEL(Widget("introductionLabel1"))); }

    // The stand-in editor writes its working directory when it starts.
    std::string EditorStartedIn()
    {
        // The script prints its directory first and ends it with a newline, so waiting for one
        // avoids reading half a path. If the editor never starts, the wait ends after ten seconds
        // and the result is empty.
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
    EXPECT_TRUE(run.dialogs.empty());
    EXPECT_EQ(FilesBelow(installFolder), Union({kEditorFiles, kLinuxSupportFiles, kDocumentationFiles, kRunFiles}));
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
        EXPECT_EQ(StateManager::State(), kLocations);
    };

    StdoutCapture output;
    ASSERT_TRUE(RunToFinish(scenario));
    const std::string out = output.Finish();

    EXPECT_TRUE(cancelled);
    EXPECT_TRUE(run.dialogs.empty());
    EXPECT_EQ(run.pages, (std::vector<int>{kLicense, kComponents, kLocations, kDownloading, kLocations, kDownloading,
                                           kInstalling, kCompletion}));
    EXPECT_NE(out.find("Download of '" + server.Url(editor) + "' cancelled by user\n"), std::string::npos) << out;
    EXPECT_EQ(server.RequestCount(editor), 2u);
    EXPECT_EQ(FilesBelow(installFolder), Union({kEditorFiles, kLinuxSupportFiles, kDocumentationFiles, kRunFiles}));
    EXPECT_EQ(EditorStartedIn(), installFolder + "/Editor");
}

TEST_F(WizardInstall, RetryFetchesTheSamePackageAgain)
{
    const std::string editor = PackageUrlPath("Orvex");
    // Not a status the engine retries by itself, so the dialog comes at once.
    server.Add(editor, FailingReply("HTTP/1.1 404 Not Found"));
    Scenario scenario;
    scenario.answer = [&](const DialogView&) {
        server.Add(editor, PackageReply("Orvex"));
        return kRetryLabel;
    };

    StdoutCapture output;
    ASSERT_TRUE(RunToFinish(scenario));
    const std::string out = output.Finish();

    EXPECT_EQ(run.dialogs.size(), 1u);
    EXPECT_EQ(server.RequestCount(editor), 2u);
    EXPECT_NE(out.find("Error 404 getting '" + server.Url(editor) + "'\n"), std::string::npos) << out;
    EXPECT_EQ(FilesBelow(installFolder), Union({kEditorFiles, kLinuxSupportFiles, kDocumentationFiles, kRunFiles}));
    EXPECT_EQ(EditorStartedIn(), installFolder + "/Editor");
}

TEST_F(WizardInstall, SkipLeavesThePackageOutAndTheLastPageSaysSo)
{
    const std::string linuxSupport = PackageUrlPath("LinuxSupport");
    server.Add(linuxSupport, FailingReply("HTTP/1.1 404 Not Found"));
    Scenario scenario;
    scenario.answer = [](const DialogView&) { return kSkipLabel; };

    StdoutCapture output;
    ASSERT_TRUE(RunToFinish(scenario));
    const std::string out = output.Finish();

    EXPECT_EQ(run.dialogs.size(), 1u);
    EXPECT_EQ(server.RequestCount(linuxSupport), 1u);
    EXPECT_NE(out.find("Skipping package Linux Build Support\n"), std::string::npos) << out;
    EXPECT_EQ(FilesBelow(installFolder), Union({kEditorFiles, kDocumentationFiles, kRunFiles}));
    EXPECT_EQ(EditorStartedIn(), installFolder + "/Editor");
    EXPECT_EQ(CompletionText(), "Completing Orvex Setup\n\n\nOrvex was installed in " + installFolder +
                                    ", but not completely. These components were skipped after a failure:\n"
                                    "    • Linux Build Support (download failed)\n\nClick Finish to close Setup.\n");
}

// Packages unpack while later ones download: by the time a later package's
// failure is asked about, the ones before it are in place. A digest failure
// answered with Retry fetches and unpacks that package again; Skip leaves a
// package out while the rest go on; no staging folder stays behind.
TEST_F(WizardInstall, StreamsThePackagesThroughRetryAndSkip)
{
    const std::string linuxSupport = PackageUrlPath("LinuxSupport");
    const std::string documentation = PackageUrlPath("Documentation");
    const std::string package = ReadFile(release.folder + linuxSupport);
    server.Add(linuxSupport, Reply(std::string(package.size(), 'x')));
    server.Add(documentation, FailingReply("HTTP/1.1 404 Not Found"));
    std::vector<bool> editorInPlaceWhenAsked;
    Scenario scenario;
    scenario.answer = [&](const DialogView& dialog) {
        editorInPlaceWhenAsked.push_back(PathExists(installFolder + "/Editor/Orvex"));
        if (dialog.primary != "Linux Build Support could not be downloaded.")
            return kSkipLabel;
        server.Add(linuxSupport, PackageReply("LinuxSupport"));
        return kRetryLabel;
    };

    StdoutCapture output;
    ASSERT_TRUE(RunToFinish(scenario));
    const std::string out = output.Finish();

    ASSERT_EQ(run.dialogs.size(), 2u) << out;
    EXPECT_EQ(run.dialogs[0].primary, "Linux Build Support could not be downloaded.");
    EXPECT_EQ(run.dialogs[1].primary, "Documentation could not be downloaded.");
    EXPECT_EQ(editorInPlaceWhenAsked, (std::vector<bool>{true, true}));
    EXPECT_EQ(server.RequestCount(linuxSupport), 2u);
    EXPECT_EQ(server.RequestCount(documentation), 1u);
    EXPECT_EQ(FilesBelow(installFolder), Union({kEditorFiles, kLinuxSupportFiles, kRunFiles}));
    EXPECT_EQ(CompletionText(), "Completing Orvex Setup\n\n\nOrvex was installed in " + installFolder +
                                    ", but not completely. These components were skipped after a failure:\n"
                                    "    • Documentation (download failed)\n\nClick Finish to close Setup.\n");
    const std::string receipt = ReadFile(installFolder + "/" + Receipt::kFileName);
    EXPECT_NE(receipt.find("Editor/Data/PlaybackEngines/LinuxSupport/LinuxPlayer"), std::string::npos) << receipt;
    EXPECT_EQ(receipt.find("Documentation/index.html"), std::string::npos) << receipt;
}

// A component the folder's receipt shows installed and unchanged downloads
// nothing and is listed on the last page; the receipt keeps its entry.
TEST_F(WizardInstall, AlreadyInstalledComponentIsLeftOutAndListed)
{
    ProgramRun console;
    console.arguments = {"-u", "--accept-license", "--inifile", settingsPath, "--install-location", installFolder,
                         "--components", "Documentation"};
    const ProgramResult installed = RunOrvexSetup(console);
    ASSERT_EQ(installed.exitStatus, 0) << installed.out << installed.err;
    const std::string documentation = PackageUrlPath("Documentation");
    ASSERT_EQ(server.RequestCount(documentation), 1u);

    StdoutCapture output;
    ASSERT_TRUE(RunToFinish(Scenario()));
    const std::string out = output.Finish();

    EXPECT_TRUE(run.dialogs.empty());
    EXPECT_EQ(server.RequestCount(documentation), 1u) << out;
    EXPECT_EQ(server.RequestCount(PackageUrlPath("Orvex")), 1u);
    EXPECT_NE(out.find("Documentation is already installed\n"), std::string::npos) << out;
    EXPECT_EQ(FilesBelow(installFolder), Union({kEditorFiles, kLinuxSupportFiles, kDocumentationFiles, kRunFiles}));
    EXPECT_EQ(CompletionText(), "Completing Orvex Setup\n\n\nOrvex has finished installing.\n\nIt was installed in " +
                                    installFolder + ".\n\nThese components were already installed:\n"
                                    "    • Documentation\n\nClick Finish to close Setup.\n");
    const std::string receipt = ReadFile(installFolder + "/" + Receipt::kFileName);
    for (const char* file : {"Editor/Orvex", "Documentation/index.html"})
        EXPECT_NE(receipt.find(file), std::string::npos) << file << "\n" << receipt;
}

// When the folder has every chosen component already, nothing is downloaded:
// the download page leads straight to the last page, which lists them all.
TEST_F(WizardInstall, EverythingAlreadyInstalledGoesStraightToTheLastPage)
{
    ProgramRun console;
    console.arguments = {"-u", "--accept-license", "--inifile", settingsPath, "--install-location", installFolder};
    const ProgramResult installed = RunOrvexSetup(console);
    ASSERT_EQ(installed.exitStatus, 0) << installed.out << installed.err;
    const std::string receipt = ReadFile(installFolder + "/" + Receipt::kFileName);

    StdoutCapture output;
    ASSERT_TRUE(RunToFinish(Scenario()));
    const std::string out = output.Finish();

    EXPECT_TRUE(run.dialogs.empty());
    EXPECT_EQ(run.pages, (std::vector<int>{kLicense, kComponents, kLocations, kDownloading, kCompletion}));
    for (const char* group : {"Orvex", "LinuxSupport", "Documentation"})
        EXPECT_EQ(server.RequestCount(PackageUrlPath(group)), 1u) << group;
    EXPECT_EQ(CompletionText(), "Completing Orvex Setup\n\n\nOrvex has finished installing.\n\nIt was installed in " +
                                    installFolder + ".\n\nThese components were already installed:\n"
                                    "    • Orvex Editor\n    • Linux Build Support\n    • Documentation\n\n"
                                    "Click Finish to close Setup.\n");
    EXPECT_EQ(ReadFile(installFolder + "/" + Receipt::kFileName), receipt);
    EXPECT_EQ(EditorStartedIn(), installFolder + "/Editor");
}

// A second installation into the same folder waits for the first to let its
// lock go, saying so in the status line, while the window goes on answering;
// then it installs.
struct LockWatch {
    int lock = -1;
    std::string waiting;  // the status line while the run waits
    int timesSeen = 0;    // main loop turns that found the run waiting
    std::function<bool()> downloading; // whether a package was asked for
    bool downloadedEarly = false;
    GtkWidget* status = nullptr;
    GtkWidget* forward = nullptr;
    bool forwardSensitive = false;
};

gboolean WatchTheLock(gpointer data)
{
    LockWatch& watch = *static_cast<LockWatch*>(data);
    const char* status = gtk_progress_bar_get_text(GTK_PROGRESS_BAR(watch.status));
    if (watch.lock == -1 || !status || watch.waiting != status)
        return G_SOURCE_CONTINUE;
    watch.forwardSensitive = watch.forwardSensitive || gtk_widget_get_sensitive(watch.forward);
    watch.downloadedEarly = watch.downloadedEarly || watch.downloading();
    if (++watch.timesSeen == 5) {
        close(watch.lock);
        watch.lock = -1;
    }
    return G_SOURCE_CONTINUE;
}

TEST_F(WizardInstall, SecondRunWaitsForTheLockWithTheWindowAnswering)
{
    ASSERT_EQ(g_mkdir_with_parents(installFolder.c_str(), 0755), 0);
    LockWatch watch;
    watch.lock = open((installFolder + "/" + InstallLock::kFileName).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    ASSERT_NE(watch.lock, -1);
    ASSERT_EQ(flock(watch.lock, LOCK_EX), 0);
    watch.waiting = "Waiting for another installation into '" + installFolder + "' to end";
    watch.status = Widget("currentDownloadProgressBar");
    watch.forward = Widget("forwardButton");
    // The wait runs inside the press of Forward, where the hands' tick cannot
    // run again; a watcher of its own sees it and lets the lock go.
    const guint watcher = g_timeout_add(40, WatchTheLock, &watch);
    const std::string editor = PackageUrlPath("Orvex");
    watch.downloading = [&] { return server.RequestCount(editor) != 0; };

    StdoutCapture output;
    const bool finished = RunToFinish(Scenario());
    g_source_remove(watcher);
    if (watch.lock != -1)
        close(watch.lock);
    const std::string out = output.Finish();
    ASSERT_TRUE(finished) << out;

    EXPECT_EQ(watch.timesSeen, 5) << "the status line never said the run waits";
    EXPECT_FALSE(watch.downloadedEarly) << "downloaded before the lock was had";
    EXPECT_FALSE(watch.forwardSensitive);
    EXPECT_TRUE(run.dialogs.empty());
    EXPECT_EQ(FilesBelow(installFolder), Union({kEditorFiles, kLinuxSupportFiles, kDocumentationFiles, kRunFiles}));
}

enum class Fault { WrongDigest, ServerGoneMidTransfer, TruncatedPackage };

struct FailureCase {
    const char* name;
    Fault fault;
    const char* group;
    const char* dialogTitle;
    const char* primary;
    const char* listed;
    std::vector<std::string> buttons;
    const char* sentence;      // the cause in words, first in the secondary text
    const char* defaultButton; // empty: none
};

const FailureCase kFailureCases[] = {
    {"WrongDigest", Fault::WrongDigest, "LinuxSupport", "Download failed",
     "Linux Build Support could not be downloaded.", "    • Linux Build Support (download failed)\n",
     {kStopLabel, kRetryLabel, kSkipLabel}, "The file from the server is not the one the list names (checksum mismatch).",
     ""},
    {"ServerGoneMidTransfer", Fault::ServerGoneMidTransfer, "Documentation", "Download failed",
     "Documentation could not be downloaded.", "    • Documentation (download failed)\n",
     {kStopLabel, kRetryLabel, kSkipLabel}, "The server closed the connection.", kRetryLabel},
    {"TruncatedPackage", Fault::TruncatedPackage, "Documentation", "Installation failed",
     "Documentation could not be installed.", "    • Documentation (installation failed)\n",
     {kStopLabel, kSkipLabel}, "The package is damaged: it holds no payload.", ""},
};

void PrintTo(const FailureCase& entry, std::ostream* out)
{
    *out << entry.name;
}

class WizardFailure : public WizardInstall, public ::testing::WithParamInterface<FailureCase> {};

// Each failure the user can meet, answered with Skip: the dialog names the
// component and gives the cause in the words the console prints, and the last
// page lists what was left out instead of "finished installing".
TEST_P(WizardFailure, DialogSaysWhatFailedAndWhyAndTheLastPageListsIt)
{
    const FailureCase& c = GetParam();
    const std::string path = PackageUrlPath(c.group);
    const std::string package = ReadFile(release.folder + path);
    switch (c.fault) {
    case Fault::WrongDigest:
        server.Add(path, Reply(std::string(package.size(), 'x')));
        break;
    case Fault::ServerGoneMidTransfer: {
        ScriptedReply gone = PackageReply(c.group);
        gone.closeAfterBodyBytes = static_cast<long long>(package.size() / 2);
        server.Add(path, gone);
        // The engine's own retries would meet the same cut, 15 s later.
        TransferLimits limits = DownloadManager::Limits();
        limits.retries = 0;
        DownloadManager::SetLimits(limits);
        break;
    }
    case Fault::TruncatedPackage:
        TruncatePackage(c.group);
        break;
    }
    Scenario scenario;
    scenario.answer = [](const DialogView&) { return kSkipLabel; };

    StdoutCapture output;
    ASSERT_TRUE(RunToFinish(scenario));
    const std::string out = output.Finish();

    ASSERT_EQ(run.dialogs.size(), 1u) << out;
    const DialogView& dialog = run.dialogs[0];
    EXPECT_EQ(dialog.title, c.dialogTitle);
    EXPECT_EQ(dialog.primary, c.primary);
    EXPECT_EQ(dialog.buttons, c.buttons);
    EXPECT_TRUE(g_str_has_prefix(dialog.secondary.c_str(), (std::string(c.sentence) + "\n\n").c_str()))
        << dialog.secondary;
    EXPECT_EQ(dialog.defaultButton, c.defaultButton);
    EXPECT_FALSE(dialog.details.empty());
    EXPECT_NE(out.find(dialog.details + "\n"), std::string::npos)
        << "the details are not the console's lines: " << dialog.details << "\n" << out;
    const std::string completion = CompletionText();
    EXPECT_NE(completion.find("Orvex was installed in " + installFolder + ", but not completely."), std::string::npos)
        << completion;
    EXPECT_NE(completion.find(c.listed), std::string::npos) << completion;
    EXPECT_EQ(completion.find("finished installing"), std::string::npos) << completion;
    EXPECT_EQ(FilesBelow(installFolder).count("Editor/Orvex"), 1u);
}

INSTANTIATE_TEST_SUITE_P(Faults, WizardFailure, ::testing::ValuesIn(kFailureCases),
                         [](const ::testing::TestParamInfo<FailureCase>& info) { return std::string(info.param.name); });

// Stop in the installation's dialog leaves the user on the locations page, from
// which Back, Forward and Cancel all work: Back to leave the broken component
// out, and Forward from there installs the rest.
TEST_F(WizardInstall, StopAfterAFailedPackageLeavesTheUserWhereTheyCanGoOn)
{
    TruncatePackage("Documentation");
    int visitsAfterStop = 0;
    Scenario scenario;
    scenario.whenShown = [&](int page) {
        if (run.dialogs.empty())
            return;
        ++visitsAfterStop;
        if (page == kLocations && visitsAfterStop == 1) {
            for (const char* button : {"backButton", "forwardButton", "cancelButton"})
                EXPECT_TRUE(Sensitive(button)) << button;
            Click("backButton");
        } else if (page == kComponents) {
            Untick("Documentation");
        }
    };
    scenario.answer = [](const DialogView&) { return kStopLabel; };

    StdoutCapture output;
    ASSERT_TRUE(RunToFinish(scenario));
    const std::string out = output.Finish();

    ASSERT_EQ(run.dialogs.size(), 1u) << out;
    EXPECT_EQ(run.dialogs[0].title, "Installation failed");
    EXPECT_EQ(run.pages, (std::vector<int>{kLicense, kComponents, kLocations, kDownloading, kInstalling, kLocations,
                                           kComponents, kLocations, kDownloading, kInstalling, kCompletion}));
    EXPECT_NE(CompletionText().find("Orvex has finished installing."), std::string::npos) << CompletionText();
    EXPECT_EQ(FilesBelow(installFolder), Union({kEditorFiles, kLinuxSupportFiles, kRunFiles}));
}

// A default install folder that is another user's link is refused when the
// download would start: the refusal is the dialog's text, the user is back on
// the locations page, and nothing is written where the link points.
TEST_F(WizardInstall, InstallFolderThroughAnotherUsersLinkIsRefused)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "a link of another user needs root to be made";
    const std::string target = MakeTempFolder("link-target");
    ASSERT_EQ(symlink(target.c_str(), installFolder.c_str()), 0);
    ASSERT_EQ(lchown(installFolder.c_str(), 65534, 65534), 0);
    Scenario scenario;
    scenario.whenShown = [&](int page) {
        if (page == kLocations && !run.dialogs.empty())
            Click("cancelButton");
    };
    scenario.answer = [](const DialogView& dialog) { return dialog.buttons.empty() ? "" : dialog.buttons[0]; };

    // The dialog opens inside the press of Forward, where the hands' tick
    // cannot run again; a reader of its own answers it.
    const guint reader = g_timeout_add(
        40, [](gpointer data) -> gboolean {
            AnswerDialog(*static_cast<Run*>(data));
            return G_SOURCE_CONTINUE;
        },
        &run);
    StdoutCapture output;
    const bool ended = RunToTheEnd(scenario);
    g_source_remove(reader);
    const std::string out = output.Finish();
    ASSERT_TRUE(ended) << out;

    const std::string refusal = "Error: Install location '" + installFolder + "' leads through '" + installFolder +
                                "', a symbolic link of another user, aborting";
    ASSERT_EQ(run.dialogs.size(), 1u) << out;
    EXPECT_EQ(run.dialogs[0].primary, refusal);
    EXPECT_EQ(run.dialogs[0].secondary, "");
    EXPECT_NE(out.find(refusal + "\n"), std::string::npos) << out;
    EXPECT_EQ(run.pages, (std::vector<int>{kLicense, kComponents, kLocations, kDownloading, kLocations}));
    EXPECT_EQ(server.RequestCount(PackageUrlPath("Orvex")), 0u);
    EXPECT_TRUE(ListFolder(target).empty()) << "something was written through the link";
    unlink(installFolder.c_str());
}

struct CancelCase {
    const char* name;
    bool closeTheWindow; // the window's close button instead of Cancel
    const char* answer;
    bool installs;
};

const CancelCase kCancelCases[] = {
    {"CancelThenContinue", false, kContinueLabel, true},
    {"CancelThenQuit", false, kQuitLabel, false},
    {"WindowClosedThenQuit", true, kQuitLabel, false},
};

void PrintTo(const CancelCase& entry, std::ostream* out)
{
    *out << entry.name;
}

class WizardCancel : public WizardInstall, public ::testing::WithParamInterface<CancelCase> {};

// Once downloads have begun, Cancel and the window's close button ask before
// they throw the work away; Continue goes on as if nothing was pressed, and
// Stop removes the packages and trashes the install folder made for them.
TEST_P(WizardCancel, AsksOnceDownloadsHaveBegun)
{
    const CancelCase& c = GetParam();
    const std::string editor = PackageUrlPath("Orvex");
    ScriptedReply slow = PackageReply("Orvex");
    slow.bytesPerSecond = 2048;
    server.Add(editor, slow);
    std::string packageFolder;
    bool asked = false;
    Scenario scenario;
    scenario.whileDownloading = [&] {
        if (asked || server.RequestCount(editor) == 0)
            return;
        asked = true;
        packageFolder = ComponentDownloader::TemporaryFolder() ? ComponentDownloader::TemporaryFolder() : "";
        EXPECT_TRUE(PathExists(installFolder)) << "the download did not make the install folder";
        server.Add(editor, PackageReply("Orvex"));
        if (c.closeTheWindow)
            CloseTheWindow();
        else
            Click("cancelButton");
    };
    scenario.answer = [&](const DialogView&) { return c.answer; };

    StdoutCapture output;
    ASSERT_TRUE(RunToTheEnd(scenario));
    const std::string out = output.Finish();

    ASSERT_TRUE(asked);
    ASSERT_EQ(run.dialogs.size(), 1u) << out;
    const DialogView& question = run.dialogs[0];
    EXPECT_EQ(question.primary, "Stop the installation?");
    EXPECT_EQ(question.secondary,
              "Quit Setup closes Setup now: the downloaded packages are removed and the install folder made for it is "
              "moved to the trash.\n\nContinue goes on with the installation as if Cancel had not been pressed.");
    EXPECT_EQ(question.buttons, (std::vector<std::string>{kQuitLabel, kContinueLabel}));
    EXPECT_EQ(run.finished, c.installs);
    EXPECT_EQ(PathExists(installFolder), c.installs);
    EXPECT_EQ(PathExists(TrashFilesFolder() + "/Orvex-" + OrvexConfig::OrvexVersion), !c.installs);
    if (c.installs) {
        EXPECT_EQ(FilesBelow(installFolder),
                  Union({kEditorFiles, kLinuxSupportFiles, kDocumentationFiles, kRunFiles}));
    } else {
        EXPECT_FALSE(packageFolder.empty() || PathExists(packageFolder)) << packageFolder;
    }
}

INSTANTIATE_TEST_SUITE_P(WorkBegun, WizardCancel, ::testing::ValuesIn(kCancelCases),
                         [](const ::testing::TestParamInfo<CancelCase>& info) { return std::string(info.param.name); });

} // namespace
