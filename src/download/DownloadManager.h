// Fetches one URL into one file. Each attempt runs on a worker thread of its own;
// the file grows as DESTINATION.part beside its destination, locked against
// other runs, and is renamed into place only when its digest matches.
//
// Main thread only: DownloadFile, CancelAllDownloads, Initialize, Cleanup, Reset.
// Worker thread: the progress callback, with the bytes the file holds so far.
// A transient failure is retried after a wait on the main thread (said through
// Output().downloadStatus), asking only for the missing bytes when the server can
// say they belong to the same file. The completion runs exactly once per request,
// on the main thread, whatever the outcome; CancelAllDownloads ends a silent
// transfer or a wait within about a second.
#pragma once

#include <glib.h>

#include <atomic>
#include <string>
#include <vector>

// Bounds on a transfer, so that a dead or stalled peer can neither hang the
// run nor keep Cancel from taking effect, and how failures are retried.
struct TransferLimits {
    long connectTimeoutSeconds;
    long stallBytesPerSecond; // a transfer slower than this ...
    long stallSeconds;        // ... for this long is abandoned
    long maxRedirects;
    int retries;                 // after the first attempt, for transient failures
    int firstRetryDelaySeconds;  // doubled for each further retry
    int longestRetryAfterSeconds; // a server's Retry-After up to this is waited for
};

// What one request asks for beyond its URL, destination and digest.
struct RequestBounds {
    guint64 maxBytes = 0;     // the file may not grow past this; 0: no bound
    bool keepPartial = false; // a failed or cancelled request leaves its .part for a later run
    std::vector<std::string> headers; // "Name: value" lines sent with every attempt
    std::string sha256;       // lower-case hex the file must match beside its MD5; empty: none
};

// How a request ended, handed to its completion on the main thread.
struct DownloadResult {
    char* url;             // as given to DownloadFile; the completion may release it
    char* destination;     // likewise
    bool success;
    bool alreadyThere;     // another run finished the file while this one waited; nothing was fetched
    guint64 bytesReceived; // body bytes received over every attempt
    int fd;                // success: the verified file, open for reading at its start; take it
                           // (set -1) or it is closed after the completion
    std::string cause;     // failure: why, in a few words ("connection refused", "HTTP 503")
    bool transient;        // failure: of a kind that may pass (retried while retries were left)
};

class DownloadManager {
public:
    typedef void (*CompletionCallback)(DownloadResult& result);
    typedef void (*ProgressCallback)(char* url, unsigned long bytesInFile);

    struct Download;

    static void Initialize();
    static void Cleanup();
    static void DownloadFile(char* url, char* destination, char* md5, CompletionCallback onCompleted,
                             ProgressCallback onProgress, const RequestBounds& bounds = RequestBounds());
    // Who stops the transfers. Only the user's cancel is said, once for each
    // transfer it ends; a run that stops them for a reason of its own (a
    // failure, a refused license, its end) says that reason itself.
    enum class CancelReason { User, Run };
    static void CancelAllDownloads(CancelReason reason = CancelReason::User);
    // How many requests wait for their next attempt. Main thread.
    static size_t RetryWaits();
    // Stops and waits for every worker; the default limits again.
    static void Reset();

    // Whether CancelAllDownloads came after the last DownloadFile; any thread.
    static bool CancelRequested();
    // Whether one of those cancels was the user's; any thread.
    static bool CancelledByUser();
    // The same flag, for work that stops on it (PackageFile::Hash); any thread.
    static const std::atomic<bool>* CancelFlag();
    // The bounds of every transfer. Read by the workers, so changed (main
    // thread) only while no request is in flight.
    static const TransferLimits& Limits();
    static void SetLimits(const TransferLimits& limits);

private:
    static std::atomic<bool> cancelDownloads;
    static std::atomic<bool> cancelledByUser;
    static TransferLimits limits;
};

// The file a download grows in before it is renamed to its destination (g_free it).
char* PartialFilePath(const char* destination);

// Status code of an HTTP/1.1 status line, 0 when the text is not one.
long GET_STATUS(const char* line, unsigned long length);
