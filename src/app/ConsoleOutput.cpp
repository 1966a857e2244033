#include "app/ConsoleOutput.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>

#include "app/Options.h"
#include "download/ComponentDownloader.h"
#include "download/DownloadProgressText.h"
#include "install/Locations.h"
#include "install/StreamingInstall.h"

static const char* const kInstallationFailed = "Installation failed, aborting";

// On a terminal the package in flight has one line that is redrawn in place,
// at most four times a second, and cleared before any other text: the next
// line ("Finished downloading ...") takes its place. A log or a pipe gets no
// such line, so its output stays line by line. Texts come from any thread.
static const gint64 kRedrawMicroseconds = G_USEC_PER_SEC / 4;
static const char kReturnAndClear[] = "\r\033[K";
static std::mutex s_terminal; // guards the two below and every write to standard output
static bool s_progressShown = false;
static gint64 s_progressDrawnAt = 0;

static bool StandardOutputIsTerminal()
{
    static const bool terminal = isatty(STDOUT_FILENO) == 1;
    return terminal;
}

// Caller holds s_terminal.
static void ClearProgressLine()
{
    if (!s_progressShown)
        return;
    fputs(kReturnAndClear, stdout);
    s_progressShown = false;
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
    if (!StandardOutputIsTerminal() || progress.currentDone == 0)
        return;
    const gint64 now = g_get_monotonic_time();
    std::lock_guard<std::mutex> lock(s_terminal);
    if (s_progressDrawnAt != 0 && now - s_progressDrawnAt < kRedrawMicroseconds)
        return;
    g_autofree char* line = TerminalProgressLine(progress);
    std::string text = line;
    if (text.size() > TerminalColumns())
        text.resize(TerminalColumns());
    printf("\r%s\033[K", text.c_str());
    fflush(stdout);
    s_progressShown = true;
    s_progressDrawnAt = now;
}

static void PrintText(const char* text)
{
    std::lock_guard<std::mutex> lock(s_terminal);
    ClearProgressLine();
    fputs(text, stdout);
}

static void PrintLine(const char* text)
{
    std::lock_guard<std::mutex> lock(s_terminal);
    ClearProgressLine();
    puts(text);
}

static void PrintStatusOnly(const char* text, double)
{
    PrintLine(text);
}

static void IgnoreFraction(double) {}

static void PrintDetailsWhenVerbose(const char* text)
{
    if (g_Verbose)
        PrintLine(text);
}

static void PrintSpace(SpaceFigure figure, double gigabytes)
{
    g_autofree char* text = FormatSpaceFigure(figure, gigabytes);
    std::lock_guard<std::mutex> lock(s_terminal);
    ClearProgressLine();
    printf(figure == SpaceFigure::Required ? "Required installation size: %s\n" : "Available space: %s\n", text);
}

static void Nothing() {}

static void NothingAfterDownloads(bool) {}

// Without the shutdown sequence the run's private package folder, which no
// later run reuses, would stay in the temporary directory, and so would the
// staging folders of packages still being unpacked in the install folder.
[[noreturn]] static void EndConsoleRun(RunOutcome outcome, const char*)
{
    StreamingInstall::Abandon();
    ComponentDownloader::Cleanup();
    exit(outcome == RunOutcome::Succeeded ? 0 : 1);
}

// The failure has been printed where it happened; a console run stops at the first.
static FailureChoice EndAfterFailure(FailureKind kind, const char*, const char*)
{
    if (kind == FailureKind::Installation)
        PrintLine(kInstallationFailed);
    EndConsoleRun(RunOutcome::Failed, nullptr);
}

const RunOutput kConsoleOutput = {
    PrintText,
    PrintLine,
    PrintStatusOnly,
    IgnoreFraction,
    PrintDetailsWhenVerbose,
    PrintSpace,
    ShowProgressOnTerminal,
    EndAfterFailure,
    Nothing,
    Nothing,
    NothingAfterDownloads,
    Nothing,
    Nothing,
    EndConsoleRun,
};
