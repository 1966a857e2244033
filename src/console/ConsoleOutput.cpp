#include "console/ConsoleOutput.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <cstdio>
#include <mutex>
#include <string>

#include "catalogue/ComponentManager.h"
#include "common/Interruption.h"
#include "common/Options.h"
#include "common/SizeText.h"
#include "common/TerminalText.h"
#include "console/ReportLocation.h"
#include "console/RunReport.h"
#include "download/ComponentDownloader.h"
#include "download/DownloadManager.h"
#include "download/DownloadProgressText.h"
#include "install/Installation.h"
#include "install/Locations.h"
#include "install/Receipt.h"
#include "install/StreamingInstall.h"

static const char* const kInstallationFailed = "Installation failed, aborting";
static const char* const kInstallationInterrupted = "Installation interrupted";

// Set while the installation places its packages: an interruption then lets
// it stop at its next entry and clear up after itself before the run ends.
static bool s_installing = false;

// On a terminal the package in flight has one line that is redrawn in place,
// at most four times a second, and cleared before any other text: the next
// line ("Finished downloading ...") takes its place. A log or a pipe gets no
// such line, so its output stays line by line. Texts come from any thread.
static const gint64 kRedrawMicroseconds = G_USEC_PER_SEC / 4;
static const char kReturnAndClear[] = "\r\033[K";
// Guards the three below, every write to standard output and the last text
// printed, which the report quotes: workers print too.
static std::mutex s_terminal;
static bool s_progressShown = false;
static gint64 s_progressDrawnAt = 0;
// A text that ends without a newline (a digest mismatch's) is followed by
// its own failure line on the same line, as it always was; a package's
// status, which may now come between them, starts a line of its own.
static bool s_lineOpen = false;

static bool StandardOutputIsTerminal()
{
    static const bool terminal = isatty(STDOUT_FILENO) == 1;
    return terminal;
}

// Every text the console shows goes out here, so that what a list, a server or
// an archive gave (titles, URLs, causes, entry names) reaches a terminal or a
// log with no control character of its own; the console's own sequences (the
// redrawn progress line) are written around it.
static void Show(FILE* stream, const char* text)
{
    fputs(TerminalSafeText(text).c_str(), stream);
}

static void ShowLine(FILE* stream, const char* text)
{
    Show(stream, text);
    fputc('\n', stream);
}

// Caller holds s_terminal.
static void ClearProgressLine()
{
    if (!s_progressShown)
        return;
    fputs(kReturnAndClear, stdout);
    s_progressShown = false;
}

// Caller holds s_terminal.
static void StartOwnLine()
{
    if (s_lineOpen)
        fputc('\n', stdout);
    s_lineOpen = false;
}

