// Installs a release of about 200 MB (--extra-mb N to change it), once in
// single-block xz packages and once in 2 MiB blocks, from the
// loopback server in the wizard, whose real window this program drives page by
// page as a person would press Forward, and with OrvexSetup in unattended mode;
// both take every component, each into a private install folder and download
// folder of its own. The wizard then installs once more from its download
// folder, so its packages are reused after their digests are checked. Each
// side runs --runs R times (default 3), alternating; the best time of each
// counts, so a busy machine disturbs the ratio less.
// While the wizard works, a timer asks every 5 ms to run; the longest gap
// between its callbacks is the longest time the window could not repaint or
// answer a click. Prints one line: both times and their ratio, the longest
// stall of each phase over all runs, and both peak resident sizes.
// Needs a display: run it under xvfb-run.
#include <gtk/gtk.h>
#include <glib/gstdio.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <map>
#include <string>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <utility>
#include <vector>

#include "BenchSupport.h"
#include "OrvexConfig.h"
#include "SampleRelease.h"
#include "catalogue/ComponentManager.h"
#include "common/Options.h"
#include "common/Resources.h"
#include "wizard/Builder.h"
#include "wizard/ComponentPage.h"
#include "wizard/StateManager.h"
#include "wizard/WizardOutput.h"

namespace {

using bench_support::Command;
using bench_support::Fail;
using bench_support::MakeFolder;
using bench_support::MakeWorkFolder;
using bench_support::Now;
using bench_support::ReadText;
using bench_support::RemoveTree;
using bench_support::Server;
using bench_support::Start;

const int kDriverTimeoutSeconds = 900;
const guint kStallProbeMs = 5;
const guint kHandsMs = 10;
const char* const kSelf = "/proc/self/exe";
const char* const kLaunchOption = "--launch";
const char* const kDriveOption = "--drive";

void WriteText(const std::string& path, const std::string& text)
{
    if (!g_file_set_contents(path.c_str(), text.c_str(), -1, nullptr))
        Fail("cannot write " + path);
}

// ---- The wizard, driven in this process (--drive SETTINGS DOWNLOADS RESULT) ----

struct Drive {
    double downloadStarted = 0;
    double installed = 0;
    double lastProbe = 0;
    double longestStall[kPageCount] = {};
    std::string failure;
};

GtkWidget* Widget(const char* id)
{
    return GTK_WIDGET(GetObject(id));
}

void Press(const char* id)
{
    gtk_button_clicked(GTK_BUTTON(Widget(id)));
}

void EndDrive(Drive& drive, const std::string& failure)
{
    drive.failure = failure;
    gtk_main_quit();
}

// Every component, as the console's --components All takes them.
void TickEveryRow()
{
    GtkListStore* store = GTK_LIST_STORE(GetObject("componentListStore"));
    GtkTreeIter row;
    for (bool more = gtk_tree_model_get_iter_first(GTK_TREE_MODEL(store), &row); more;
         more = gtk_tree_model_iter_next(GTK_TREE_MODEL(store), &row))
        gtk_list_store_set(store, &row, 0, TRUE, -1);
    ComponentPage::UpdateInstalledSize();
}

gboolean ProbeStall(gpointer data)
{
    Drive& drive = *static_cast<Drive*>(data);
    const double now = Now();
    const int page = StateManager::State();
    if (page >= 0 && page < kPageCount && drive.lastProbe > 0 && now - drive.lastProbe > drive.longestStall[page])
        drive.longestStall[page] = now - drive.lastProbe;
    drive.lastProbe = now;
    return G_SOURCE_CONTINUE;
}

// One step of a person's hands. Any dialog means the run went wrong.
gboolean PressWhatThePageOffers(gpointer data)
{
    Drive& drive = *static_cast<Drive*>(data);
    GList* windows = gtk_window_list_toplevels();
    for (GList* item = windows; item; item = item->next) {
        if (GTK_IS_DIALOG(item->data) && gtk_widget_get_visible(GTK_WIDGET(item->data))) {
            const char* title = gtk_window_get_title(GTK_WINDOW(item->data));
            drive.failure = title ? title : "a dialog";
        }
    }
    g_list_free(windows);
    if (!drive.failure.empty()) {
        EndDrive(drive, "the wizard showed \"" + drive.failure + "\"");
        return G_SOURCE_REMOVE;
    }
    const bool forward = gtk_widget_get_sensitive(Widget("forwardButton"));
    switch (StateManager::State()) {
    case kLicensePage:
        gtk_toggle_button_set_active(GTK_TOGGLE_BUTTON(Widget("licenseCheckbox")), TRUE);
        Press("forwardButton");
        break;
    case kComponentPage:
        if (ComponentManager::IsReady() && forward) {
            TickEveryRow();
            Press("forwardButton");
        }
        break;
    case kLocationsPage:
        if (forward) {
            drive.downloadStarted = Now();
            Press("forwardButton");
        }
        break;
    case kCompletionPage:
        drive.installed = Now();
        gtk_toggle_button_set_active(GTK_TOGGLE_BUTTON(Widget("launchOrvexCheckbox")), FALSE);
        Press("forwardButton");
        return G_SOURCE_REMOVE;
    case kIntroductionPage:
        if (forward)
            Press("forwardButton");
        break;
    default:
        break;
    }
    return G_SOURCE_CONTINUE;
}

// The download folder comes in as --download-location would give it: the
// locations page proposes it with the custom choice ticked.
int DriveWizard(const char* settings, const char* downloads, const char* resultPath)
{
    if (!gtk_init_check(nullptr, nullptr)) {
        fprintf(stderr, "bench_wizard: no display; run it under xvfb-run\n");
        return 2;
    }
    RunOptions options;
    options.inifile = const_cast<char*>(settings);
    options.downloadLocation = const_cast<char*>(downloads);
    Options::Use(options);
    UseWizardMode();
    GtkBuilder* builder = gtk_builder_new();
    if (!gtk_builder_add_from_string(builder, g_GladeUI, -1, nullptr))
        return 3;
    SetBuilder(builder);
    gtk_builder_connect_signals(builder, nullptr);
    Drive drive;
    g_timeout_add(kStallProbeMs, ProbeStall, &drive);
    g_timeout_add(kHandsMs, PressWhatThePageOffers, &drive);
    g_timeout_add_seconds(
        kDriverTimeoutSeconds,
        [](gpointer data) -> gboolean {
            EndDrive(*static_cast<Drive*>(data), "the wizard did not finish in time");
            return G_SOURCE_REMOVE;
        },
        &drive);
    gtk_window_present(GTK_WINDOW(Widget("mainWindow")));
    gtk_main();
    if (!drive.failure.empty() || drive.installed == 0) {
        fprintf(stderr, "bench_wizard: %s\n", drive.failure.empty() ? "no installation" : drive.failure.c_str());
        return 4;
    }
    char result[128];
    snprintf(result, sizeof result, "%.6f %.6f %.6f\n", drive.installed - drive.downloadStarted,
             drive.longestStall[kDownloadingPage], drive.longestStall[kInstallingPage]);
    WriteText(resultPath, result);
    return 0;
}

// ---- Processes ----

// The command's exit status, or -1 when it did not exit normally.
int Wait(pid_t child, const std::string& name)
{
    int status = 0;
    if (waitpid(child, &status, 0) != child)
        Fail("waitpid failed for " + name);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// ---- The two sides of a run ----

struct Side {
    double seconds = 0;
    long peakKilobytes = 0;
    double downloadStall = 0;
    double installStall = 0;
};

// A private HOME, XDG folders, TMPDIR and system install folder for one side.
std::map<std::string, std::string> PrivateEnvironment(const std::string& folder)
{
    const std::string home = folder + "/home";
    for (const char* inside : {"/home/.local/share", "/home/.config", "/home/.cache", "/tmp", "/system"})
        MakeFolder(folder + inside);
    return {{"HOME", home},
            {"XDG_DATA_HOME", home + "/.local/share"},
            {"XDG_CONFIG_HOME", home + "/.config"},
            {"XDG_CACHE_HOME", home + "/.cache"},
            {"TMPDIR", folder + "/tmp"},
            {"ORVEXSETUP_SYSTEM_FOLDER", folder + "/system"}};
}

long PeakOf(const std::string& peakFile)
{
    const long peak = strtol(ReadText(peakFile).c_str(), nullptr, 10);
    if (peak <= 0)
        Fail("no peak memory recorded in " + peakFile);
    return peak;
}

// A second call with the same folder reuses the packages the first downloaded.
Side InstallInTheWizard(const std::string& folder, const std::string& settings, const std::string& downloads)
{
    MakeFolder(folder);
    MakeFolder(downloads);
    RemoveTree(folder + "/system");
    Command command;
    const std::string result = folder + "/wizard.result";
    const std::string peak = folder + "/wizard.peak";
    command.argv = {kSelf, kLaunchOption, peak, kSelf, kDriveOption, settings, downloads, result};
    command.output = folder + "/wizard.log";
    command.environment = PrivateEnvironment(folder);
    const std::string editor = folder + "/system/Orvex-" + OrvexConfig::OrvexVersion + "/Editor/Orvex";
    if (Wait(Start(command), "the wizard") != 0 || access(editor.c_str(), X_OK) != 0)
        Fail("the wizard did not install the release; see " + command.output);
    Side side;
    if (sscanf(ReadText(result).c_str(), "%lf %lf %lf", &side.seconds, &side.downloadStall, &side.installStall) != 3)
        Fail("no result in " + result);
    side.peakKilobytes = PeakOf(peak);
    return side;
}

Side InstallInTheConsole(const std::string& folder, const std::string& settings)
{
    MakeFolder(folder);
    const std::string answer = folder + "/answer";
    WriteText(answer, "y\n");
    const std::string peak = folder + "/console.peak";
    Command command;
    command.argv = {kSelf,    kLaunchOption, peak, ORVEX_SETUP_EXECUTABLE, "-u", "--inifile", settings,
                    "-l",     folder + "/installed", "-d", folder + "/downloads", "--components", "All"};
    command.input = answer;
    command.output = folder + "/console.log";
    command.environment = PrivateEnvironment(folder);
    command.environment["DISPLAY"] = "";
    command.environment["WAYLAND_DISPLAY"] = "";
    const double start = Now();
    const int status = Wait(Start(command), "OrvexSetup");
    Side side;
    side.seconds = Now() - start;
    if (status != 0 || access((folder + "/installed/Editor/Orvex").c_str(), X_OK) != 0)
        Fail("OrvexSetup -u did not install the release; see " + command.output);
    side.peakKilobytes = PeakOf(peak);
    return side;
}

void KeepBest(Side& best, const Side& run, bool first)
{
    if (first || run.seconds < best.seconds)
        best.seconds = run.seconds;
    best.peakKilobytes = std::max(best.peakKilobytes, run.peakKilobytes);
    best.downloadStall = std::max(best.downloadStall, run.downloadStall);
    best.installStall = std::max(best.installStall, run.installStall);
}

int Benchmark(unsigned long long megabytes, int runs, uint64_t xzBlockSize)
{
    const std::string root = MakeWorkFolder("orvex-bench-wizard-XXXXXX");
    SampleReleaseOptions options;
    options.extraBytes = megabytes * 1024 * 1024;
    options.xzBlockSize = xzBlockSize;
    const SampleRelease release = BuildSampleRelease(root + "/release", options);
    if (release.componentListPath.empty())
        Fail("cannot build the sample release in " + root);
    uint64_t packageBytes = 0;
    for (const SampleComponent& component : release.components)
        packageBytes += SizeOfFile(release.folder + "/" + component.fileName);

    Side wizard;
    Side reused;
    Side console;
    {
        Server server(release.folder, root + "/port");
        const std::string settings = root + "/settings.ini";
        const std::string list = release.componentListPath.substr(release.folder.size() + 1);
        WriteText(settings, "[settings]\nlist=" + server.Url(list) + "\n");
        for (int run = 0; run < runs; ++run) {
            const std::string folder = root + "/run";
            const std::string downloads = folder + "/wizard-downloads";
            KeepBest(wizard, InstallInTheWizard(folder + "/wizard", settings, downloads), run == 0);
            KeepBest(console, InstallInTheConsole(folder + "/console", settings), run == 0);
            KeepBest(reused, InstallInTheWizard(folder + "/wizard", settings, downloads), run == 0);
            if (ReadText(folder + "/wizard/wizard.log").find("Using existing") == std::string::npos)
                Fail("the second wizard run downloaded again instead of reusing its packages");
            RemoveTree(folder);
        }
    }
    RemoveTree(root);

    printf("wizard install of %llu MB (packages %.1f MB, %s), best of %d: wizard %.2f s, OrvexSetup -u %.2f s, "
           "ratio %.2f (goal <= 1.1); longest main-loop stall: downloading %.0f ms, checking reused packages "
           "%.0f ms, installing %.0f ms (goal < 50 ms); peak RSS wizard %.1f MB, OrvexSetup -u %.1f MB\n",
           megabytes, packageBytes / 1048576.0, xzBlockSize ? "2 MiB xz blocks" : "single-block xz", runs, wizard.seconds, console.seconds,
           wizard.seconds / console.seconds, wizard.downloadStall * 1000, reused.downloadStall * 1000,
           std::max(wizard.installStall, reused.installStall) * 1000,
           std::max(wizard.peakKilobytes, reused.peakKilobytes) / 1024.0, console.peakKilobytes / 1024.0);
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    if (bench_support::IsLaunch(argc, argv))
        return bench_support::Launch(argc, argv);
    if (argc == 5 && strcmp(argv[1], kDriveOption) == 0)
        return DriveWizard(argv[2], argv[3], argv[4]);
    unsigned long long megabytes = 200;
    int runs = 3;
    if (!bench_support::ReadSizeAndRuns(argc, argv, megabytes, runs, "; needs a display (xvfb-run)"))
        return 2;
    if (!getenv("DISPLAY") && !getenv("WAYLAND_DISPLAY")) {
        fprintf(stderr, "bench_wizard: no display; run it under xvfb-run\n");
        return 2;
    }
    // Single-block packages decode on one core each; packages in 2 MiB blocks
    // decode each on several, so both faces are measured on both.
    const int status = Benchmark(megabytes, runs, 0);
    return status != 0 ? status : Benchmark(megabytes, runs, kThreadedXzBlockSize);
}
