// The downloading page over the real queue and the loopback server: the
// local-list rule, failures that never reach the network, progress texts, the
// file bar and the retry status, the causes of failures, Cancel (during a
// transfer and during a retry's wait), and a cancelled transfer that ends
// after the next pass was asked for.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <iterator>
#include <set>
#include <string>
#include <vector>

#include "TestServer.h"
#include "app/Lifecycle.h"
#include "catalogue/ComponentManager.h"
#include "common/MainLoop.h"
#include "common/RunOutput.h"
#include "download/ComponentDownloader.h"
#include "download/DownloadManager.h"
#include "install/Locations.h"
#include "support/EventPump.h"
#include "support/Folders.h"
#include "support/GtkSupport.h"
#include "support/OptionFixtures.h"
#include "support/QueueFixtures.h"
#include "support/ServedRelease.h"
#include "support/StdoutCapture.h"
#include "support/TestSupport.h"
#include "support/WizardWindow.h"
#include "wizard/Builder.h"
#include "wizard/DownloadPage.h"
#include "wizard/StateManager.h"
#include "wizard/WizardOutput.h"

using namespace testing_support;

namespace {

// Runs the download queue behind the wizard's downloading page against a local server and checks
// both what the user would see and what is left on disk. A test fills the install list, starts a
// pass and turns the main loop until a page number, a bar's text or a request count shows the
// state it waits for; meanwhile a timer answers any failure dialogs. Captured console lines are
// compared with the dialogs and the component records. The tests share one window, so page and
// bars are set again where a test depends on them.
const int kDownloadingPage = 4;

// The real window definition; its handlers are left unconnected so that page
// changes run no page set-up and the queue's own effects stay visible.
class WizardQueueTest : public QueueTest {
protected:
    // gtest calls TearDown even after a skip here, so ready is set last and tells TearDown whether
    // the base fixture was set up and has to be undone.
    void SetUp() override
    {
        if (!InitGtkForTests())
            GTEST_SKIP() << "no display";
        // The static opens the window in the first test that gets this far and hands the same one
        // to later tests, so widget state such as a bar's fraction carries over between them.
        static GtkBuilder* builder = OpenWizard(WizardHandlers::Unconnected);
        SetBuilder(builder);
        UseWizardMode();
        StateManager::ResumeAt(kDownloadingPage);
        QueueTest::SetUp();
        ready = true;
    }
    void TearDown() override
    {
        if (ready)
            QueueTest::TearDown();
    }
    bool ready = false;
    std::string OverallText()
    {
        // GTK returns null while no text is set, and a std::string must not be built from a null
        // pointer.
        const char* text = gtk_progress_bar_get_text(GTK_PROGRESS_BAR(GetObject("overallDownloadProgressBar")));
        return text ? text : "";
    }
};

// The response id of the dialog's Skip button; the first test checks the ids 0, 1 and 2 against
// the button labels.
const int kSkip = 2;

// Answers each "Download failed" dialog, in turn, with the next response.
class DialogAnswers {
public:
    // The timer keeps a raw pointer to this object, so the object must stay where it is until its
    // destructor removes the timer. The members are initialized before the body starts the timer,
    // so Look finds them ready.
    explicit DialogAnswers(std::vector<int> responses, std::function<void(GtkDialog*)> inspect = {})
        : responses(std::move(responses)), inspect(std::move(inspect))
    {
        source = g_timeout_add(20, &DialogAnswers::Look, this);
    }
    // Look keeps its source alive by returning G_SOURCE_CONTINUE, so the id is still valid here,
    // even if no dialog came up.
    ~DialogAnswers() { g_source_remove(source); }
    // Counts answered dialogs and also indexes the next response. Tests compare it with the number
    // of failures they expect.
    size_t shown = 0;

private:
    // Polls for dialogs because the pass under test opens them itself while the test is inside a
    // pumping call. A static function is needed since GLib takes a plain function pointer; the
    // object arrives through data.
    static gboolean Look(gpointer data)
    {
        auto* self = static_cast<DialogAnswers*>(data);
        for (GtkDialog* dialog : NewDialogsTitled("Download failed")) {
            // Inspection comes before the response, which may close the dialog and take its
            // widgets away.
            if (self->inspect)
                self->inspect(dialog);
            // Dialogs beyond the given list are skipped so that an unexpected one cannot hold up
            // the pass; it still raises shown, and the test's count check then fails.
            const int response = self->shown < self->responses.size() ? self->responses[self->shown] : kSkip;
            ++self->shown;
            gtk_dialog_response(dialog, response);
        }
        return G_SOURCE_CONTINUE;
    }
    std::vector<int> responses;
    std::function<void(GtkDialog*)> inspect;
    guint source;
};

// Both ways for the first package to fail, absent or with other content, must print the same two
// lines, show one dialog and send no request. The answer decides the page: Skip leads on to page
// 5, closing the dialog leads back to page 3.
TEST_F(WizardQueueTest, LocalListFailsMissingOrMismatchingPackagesWithoutFetching)
{
    // Closing the dialog by the window manager stops the pass, the choice that
    // loses nothing. The second package is checked beside the first: skipping
    // the first, it is taken; stopping may come before its check ends.
    struct Case {
        const char* name;
        bool fileExists;
        int answer;
        int pageAfter;
    } cases[] = {{"missingPackageSkipped", false, kSkip, kDownloadingPage + 1},
                 {"packageWithOtherDigestAndTheDialogClosed", true, GTK_RESPONSE_DELETE_EVENT, kDownloadingPage - 1}};
    // Setting a list location puts the pass under the local-list rule: packages are looked for in
    // the download folder, and the request count of zero at the end holds the pass to that.
    UseOption(&RunOptions::componentListLoadLocation, const_cast<gchar*>("components.ini"));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string folder = MakeTempFolder(c.name);
        UseDownloadFolder(folder);
        if (c.fileExists)
            WriteFile(folder + "/first.pkg", "not what the list describes");
        // Six bytes whose digest matches the record added below, so this package passes its check
        // in both cases.
        WriteFile(folder + "/second.pkg", "second");
        ComponentManager::Component* first =
            AddComponent("First", server.Url("/first.pkg"), Md5Of("first").c_str(), 5);
        ComponentManager::Component* second =
            AddComponent("Second", server.Url("/second.pkg"), Md5Of("second").c_str(), 6);
        // The case before left the wizard on page 5 or 3, so the page is set again before each
        // pass.
        StateManager::ResumeAt(kDownloadingPage);

        DialogView seen;
        // The lambda fills seen by reference, so seen is declared first and outlives the timer
        // that calls it. A failed ASSERT leaves the lambda alone, not the test; the dialog is
        // still answered.
        DialogAnswers answers({c.answer}, [&](GtkDialog* dialog) {
            EXPECT_EQ(gtk_window_get_transient_for(GTK_WINDOW(dialog)), GTK_WINDOW(GetObject("mainWindow")));
            EXPECT_TRUE(gtk_window_get_modal(GTK_WINDOW(dialog)));
            const std::pair<int, const char*> buttons[] = {{0, "_Stop"}, {1, "_Retry"}, {2, "S_kip this component"}};
            for (const auto& button : buttons) {
                GtkWidget* widget = gtk_dialog_get_widget_for_response(dialog, button.first);
                ASSERT_NE(widget, nullptr);
                EXPECT_STREQ(gtk_button_get_label(GTK_BUTTON(widget)), button.second);
            }
            seen = ReadDialog(dialog);
        });
        StdoutCapture output;
        ComponentDownloader::DoDownloadComponents();
        // Waits for the page change, which marks the end of the pass under either answer, and
        // gives up after 20 seconds.
        EXPECT_TRUE(PumpUntil([&] { return StateManager::State() == c.pageAfter; }, 20));
        const std::string out = output.Finish();

        // Each package's lines in their order; the two packages' in either.
        const std::string firstPath = folder + "/first.pkg";
        const std::string firstLines = "Checksum failed for '" + firstPath + "', skipping\n" + "Error downloading '" +
                                       server.Url("/first.pkg") + "' to '" + firstPath + "'\n";
        const std::string secondLines = "Using existing '" + folder + "/second.pkg'\n" + "Finished downloading '" +
                                        server.Url("/second.pkg") + "' to '" + folder + "/second.pkg'\n";
        const bool stopped = c.answer != kSkip;
        EXPECT_TRUE(out == firstLines + secondLines || out == secondLines + firstLines ||
                    (stopped && out == firstLines))
            << out;
        EXPECT_EQ(answers.shown, 1u);
        EXPECT_EQ(seen.title, "Download failed");
        EXPECT_EQ(seen.primary, "First could not be downloaded.");
        EXPECT_FALSE(seen.secondary.empty());
        // The newline is part of the search, so the dialog's text has to run to the end of a
        // console line and cannot be a cut-off piece of one.
        EXPECT_NE(out.find(seen.secondary + "\n"), std::string::npos) << "the cause is not the console's message";
        EXPECT_FALSE(first->downloaded);
        // After a stop the second package's flag is not judged, because it depends on whether its
        // check ended first.
        if (!stopped) {
            EXPECT_TRUE(second->downloaded);
        }
        EXPECT_EQ(server.TotalRequests(), 0u);
        // A file that fails its check under this rule must stay in the user's folder with its
        // content unchanged.
        if (c.fileExists) {
            EXPECT_EQ(ReadFile(firstPath), "not what the list describes");
        }
        // Empties the install list so that the next case runs with its own two components; first
        // and second must not be used after this.
        ComponentManager::Cleanup();
    }
}

