#include "app/ConsoleOutput.h"

#include <cstdio>
#include <cstdlib>

#include "app/Interruption.h"
#include "app/Options.h"
#include "app/RunReport.h"
#include "catalogue/ComponentManager.h"
#include "download/ComponentDownloader.h"
#include "download/DownloadManager.h"
#include "install/Installation.h"
#include "install/Locations.h"
#include "install/Receipt.h"

static const char* const kInstallationFailed = "Installation failed, aborting";
static const char* const kInstallationInterrupted = "Installation interrupted";

// Set while the installation's idle callback runs: an interruption then lets
// it stop at its next entry and clear up after itself before the run ends.
static bool s_installing = false;

static void PrintText(const char* text)
{
    RunReport::NotePrinted(text);
    fputs(text, stdout);
}

static void PrintLine(const char* text)
{
    RunReport::NotePrinted(text);
    puts(text);
}

static void PrintStatusOnly(const char* text, double)
{
    PrintLine(text);
}

static void PrintTextOnStandardError(const char* text)
{
    RunReport::NotePrinted(text);
    fputs(text, stderr);
}

static void PrintLineOnStandardError(const char* text)
{
    RunReport::NotePrinted(text);
    fprintf(stderr, "%s\n", text);
}

static void PrintStatusOnStandardError(const char* text, double)
{
    PrintLineOnStandardError(text);
}

static void PrintDetailsOnStandardErrorWhenVerbose(const char* text)
{
    if (g_Verbose)
        fprintf(stderr, "%s\n", text);
}

static void PrintSpaceOnStandardError(SpaceFigure figure, double gigabytes)
{
    g_autofree char* text = FormatSpaceFigure(figure, gigabytes);
    fprintf(stderr, figure == SpaceFigure::Required ? "Required installation size: %s\n" : "Available space: %s\n",
            text);
}

static void IgnoreFraction(double) {}

static void PrintDetailsWhenVerbose(const char* text)
{
    if (g_Verbose)
        puts(text);
}

static void PrintSpace(SpaceFigure figure, double gigabytes)
{
    g_autofree char* text = FormatSpaceFigure(figure, gigabytes);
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

static void StopTransfers()
{
    Installation::Cancel();
    DownloadManager::CancelAllDownloads();
    DownloadManager::Cleanup();
}

// Without the shutdown sequence the run's private package folder, which no
// later run reuses, would stay in the temporary directory; every end stops
// the transfers first, since one may still be writing there. Whatever ends a run
// once a signal has come (a transfer failing as it is stopped, say), the run
// was interrupted. A report that was asked for and cannot be written fails
// the run: whoever reads it would otherwise find nothing, or an older one.
[[noreturn]] static void EndConsoleRun(RunOutcome outcome, const char*)
{
    if (Interruption::Signal())
        outcome = RunOutcome::Interrupted;
    StopTransfers();
    ComponentDownloader::Cleanup();
    if (outcome == RunOutcome::Interrupted)
        PrintMessage("%s\n", kInstallationInterrupted);
    int status = ExitStatusFor(outcome);
    if (g_ReportLocation && !g_ListComponents && !RunReport::Write(g_ReportLocation, outcome, status) && status == 0)
        status = 1;
    ComponentManager::Cleanup();
    Receipt::Reset();
    fflush(stdout);
    fflush(stderr);
    exit(status);
}

// The failure has been printed where it happened; a console run stops at the first.
static FailureChoice EndAfterFailure(FailureKind kind, const char* title, const char* cause)
{
    RunReport::NoteFailure(kind, title, cause);
    if (kind == FailureKind::Installation)
        PrintMessage("%s\n", kInstallationFailed);
    EndConsoleRun(RunOutcome::Failed, nullptr);
}

void InterruptConsoleRun()
{
    if (s_installing) {
        Installation::Cancel();
        return;
    }
    EndConsoleRun(RunOutcome::Interrupted, nullptr);
}

const RunOutput kConsoleOutput = {
    PrintText,
    PrintLine,
    PrintStatusOnly,
    IgnoreFraction,
    PrintDetailsWhenVerbose,
    PrintSpace,
    nullptr,
    EndAfterFailure,
    Nothing,
    Nothing,
    NothingAfterDownloads,
    InstallationBegan,
    InstallationEnded,
    EndConsoleRun,
};

const RunOutput kConsoleOutputOnStandardError = {
    PrintTextOnStandardError,
    PrintLineOnStandardError,
    PrintStatusOnStandardError,
    IgnoreFraction,
    PrintDetailsOnStandardErrorWhenVerbose,
    PrintSpaceOnStandardError,
    nullptr,
    EndAfterFailure,
    Nothing,
    Nothing,
    NothingAfterDownloads,
    InstallationBegan,
    InstallationEnded,
    EndConsoleRun,
};
