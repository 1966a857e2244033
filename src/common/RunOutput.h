// What a run tells its user, and the one way it ends. main chooses one record
// for the run mode before anything is said; until then (and after
// UseRunOutput(nullptr)) a silent record is in force: it says nothing, ends
// nothing, and answers a failure with Stop. The subsystems call Output() and
// never ask which mode they are in.
//
// Main thread only, except print, PrintMessage and FormattedText, which any
// thread may call.
#pragma once

#include <string>

#include <glib.h>

enum class FailureKind { Download, Installation };
enum class FailureChoice { Stop, Retry, Skip };
// Rejected: the license was not accepted. Interrupted: a signal ended the run.
enum class RunOutcome { Succeeded, Failed, Rejected, Interrupted };
enum class SpaceFigure { Required, Available };

// Where the download pass stands: finished packages, the one in flight, the rate.
struct DownloadProgress {
    guint64 totalDone;
    guint64 totalSize;
    guint64 currentDone;
    guint64 currentSize;
    double bytesPerSecond;        // over the last quarter second or so
    double averageBytesPerSecond; // over the last several seconds, for the time left; 0 while unknown
    guint64 fileNumber;           // the package in flight, counted from 1, of fileCount
    guint64 fileCount;
    const char* title;            // of the package in flight, or null; valid during the call
    bool waitingToRetry;          // a transfer waits for its next attempt
};

struct RunOutput {
    void (*print)(const char* text);                       // text as given, to standard output
    void (*downloadStatus)(const char* text);              // the download pass in words
    void (*installStatus)(const char* text, double done);  // the installation in words; done in 0..1
    void (*installProgress)(double done);                  // within a package; done in 0..1
    void (*details)(const char* text);                     // the installation details log
    void (*space)(SpaceFigure figure, double gigabytes);
    void (*downloadProgress)(const DownloadProgress& progress); // null: nobody watches
    // mayPass: the cause may pass by itself (a transient network failure), so
    // trying again is worth offering first.
    FailureChoice (*askAfterFailure)(FailureKind kind, const char* title, const char* cause, bool mayPass);
    void (*listReady)();                                   // a component list is loaded
    void (*downloadsBegan)();
    void (*downloadsEnded)(bool stopped);                  // stopped: by the user, after a failure
    void (*installationBegan)();
    void (*installationEnded)();
    void (*listUnavailable)(const char* message);          // no component list can be had; message: why, for the user
};

const RunOutput& Output();
void UseRunOutput(const RunOutput* output);

// Formats and hands the text to Output().print.
void PrintMessage(const char* format, ...) G_GNUC_PRINTF(1, 2);

// The text PrintMessage would print, for a caller that keeps it (a failure's cause).
std::string FormattedText(const char* format, ...) G_GNUC_PRINTF(1, 2);

// The system's text for an errno value. Any thread: g_strerror caches its
// texts in a table shared with the main thread, behind a lock that
// ThreadSanitizer cannot see.
std::string SystemErrorText(int error);