TEST_F(WizardQueueTest, UrlWithoutFileNameFailsThatComponentAndWritesNothing)
{
    const std::string folder = MakeTempFolder("names");
    UseDownloadFolder(folder);
    server.Add("/good.pkg", Reply("good"));
    server.Add("/signed.tar.xz", Reply("signed"));
    // Names the queue must refuse: an empty last segment, the dot folders, hidden names even with
    // a good suffix, a suffix other than .pkg or .tar.xz, and encoded slashes that would climb out
    // of the folder once decoded.
    const std::string badUrls[] = {server.Url("/"),
                                   server.Url("/."),
                                   server.Url("/.."),
                                   server.Url("/pkgs/"),
                                   server.Url("/pkgs/.bashrc"),
                                   server.Url("/pkgs/archive.zip"),
                                   server.Url("/pkgs/..%2F..%2Fescape.pkg"),
                                   server.Url("/pkgs/.hidden.tar.xz")};
    std::vector<ComponentManager::Component*> bad;
    for (const std::string& url : badUrls)
        bad.push_back(AddComponent("Bad", url, nullptr, 1));
    ComponentManager::Component* good = AddComponent("Good", server.Url("/good.pkg"), nullptr, 4);
    // A signed URL's query names no file: the package is saved under its path's name.
    ComponentManager::Component* signedUrl =
        AddComponent("Signed", server.Url("/signed.tar.xz?Expires=1700000000&Signature=a%2Fb"), nullptr, 6);

    // Round brackets build eight answers, each kSkip, one for each bad URL; braces would ask for a
    // list holding the two numbers instead.
    DialogAnswers answers(std::vector<int>(std::size(badUrls), kSkip));
    StdoutCapture output;
    RunPass();
    SettleTransfers();
    const std::string out = output.Finish();

    EXPECT_EQ(answers.shown, std::size(badUrls));
    for (size_t i = 0; i < bad.size(); ++i) {
        SCOPED_TRACE(badUrls[i]);
        EXPECT_NE(out.find("No package file name in download URL '" + badUrls[i] + "'\n"), std::string::npos);
        // With no file name to add, the failure line gives just the folder as the target.
        EXPECT_NE(out.find("Error downloading '" + badUrls[i] + "' to '" + folder + "'\n"), std::string::npos);
        EXPECT_FALSE(bad[i]->downloaded);
        EXPECT_EQ(bad[i]->path, nullptr);
    }
    EXPECT_TRUE(good->downloaded);
    EXPECT_TRUE(signedUrl->downloaded);
    EXPECT_STREQ(signedUrl->path, (folder + "/signed.tar.xz").c_str());
    // One request for each of the two good packages; a bad URL that reached the server would raise
    // the count.
    EXPECT_EQ(server.TotalRequests(), 2u);
    // The folder is read directly so that any leftover shows up, hidden and partial files
    // included. GLib leaves out the dot folders by itself.
    GDir* listing = g_dir_open(folder.c_str(), 0, nullptr);
    ASSERT_NE(listing, nullptr);
    std::vector<std::string> names;
    // The name belongs to the GDir and lasts only until the next read, so it is copied into a
    // string.
    while (const char* name = g_dir_read_name(listing))
        names.push_back(name);
    g_dir_close(listing);
    // The directory gives its entries in no fixed order; sorting makes the comparison exact.
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"good.pkg", "signed.tar.xz"}));
}

