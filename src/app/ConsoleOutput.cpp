#include "app/ConsoleOutput.h"

#include <cstdio>
#include <cstdlib>

#include "app/Options.h"
#include "download/ComponentDownloader.h"
#include "install/Locations.h"
#include "install/StreamingInstall.h"

static const char* const kInstallationFailed = "Installation failed, aborting";

static void PrintText(const char* text)
{
    fputs(text, stdout);
}

static void PrintLine(const char* text)
{
    puts(text);
}

static void PrintStatusOnly(const char* text, double)
{
    puts(text);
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
        puts(kInstallationFailed);
    EndConsoleRun(RunOutcome::Failed, nullptr);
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
    Nothing,
    Nothing,
    EndConsoleRun,
};
