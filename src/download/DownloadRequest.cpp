/*
 * Sets up and tears down a download request and records why its attempt failed. The constructor
 * ties the background digest to the request's own checksums, so the destructor must stop that
 * digest before freeing them. Both failure methods end in the same record.
 */
#include "download/DownloadRequest.h"

#include <unistd.h>

#include "common/RunOutput.h"

static const char kCancelled[] = "Download of '%s' cancelled by user\n";
static const char kCancelledCause[] = "cancelled by user";
static const char kStoppedCause[] = "stopped";

Download::Download(char* url, char* destination, char* md5, CompletionCallback onCompleted,
                   ProgressCallback onProgress, const RequestBounds& bounds)
    : url(url), destination(destination), md5(md5), onCompleted(onCompleted), onProgress(onProgress),
      bounds(bounds), checksum(g_checksum_new(G_CHECKSUM_MD5)),
      digest(checksum, BackgroundDigest::kRingBytes, BackgroundDigest::Priority::Yielding)
{
    errorText[0] = '\0';
    if (!bounds.sha256.empty())
        digest.AlsoInto(&sha256);
}

Download::~Download()
{
    digest.Discard(); // before the checksum it feeds goes away
    // -1 marks a descriptor already closed or passed on, so only those the request still owns are
    // closed.
    if (fd != -1)
        close(fd);
    if (resultFd != -1)
        close(resultFd);
    g_free(partPath);
    g_checksum_free(checksum);
}

void Download::Fail(const std::string& message, const std::string& cause, bool transient, bool partUsable)
{
    // retryAfterSeconds is not touched, so a wait the server asked for survives a later Fail.
    failure.failed = true;
    failure.message = message;
    failure.cause = cause;
    failure.transient = transient;
    failure.partUsable = partUsable;
}

void Download::FailCancelled()
{
    // The empty message keeps a stop by the run itself silent.
    if (DownloadManager::CancelledByUser())
        Fail(FormattedText(kCancelled, url), kCancelledCause, false);
    else
        Fail("", kStoppedCause, false);
}
