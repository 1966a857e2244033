// Fetches one URL into one file, each request on a worker thread of its own.
//
// Main thread only: DownloadFile, CancelAllDownloads, Initialize, Cleanup.
// Worker thread: the header and body callbacks, WriteChunk, Finalize,
// CleanupDownload and the progress callback, with the bytes received so far.
// The completion callback runs exactly once per request, on the main thread,
// whatever the outcome; the destination is replaced only when it reports success,
// and no temporary file outlives the request. Transfers are bounded by `limits`,
// and CancelAllDownloads ends a silent transfer within about a second.
#pragma once

#include "download/BackgroundDigest.h"

#include <glib.h>

#include <atomic>
#include <future>
#include <regex>
#include <vector>

// Bounds on a transfer, so that a dead or stalled peer can neither hang the
// run nor keep Cancel from taking effect.
struct TransferLimits {
    long connectTimeoutSeconds;
    long stallBytesPerSecond; // a transfer slower than this ...
    long stallSeconds;        // ... for this long is abandoned
    long maxRedirects;
};

class DownloadManager {
public:
    typedef void (*CompletionCallback)(char* url, char* destination, bool success);
    typedef void (*ProgressCallback)(char* url, unsigned long bytesReceived);

    struct Download {
        char* url;
        char* destination;
        char* tempPath;
        char* md5;
        int fd;
        CompletionCallback onCompleted;
        ProgressCallback onProgress;
        guint64 bytesReceived;
        GChecksum* checksum;
        bool headerAccepted;
        bool success;
        // Set by the worker as its very last touch of the request, once the
        // completion is posted; the main thread reads the request only after it.
        std::atomic<bool> posted;
        // Hashes the body beside the transfer; `checksum` is complete after Finish.
        BackgroundDigest digest;

        Download(char* url, char* destination, char* md5, CompletionCallback onCompleted,
                 ProgressCallback onProgress);
        ~Download();
        Download(const Download&) = delete;
        Download& operator=(const Download&) = delete;

        bool WriteChunk(const char* data, unsigned long length);
        bool Finalize(bool accept);
    };

    static void Initialize();
    static void Cleanup();
    static void DownloadFile(char* url, char* destination, char* md5, CompletionCallback onCompleted,
                             ProgressCallback onProgress);
    static void CancelAllDownloads();
    // Stops and waits for every worker; the default limits again.
    static void Reset();
    static void CleanupDownload(Download* request);

    static std::atomic<bool> cancelDownloads;
    static std::vector<std::future<bool>> s_downloads;
    static const std::regex s_statusLineRegex;
    static TransferLimits limits;
};

// Status code of an HTTP/1.1 status line, 0 when the text is not one.
long GET_STATUS(const char* line, unsigned long length);