// The file bar names the first package in flight, and its retry says so there
// while the wizard waits for it, whatever the transfer beside it reports.
TEST_F(WizardQueueTest, FileBarNamesThePackageAndTheRetry)
{
    const std::string served = MakeTempFolder("served");
    WriteFile(served + "/first.pkg", std::string(30000, 'f'));
    WriteFile(served + "/second.pkg", std::string(30000, 's'));
    server.ServeDirectory(served);
    // The fault answers one request with 503; the retry then gets the file. Its Retry-After of 1
    // is where the "in 1 s" of the expected status comes from.
    Fault busy;
    busy.statusLine = "HTTP/1.1 503 Service Unavailable";
    busy.headers = {"Retry-After: 1"};
    server.AddFault("/first.pkg", busy);
    // Pacing stretches the transfers so that the 5 ms watcher can catch the short-lived texts.
    server.PaceServedContent(100000);
    ComponentManager::Component* first =
        AddComponent("First", server.Url("/first.pkg"), Md5Of(std::string(30000, 'f')).c_str(), 30000);
    AddComponent("Second", server.Url("/second.pkg"), Md5Of(std::string(30000, 's')).c_str(), 30000);

    // A set, because the watcher reads the same text many times and the checks ask only whether it
    // ever appeared.
    std::set<std::string> seen;
    const guint watch = g_timeout_add(
        5,
        [](gpointer data) -> gboolean {
            const char* text = gtk_progress_bar_get_text(GTK_PROGRESS_BAR(GetObject("currentDownloadProgressBar")));
            if (text)
                static_cast<std::set<std::string>*>(data)->insert(text);
            return G_SOURCE_CONTINUE;
        },
        &seen);
    StdoutCapture output;
    RunPass();
    // The timer writes into a local variable, so it is removed before the result is read and long
    // before the variable goes.
    g_source_remove(watch);
    output.Finish();

    EXPECT_TRUE(first->downloaded);
    for (const std::string& text :
         {std::string("1 of 2: First"), "Retrying '" + server.Url("/first.pkg") + "' in 1 s: HTTP 503"})
        EXPECT_EQ(seen.count(text), 1u) << text;
    // The second came and went beside the first, in the overall bar only.
    EXPECT_EQ(seen.count("2 of 2: Second"), 0u);
}

