// One request of the download engine as its parts share it: the main thread
// makes it, one worker at a time owns it during an attempt, and it passes
// between them only through DownloadHandOver (the `posted` flag), so no field
// is ever touched by two threads at once.
//
// Whoever owns the request may call its members; nothing here keeps state.
#pragma once

#include <curl/curl.h>
#include <glib.h>

#include <atomic>
#include <string>

#include "download/BackgroundDigest.h"
#include "download/DownloadManager.h"

// Why an attempt failed, as far as its callbacks and the library could tell.
struct AttemptFailure {
    bool failed = false;
    bool transient = false;
    bool partUsable = true;      // the bytes on disk may still be resumed
    std::string message;         // the engine's own line, printed unless the request is retried
    std::string cause;
    long retryAfterSeconds = -1; // what the server asked for, when it did
};

// The headers of the response being received, as far as they decide what its body is.
struct ResponseHead {
    long status = 0;
    bool location = false;
    std::string etag;
    std::string lastModified;
    std::string contentRange;
    std::string retryAfter;
    long long contentLength = -1;
};

struct DownloadManager::Download {
    char* url;
    char* destination;
    char* md5;
    CompletionCallback onCompleted;
    ProgressCallback onProgress;
    RequestBounds bounds;

    // The file the bytes grow in: NAME.part (shared: locked, resumable by a later
    // run) or, when that cannot be had, a name of this run's own beside it.
    char* partPath = nullptr;
    bool sharedPart = false;
    int fd = -1;
    guint64 bytesInFile = 0;
    std::string validator; // If-Range value of the reply the file's bytes came from
    GChecksum* checksum;
    Sha256Digest sha256;     // fed only when bounds.sha256 is given
    // Hashes the body beside the transfer. Its digests are wanted only once the
    // last byte is in, while the package unpacking meanwhile is what the
    // installation waits for: its hashing yields when the cores are all busy.
    BackgroundDigest digest;

    int attempt = 0;
    guint64 bytesReceived = 0;
    bool startedOverAfterMismatch = false; // kept bytes failed the digest once: fetched again whole

    // The attempt in hand.
    bool firstStatusSeen = false;
    bool rangeSent = false;
    bool restartWithoutRange = false;
    std::string range;
    ResponseHead head;
    AttemptFailure failure;
    char errorText[CURL_ERROR_SIZE];

    // How it ended, for the main thread.
    bool success = false;
    bool alreadyThere = false;
    int resultFd = -1;
    bool willRetry = false;
    int retryDelaySeconds = 0;
    guint timer = 0;
    // Set by the worker as its very last touch of the request, once it is handed
    // to the main thread; the main thread reads the request only after it.
    std::atomic<bool> posted{false};

    Download(char* url, char* destination, char* md5, CompletionCallback onCompleted, ProgressCallback onProgress,
             const RequestBounds& bounds);
    ~Download();
    Download(const Download&) = delete;
    Download& operator=(const Download&) = delete;

    // The SHA-256 the file must match, or null.
    const char* ExpectedSha256() const { return bounds.sha256.empty() ? nullptr : bounds.sha256.c_str(); }
    // Records why the attempt in hand failed, in place of what was recorded before.
    void Fail(const std::string& message, const std::string& cause, bool transient, bool partUsable = true);
    // Cancelled (the user's Cancel, said, or the run's stop, silent): never
    // retried, the part kept for a later run when it may be.
    void FailCancelled();
};

typedef DownloadManager::Download Download;