// A line longer than the terminal would wrap, and the return would redraw
// only its last part.
static size_t TerminalColumns()
{
    struct winsize size;
    if (ioctl(STDOUT_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_col > 1)
        return size.ws_col - 1;
    return 79;
}

// Nothing is drawn before the first bytes: the status line says what starts.
static void ShowProgressOnTerminal(const DownloadProgress& progress)
{
    if (!StandardOutputIsTerminal() || SaturatingSum(progress.totalDone, progress.currentDone) == 0)
        return;
    const gint64 now = g_get_monotonic_time();
    std::lock_guard<std::mutex> lock(s_terminal);
    if (s_progressDrawnAt != 0 && now - s_progressDrawnAt < kRedrawMicroseconds)
        return;
    g_autofree char* line = TerminalProgressLine(progress);
    std::string text = line;
    if (text.size() > TerminalColumns())
        text.resize(TerminalColumns());
    fputc('\r', stdout);
    Show(stdout, text.c_str());
    fputs("\033[K", stdout);
    fflush(stdout);
    s_progressShown = true;
    s_progressDrawnAt = now;
}

static void PrintText(const char* text)
{
    std::lock_guard<std::mutex> lock(s_terminal);
    RunReport::NotePrinted(text);
    ClearProgressLine();
    Show(stdout, text);
    if (*text)
        s_lineOpen = !g_str_has_suffix(text, "\n");
}

static void PrintLine(const char* text)
{
    std::lock_guard<std::mutex> lock(s_terminal);
    RunReport::NotePrinted(text);
    ClearProgressLine();
    StartOwnLine();
    ShowLine(stdout, text);
}

static void PrintStatusOnly(const char* text, double)
{
    PrintLine(text);
}

static void PrintTextOnStandardError(const char* text)
{
    std::lock_guard<std::mutex> lock(s_terminal);
    RunReport::NotePrinted(text);
    Show(stderr, text);
}

static void PrintLineOnStandardError(const char* text)
{
    std::lock_guard<std::mutex> lock(s_terminal);
    RunReport::NotePrinted(text);
    ShowLine(stderr, text);
}

static void PrintStatusOnStandardError(const char* text, double)
{
    PrintLineOnStandardError(text);
}

static void PrintDetailsOnStandardErrorWhenVerbose(const char* text)
{
    if (Options::Current().verbose)
        ShowLine(stderr, text);
}

static void PrintSpaceOnStandardError(SpaceFigure figure, double gigabytes)
{
    g_autofree char* text = FormatSpaceFigure(figure, gigabytes);
    fprintf(stderr, figure == SpaceFigure::Required ? "Required installation size: %s\n" : "Available space: %s\n",
            text);
}

static void IgnoreFraction(double) {}

// Details are not what the run said last, which a report quotes.
static void PrintDetailsWhenVerbose(const char* text)
{
    if (!Options::Current().verbose)
        return;
    std::lock_guard<std::mutex> lock(s_terminal);
    ClearProgressLine();
    StartOwnLine();
    ShowLine(stdout, text);
}

static void PrintSpace(SpaceFigure figure, double gigabytes)
{
    g_autofree char* text = FormatSpaceFigure(figure, gigabytes);
    std::lock_guard<std::mutex> lock(s_terminal);
    ClearProgressLine();
    StartOwnLine();
    printf(figure == SpaceFigure::Required ? "Required installation size: %s\n" : "Available space: %s\n", text);
}

static void Nothing() {}

static void NothingAfterDownloads(bool) {}

static void InstallationBegan()
{
    s_installing = true;
}

static void InstallationEnded()
{
    s_installing = false;
    RunReport::NoteInstallationEnded();
}

static int ExitStatusFor(RunOutcome outcome)
{
    switch (outcome) {
    case RunOutcome::Succeeded:
        return 0;
    case RunOutcome::Interrupted:
        return Interruption::ExitStatus();
    case RunOutcome::Failed:
    case RunOutcome::Rejected:
        break;
    }
    return 1;
}

// Only an interruption is the user's cancel; any other end has said its reason.
static void StopTransfers()
{
    Installation::Cancel();
    DownloadManager::CancelAllDownloads(Interruption::Signal() ? DownloadManager::CancelReason::User
                                                               : DownloadManager::CancelReason::Run);
    DownloadManager::Cleanup();
}

// Without the shutdown sequence the run's private package folder, which no
// later run reuses, would stay in the temporary directory; every end stops
// the transfers first, since one may still be writing there, and the packages
// being unpacked, whose staging folders would stay in the install folder.
// Whatever ends a run once a signal has come (a transfer failing as it is
// stopped, say), the run was interrupted. A report that was asked for and cannot be written fails
// the run: whoever reads it would otherwise find nothing, or an older one. A
// report refused for its place is not written at all.
int EndConsoleRun(RunOutcome outcome)
{
    if (Interruption::Signal())
        outcome = RunOutcome::Interrupted;
    StopTransfers();
    StreamingInstall::Abandon();
    ComponentDownloader::Cleanup();
    if (outcome == RunOutcome::Interrupted)
        PrintMessage("%s\n", kInstallationInterrupted);
    int status = ExitStatusFor(outcome);
    const RunOptions& options = Options::Current();
    const bool reportWanted = options.reportLocation && !options.listComponents && !ReportLocation::IsRefused();
    if (reportWanted && !RunReport::Write(options.reportLocation, outcome, status) && status == 0)
        status = 1;
    ComponentManager::Cleanup();
    Receipt::Reset();
    fflush(stdout);
    fflush(stderr);
    return status;
}

// A console run ends in main, which sees that no list can be had; the
// message has been printed already.
static void LeaveTheEndToMain(const char*) {}

// The failure has been printed where it happened; a console run stops at the
// first, and everything still running stops with it, so that nothing more is
// said before main ends the run. A package fails to install while the next may
// still download: that transfer stops, and says so, before the run's last line.
static FailureChoice StopAfterFailure(FailureKind kind, const char* title, const char* cause)
{
    RunReport::NoteFailure(kind, title, cause);
    StopTransfers();
    if (kind == FailureKind::Installation)
        PrintLine(kInstallationFailed);
    StreamingInstall::Abandon();
    return FailureChoice::Stop;
}

void InterruptConsoleRun()
{
    Installation::Cancel();
    if (s_installing)
        return;
    StopTransfers();
    StreamingInstall::Abandon();
    ComponentDownloader::Cleanup();
}

const RunOutput kConsoleOutput = {
    PrintText,
    PrintLine,
    PrintStatusOnly,
    IgnoreFraction,
    PrintDetailsWhenVerbose,
    PrintSpace,
    ShowProgressOnTerminal,
    StopAfterFailure,
    Nothing,
    Nothing,
    NothingAfterDownloads,
    InstallationBegan,
    InstallationEnded,
    LeaveTheEndToMain,
};

const RunOutput kConsoleOutputOnStandardError = {
    PrintTextOnStandardError,
    PrintLineOnStandardError,
    PrintStatusOnStandardError,
    IgnoreFraction,
    PrintDetailsOnStandardErrorWhenVerbose,
    PrintSpaceOnStandardError,
    nullptr,
    StopAfterFailure,
    Nothing,
    Nothing,
    NothingAfterDownloads,
    InstallationBegan,
    InstallationEnded,
    LeaveTheEndToMain,
};