// What a failed download passes to the dialog is what the console prints: the
// failure line, then its cause.
TEST_F(WizardQueueTest, FailureCarriesItsConsoleMessageAndCause)
{
    server.Add("/gone.pkg", Reply("gone", "HTTP/1.1 404 Not Found"));
    server.Add("/long.pkg", Reply(std::string(100, 'l')));
    struct Case {
        const char* path;
        // The declared size. For /gone.pkg it equals the 4 bytes of the reply, leaving the status
        // as the cause; for /long.pkg the reply's 100 bytes exceed the 10 declared.
        guint64 size;
        const char* cause;
    } cases[] = {
        {"/gone.pkg", 4, "HTTP 404"},
        {"/long.pkg", 10, "the server offers 100 bytes; at most 10 are expected"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        const std::string folder = MakeTempFolder("causes");
        UseDownloadFolder(folder);
        ComponentManager::Component* component = AddComponent("Failing", server.Url(c.path), nullptr, c.size);
        DialogAnswers answers({kSkip});
        StdoutCapture output;
        RunPass();
        SettleTransfers();
        const std::string out = output.Finish();

        // The path starts with its own slash, so folder and path join to the full target file
        // name.
        const std::string message = "Error downloading '" + server.Url(c.path) + "' to '" + folder + c.path +
                                    "'\nCause: " + c.cause;
        EXPECT_EQ(answers.shown, 1u);
        EXPECT_EQ(component->failureCause, message);
        EXPECT_NE(out.find(message + "\n"), std::string::npos) << out;
        EXPECT_FALSE(component->downloaded);
        EXPECT_TRUE(ListFolder(folder).empty()) << "nothing is kept of a refused package";
        ComponentManager::Cleanup();
    }
}

// Cancel while the queue waits to retry: the wait ends at once; what arrived
// stays in a download folder for the next pass, which asks only for the rest,
// and goes with the temporary choice.
TEST_F(WizardQueueTest, CancelDuringARetryWaitKeepsThePartOnlyInADownloadFolder)
{
    const std::string served = MakeTempFolder("served");
    const std::string body(300000, 'p');
    WriteFile(served + "/pkg.pkg", body);
    server.ServeDirectory(served);
    TransferLimits limits = DownloadManager::Limits();
    // Thirty seconds is far above the one second allowed after Cancel, so the test fails if the
    // wait simply runs out.
    limits.firstRetryDelaySeconds = 30;
    DownloadManager::SetLimits(limits);
    struct Case {
        const char* name;
        bool downloadFolder;
    } cases[] = {{"downloadFolder", true}, {"temporaryChoice", false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Fault cut;
        // The first 100000 of 300000 bytes arrive before the connection is cut, which sets off the
        // retry and fixes the size of the part file.
        cut.cutAfterBodyBytes = 100000;
        server.AddFault("/pkg.pkg", cut);
        const std::string folder = MakeTempFolder(c.name);
        if (c.downloadFolder)
            UseDownloadFolder(folder);
        else
            UseTemporaryFolder();
        // The server counts requests over both cases, so each case measures from its own starting
        // count.
        const size_t requestsBefore = server.RequestCount("/pkg.pkg");
        ComponentManager::Component* component =
            AddComponent("Package", server.Url("/pkg.pkg"), Md5Of(body).c_str(), body.size());
        StateManager::ResumeAt(kDownloadingPage);

        StdoutCapture output;
        ComponentDownloader::DownloadAllComponents();
        // Cancel has to fall into the wait itself; the status text in the file bar is the sign
        // that the wait has begun.
        ASSERT_TRUE(PumpUntil(
            [] {
                const char* text =
                    gtk_progress_bar_get_text(GTK_PROGRESS_BAR(GetObject("currentDownloadProgressBar")));
                return text && g_str_has_prefix(text, "Retrying '");
            },
            20));
        const gint64 cancelledAt = g_get_monotonic_time();
        OnCancelDownloadClicked(nullptr, nullptr);
        SettleTransfers();
        const std::string out = output.Finish();
        // The monotonic clock counts microseconds, so the bound is one second for Cancel, settling
        // and closing the capture together.
        EXPECT_LT(g_get_monotonic_time() - cancelledAt, G_USEC_PER_SEC);
        EXPECT_EQ(StateManager::State(), kDownloadingPage - 1);
        EXPECT_NE(out.find("Download of '" + server.Url("/pkg.pkg") + "' cancelled by user\n"), std::string::npos)
            << out;
        EXPECT_FALSE(component->downloaded);
        const std::string packageFolder = c.downloadFolder ? folder : ComponentDownloader::TemporaryFolder();
        const std::set<std::string> kept = ListFolder(packageFolder);
        EXPECT_EQ(kept.count("pkg.pkg.part"), c.downloadFolder ? 1u : 0u);

        if (c.downloadFolder) {
            StateManager::ResumeAt(kDownloadingPage);
            RunPass();
            SettleTransfers();
            EXPECT_TRUE(component->downloaded);
            const std::vector<RequestRecord> requests = server.Requests();
            // The part holds 100000 bytes, numbered 0 to 99999, so the request starts at byte
            // 100000. The body check that follows proves that both pieces were joined correctly.
            EXPECT_EQ(requests.back().range, "bytes=100000-");
            EXPECT_EQ(ReadFile(component->path), body);
        }
        // Two requests with a download folder, the cut one and the resumed one; one for the
        // temporary choice, where no second pass is run.
        EXPECT_EQ(server.RequestCount("/pkg.pkg") - requestsBefore, c.downloadFolder ? 2u : 1u);
        ComponentManager::Cleanup();
    }
}

// The texts and fractions are the core's (DownloadProgressTextTest); here the
// bars show them, and pulse where no size is known.
TEST_F(WizardQueueTest, ProgressBarsShowTheSnapshot)
{
    struct Case {
        const char* name;
        // In the first case 524288 of 2097152 bytes are 25%, and the remaining 1572864 at 1048576
        // a second take 1.5 s, shown as "about 5 s". In the second, 5000 / 1024 is 4.88, shown as
        // 4 kB; without a total there is no percentage and no time left.
        DownloadProgress snapshot;
        const char* overallText;
        const char* fileText;
        double overall;
        double current; // negative: the bar pulses, its fraction is not judged
    } cases[] = {
        {"quarterOfTheRelease",
         {0, 2097152, 524288, 2097152, 1048576, 1048576, 1, 2, "Orvex Editor"},
         "512 kB of 2.0 MB (25%), 1.0 MB/s, about 5 s left",
         "1 of 2: Orvex Editor",
         0.25,
         0.25},
        {"noDeclaredSizesAtAll", {0, 0, 5000, 0, 524288, 0, 2, 2, "Documentation"}, "4 kB, 512 kB/s",
         "2 of 2: Documentation", 0.0, -1},
    };
    GtkProgressBar* overallBar = GTK_PROGRESS_BAR(GetObject("overallDownloadProgressBar"));
    GtkProgressBar* currentBar = GTK_PROGRESS_BAR(GetObject("currentDownloadProgressBar"));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Both bars start from zero so that a fraction left by an earlier case or test cannot pass
        // for this one's.
        gtk_progress_bar_set_fraction(overallBar, 0);
        gtk_progress_bar_set_fraction(currentBar, 0);
        ShowDownloadProgress(c.snapshot);
        EXPECT_EQ(OverallText(), c.overallText);
        EXPECT_STREQ(gtk_progress_bar_get_text(currentBar), c.fileText);
        EXPECT_DOUBLE_EQ(gtk_progress_bar_get_fraction(overallBar), c.overall);
        if (c.current >= 0) {
            EXPECT_DOUBLE_EQ(gtk_progress_bar_get_fraction(currentBar), c.current);
        }
    }
}

// The rate figure of the overall text: "..., 1.0 MB/s, ..." gives "1.0 MB".
std::string RateIn(const std::string& text)
{
    // Looks for the bracket closing the percentage, so the text must come from a pass of known
    // size.
    const size_t start = text.find("), ");
    const size_t end = text.find("/s");
    // The 3 steps over the bracket, comma and space. If either mark is missing the whole text is
    // returned, and a failed comparison then shows what the bar really said.
    return start == std::string::npos || end == std::string::npos ? text : text.substr(start + 3, end - start - 3);
}

TEST_F(WizardQueueTest, RateIsAveragedOverQuarterSecondWindowsAndKeptBetweenThem)
{
    // Gives the pass a total, without which the text has no percentage and RateIn finds no rate.
    ComponentDownloader::SetPassSize(4194304);
    struct Step {
        const char* name;
        // The third step ends a window of 0.5 s with 786432 bytes, which is 1572864 a second or
        // 1.5 MB. The fifth counts from there: 2359296 - 786432 = 1572864 bytes in 0.5 s, or 3.0
        // MB. Steps without added time leave the window open and the rate unchanged.
        double secondsLater; // since the step before
        unsigned long bytes;
        const char* rate;
    } steps[] = {
        {"firstCallOfAComponentOpensTheWindow", 0, 0, "0 B"},
        {"windowStillOpen", 0, 262144, "0 B"},
        {"windowOfHalfASecondCloses", 0.5, 786432, "1.5 MB"},
        {"nextPieceInsideTheNewWindowKeepsTheRate", 0, 1048576, "1.5 MB"},
        {"nextWindowCloses", 0.5, 2359296, "3.0 MB"},
    };
    // The clock is read once and then advanced by hand, so windows close without any real waiting.
    double now = g_get_real_time() / 1e6;
    for (const Step& step : steps) {
        SCOPED_TRACE(step.name);
        now += step.secondsLater;
        ComponentDownloader::ShowProgressAt(step.bytes, now);
        FlushEvents();
        EXPECT_EQ(RateIn(OverallText()), step.rate) << OverallText();
    }
}

TEST_F(WizardQueueTest, EmptyInstallListEndsThePassAndMovesOn)
{
    RunPass();
    // The result is not used, because the next check tests the same condition and prints the page
    // actually reached.
    PumpUntil([] { return StateManager::State() == kDownloadingPage + 1; }, 5);
    EXPECT_EQ(StateManager::State(), kDownloadingPage + 1);
    EXPECT_FALSE(gtk_widget_get_sensitive(GTK_WIDGET(GetObject("forwardButton"))));
    EXPECT_FALSE(gtk_widget_get_sensitive(GTK_WIDGET(GetObject("backButton"))));
}

// Cancel Download pressed while the queue lets events run, before the
// component's transfer starts: nothing is fetched.
TEST_F(WizardQueueTest, CancelHandledWhileStartingAComponentStartsNoTransfer)
{
    AddComponent("A", server.Url("/a.pkg"), nullptr, 10);
    // Queued before the pass starts, so it runs as soon as the queue lets events through.
    // Returning FALSE makes it run once.
    g_idle_add(
        [](gpointer) -> gboolean {
            OnCancelDownloadClicked(nullptr, nullptr);
            return FALSE;
        },
        nullptr);
    ComponentDownloader::DownloadAllComponents();
    // Leaves time for a wrongly started transfer to reach the server, so that the count of zero
    // means something.
    PumpFor(0.3);
    SettleTransfers();
    EXPECT_EQ(server.TotalRequests(), 0u);
    EXPECT_EQ(StateManager::State(), kDownloadingPage - 1);
    EXPECT_FALSE(ComponentDownloader::DoneDownloading());
}

// The user cancels a slow transfer, passes the component page (which rebuilds
// the install list) and comes back at once: the cancelled transfer ends only
// after the new pass was asked for, and its completion must not be taken for
// the new pass's transfer.
TEST_F(WizardQueueTest, LateCompletionOfACancelledTransferIsNotTakenForTheNextPass)
{
    const std::string body(200 * 1024, 'x');
    ScriptedReply slow;
    slow.body = body;
    // 204800 bytes at 102400 a second take about 2 s, so the transfer is still under way when
    // Cancel comes some 0.3 s after its request.
    slow.bytesPerSecond = 100 * 1024;
    server.Add("/slow.pkg", slow);
    AddComponent("Slow", server.Url("/slow.pkg"), Md5Of(body).c_str(), body.size());

    StdoutCapture output;
    ComponentDownloader::DownloadAllComponents();
    ASSERT_TRUE(PumpUntil([&] { return server.RequestCount("/slow.pkg") == 1; }, 20));
    PumpFor(0.3);
    OnCancelDownloadClicked(nullptr, nullptr);
    EXPECT_EQ(StateManager::State(), kDownloadingPage - 1);
    // Drops the first pass's list while its transfer may still be ending; the component added next
    // is a new record with the same URL.
    ComponentManager::Cleanup();
    ComponentManager::Component* component =
        AddComponent("Slow", server.Url("/slow.pkg"), Md5Of(body).c_str(), body.size());
    StateManager::ResumeAt(kDownloadingPage);
    RunPass();
    SettleTransfers();
    const std::string out = output.Finish();

    // Counts rather than mere presence: a completion credited to the wrong pass could show up as a
    // second line or a missing one.
    EXPECT_EQ(CountOf(out, "Finished downloading"), 1u) << out;
    EXPECT_EQ(CountOf(out, "cancelled by user"), 1u) << out;
    EXPECT_EQ(server.RequestCount("/slow.pkg"), 2u);
    EXPECT_EQ(StateManager::State(), kDownloadingPage + 1);
    EXPECT_TRUE(component->downloaded);
    ASSERT_NE(component->path, nullptr);
    EXPECT_EQ(ReadFile(component->path), body);
}

// Closing the window ends the main loop mid-transfer; what runs afterwards stops
// the transfer and removes the run's private package folder.
TEST_F(WizardQueueTest, WindowClosedMidTransferLeavesNoTransferAndNoPackageFolder)
{
    ScriptedReply slow;
    slow.body = std::string(400 * 1024, 'x');
    // 409600 bytes at 51200 a second take 8 s, so stopping in under 3 s cannot be the transfer
    // finishing by itself.
    slow.bytesPerSecond = 50 * 1024;
    server.Add("/slow.pkg", slow);
    AddComponent("Slow", server.Url("/slow.pkg"), nullptr, slow.body.size());

    StdoutCapture output;
    ComponentDownloader::DownloadAllComponents();
    ASSERT_TRUE(PumpUntil([&] { return server.RequestCount("/slow.pkg") == 1; }, 20));
    ASSERT_NE(ComponentDownloader::TemporaryFolder(), nullptr);
    // Copied while the folder exists, because the path is needed again after the run has removed
    // it.
    const std::string folder = ComponentDownloader::TemporaryFolder();
    ASSERT_TRUE(PathExists(folder));

    const gint64 start = g_get_monotonic_time();
    StopTransfersAfterWindowClosed();
    EXPECT_LT(g_get_monotonic_time() - start, 3 * G_USEC_PER_SEC);
    DrainEvents();
    output.Finish();
    EXPECT_FALSE(PathExists(folder));
    EXPECT_FALSE(ComponentDownloader::DoneDownloading());
    // Unlike Cancel, closing the window leaves the page number as it was.
    EXPECT_EQ(StateManager::State(), kDownloadingPage);
}

} // namespace
