/*
 * Sends what the run says through a table of functions, reached by one pointer that UseRunOutput
 * swaps. The pointer has no lock, so it must be set before other threads print.
 */
#include "common/RunOutput.h"

#include <cstdarg>
#include <cstring>

// Until main chooses a record, nothing is said and a failure stops the work.
static void SayNothing(const char*) {}
static void ShowNoInstallStatus(const char*, double) {}
static void ShowNoFraction(double) {}
static void ShowNoSpace(SpaceFigure, double) {}
static FailureChoice StopAfterFailure(FailureKind, const char*, const char*, bool) { return FailureChoice::Stop; }
static void NoteNothing() {}
static void NoteNoDownloadsEnd(bool) {}
static void SayNothingOfTheList(const char*) {}

// Entries are matched to RunOutput's members by position; swapping two of the same type would
// still compile.
static const RunOutput kSilentOutput = {
    SayNothing,          // print
    SayNothing,          // downloadStatus
    ShowNoInstallStatus, // installStatus
    ShowNoFraction,      // installProgress
    SayNothing,          // details
    ShowNoSpace,         // space
    nullptr,             // downloadProgress: nobody watches
    StopAfterFailure,    // askAfterFailure
    NoteNothing,         // listReady
    NoteNothing,         // downloadsBegan
    NoteNoDownloadsEnd,  // downloadsEnded
    NoteNothing,         // installationBegan
    NoteNothing,         // installationEnded
    SayNothingOfTheList, // listUnavailable
};

static const RunOutput* s_output = &kSilentOutput;

const RunOutput& Output()
{
    return *s_output;
}

void UseRunOutput(const RunOutput* output)
{
    // Keeps the pointer, not a copy, so the record must outlive its use.
    s_output = output ? output : &kSilentOutput;
}

void PrintMessage(const char* format, ...)
{
    va_list arguments;
    va_start(arguments, format);
    g_autofree char* text = g_strdup_vprintf(format, arguments);
    va_end(arguments);
    // The text is freed on return, so print must copy whatever it keeps.
    Output().print(text);
}

std::string FormattedText(const char* format, ...)
{
    va_list arguments;
    va_start(arguments, format);
    g_autofree char* text = g_strdup_vprintf(format, arguments);
    va_end(arguments);
    // The std::string is built before g_autofree releases the buffer.
    return text;
}

std::string SystemErrorText(int error)
{
    char text[256];
    // The GNU strerror_r returns the text's address, which may not be the local buffer, so its
    // result is used and copied into the string before the buffer goes.
    return strerror_r(error, text, sizeof text);
}

