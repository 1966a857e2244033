#include "download/TransferAttempt.h"

#include <curl/curl.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <sys/file.h>
#include <unistd.h>

#include "OrvexConfig.h"
#include "common/RunOutput.h"
#include "download/PartFile.h"

static const char kHeaderRejected[] = "Error %d getting '%s'\n";
static const char kTransferFailed[] = "Download of '%s' failed %d\n";
// A line of its own: with transfers side by side the next line printed may be
// another package's, which must not run on after it.
static const char kChecksumMismatch[] = "Checksum for downloaded '%s' (%s) doesn't match expectation (%s)\n";
static const char kMoveFailed[] = "Could not move '%s' to '%s': %s\n";
static const char kReplaced[] = "Error: '%s' was replaced during the download\n";

static const char kReplacedCause[] = "'%s' was replaced during the download";
static const char kOffersTooMuch[] = "the server offers %" G_GUINT64_FORMAT " bytes; at most %" G_GUINT64_FORMAT
                                     " are expected";
static const char kLongerThanBound[] = "more than the %" G_GUINT64_FORMAT " bytes expected";
static const char kUserAgent[] = "OrvexSetup/";

// Library and system texts start with a capital; a cause reads on after a colon.
static std::string LowerFirst(std::string text)
{
    if (!text.empty())
        text[0] = g_ascii_tolower(text[0]);
    return text;
}

static bool IsTransientStatus(long status)
{
    return status == 408 || status == 429 || status == 500 || status == 502 || status == 503 || status == 504;
}

static std::string StatusCause(long status)
{
    return status == 0 ? std::string("no HTTP/1.1 status line") : FormattedText("HTTP %ld", status);
}

static bool WriteChunk(Download* request, const char* data, size_t length)
{
    size_t written = 0;
    while (written < length) {
        const ssize_t result = write(request->fd, data + written, length - written);
        if (result < 0 && errno == EINTR)
            continue;
        if (result <= 0) {
            PartFile::FailToWrite(request, SystemErrorText(result < 0 ? errno : ENOSPC));
            return false;
        }
        written += result;
    }
    request->bytesInFile += length;
    request->bytesReceived += length;
    request->digest.Feed(data, length);
    if (request->onProgress)
        request->onProgress(request->url, request->bytesInFile);
    return true;
}

static std::string Trimmed(const char* data, size_t length)
{
    while (length > 0 && (data[length - 1] == '\r' || data[length - 1] == '\n' || data[length - 1] == ' ' ||
                          data[length - 1] == '\t'))
        --length;
    size_t start = 0;
    while (start < length && (data[start] == ' ' || data[start] == '\t'))
        ++start;
    return std::string(data + start, length - start);
}

static void CaptureHeader(ResponseHead& head, const char* data, size_t length)
{
    const char* colon = static_cast<const char*>(memchr(data, ':', length));
    if (!colon)
        return;
    const std::string name(data, colon - data);
    const std::string value = Trimmed(colon + 1, length - (colon + 1 - data));
    if (g_ascii_strcasecmp(name.c_str(), "ETag") == 0)
        head.etag = value;
    else if (g_ascii_strcasecmp(name.c_str(), "Last-Modified") == 0)
        head.lastModified = value;
    else if (g_ascii_strcasecmp(name.c_str(), "Content-Range") == 0)
        head.contentRange = value;
    else if (g_ascii_strcasecmp(name.c_str(), "Retry-After") == 0)
        head.retryAfter = value;
    else if (g_ascii_strcasecmp(name.c_str(), "Location") == 0)
        head.location = !value.empty();
    else if (g_ascii_strcasecmp(name.c_str(), "Content-Length") == 0 && !value.empty() &&
             g_ascii_isdigit(value[0]))
        head.contentLength = g_ascii_strtoll(value.c_str(), nullptr, 10);
}

// A weak ETag may not be used for a range; a date may.
static std::string ValidatorOf(const ResponseHead& head)
{
    if (!head.etag.empty() && head.etag.compare(0, 2, "W/") != 0 && PartFile::IsValidatorText(head.etag))
        return head.etag;
    return PartFile::IsValidatorText(head.lastModified) ? head.lastModified : "";
}

// Seconds from a Retry-After value (a count, or an HTTP date); -1 when there is none.
static long RetryAfterSeconds(const std::string& value)
{
    if (value.empty())
        return -1;
    if (g_ascii_isdigit(value[0]))
        return g_ascii_strtoll(value.c_str(), nullptr, 10);
    const time_t when = curl_getdate(value.c_str(), nullptr);
    if (when == -1)
        return -1;
    return std::max<long>(0, when - time(nullptr));
}

static bool RangeStartsAt(const std::string& contentRange, guint64 start)
{
    const std::string expected = "bytes " + std::to_string(start) + "-";
    return contentRange.compare(0, expected.size(), expected) == 0;
}

static bool IsStatusLine(const char* data, size_t length)
{
    return length >= 5 && memcmp(data, "HTTP/", 5) == 0;
}

static long LenientStatus(const char* data, size_t length)
{
    const char* blank = static_cast<const char*>(memchr(data, ' ', length));
    return blank ? strtol(blank + 1, nullptr, 10) : 0;
}

// Only the first status line is judged by its form; a rejected one is read to
// the end of its headers, for a Retry-After, before the transfer stops.
static bool JudgeFirstStatusLine(Download* request, const char* data, size_t length)
{
    request->firstStatusSeen = true;
    const long status = GET_STATUS(data, length);
    if (request->rangeSent && status == 416) {
        request->restartWithoutRange = true;
        return false;
    }
    if (status < 200 || status > 399) {
        request->Fail(FormattedText(kHeaderRejected, static_cast<int>(status), request->url), StatusCause(status),
             IsTransientStatus(status));
        return true;
    }
    if (DownloadManager::CancelRequested()) {
        request->FailCancelled();
        return false;
    }
    return true;
}

// The end of a response's headers. For the response whose body is the
// content (no redirect to follow), decides what that body is: the rest of
// the file (206 from the right offset), the whole file again (200), or
// nothing usable (416, a range elsewhere: the file starts over).
static bool AcceptResponseHead(Download* request)
{
    const ResponseHead& head = request->head;
    if (request->failure.failed) {
        if (head.status == 429 || head.status == 503)
            request->failure.retryAfterSeconds = RetryAfterSeconds(head.retryAfter);
        return false;
    }
    if (head.status >= 300 && head.status < 400 && head.location)
        return true;
    if (request->rangeSent && head.status == 416) {
        request->restartWithoutRange = true;
        return false;
    }
    if (head.status < 200 || head.status > 299)
        return true; // judged by its code once the transfer ends
    if (request->rangeSent && head.status == 206 && !RangeStartsAt(head.contentRange, request->bytesInFile)) {
        request->restartWithoutRange = true;
        return false;
    }
    if (request->rangeSent && head.status != 206 && !PartFile::StartOver(request))
        return false;
    if (!request->rangeSent && head.status == 206) {
        request->Fail("", "HTTP 206 to a request for the whole file", false, false);
        return false;
    }
    if (!request->rangeSent) {
        request->validator = ValidatorOf(head);
        if (request->sharedPart && request->bounds.keepPartial && !request->validator.empty())
            PartFile::WriteValidatorFile(request);
    }
    const guint64 bound = request->bounds.maxBytes;
    const guint64 offered = request->bytesInFile + static_cast<guint64>(std::max(0LL, head.contentLength));
    if (bound && head.contentLength >= 0 && offered > bound) {
        request->Fail("", FormattedText(kOffersTooMuch, offered, bound), false, false);
        return false;
    }
    return true;
}

static bool IsBlankLine(const char* data, size_t length)
{
    return (length == 2 && data[0] == '\r' && data[1] == '\n') || (length == 1 && data[0] == '\n');
}

static size_t OnDownloadHeader(char* data, size_t size, size_t count, void* userData)
{
    Download* request = static_cast<Download*>(userData);
    const size_t n = size * count;
    // With nothing passed, returning 0 would not stop the transfer; see OnDownloadData.
    if (n == 0)
        return n;
    if (IsStatusLine(data, n)) {
        request->head = ResponseHead();
        request->head.status = LenientStatus(data, n);
        if (!request->firstStatusSeen && !JudgeFirstStatusLine(request, data, n))
            return 0;
        return n;
    }
    if (!request->firstStatusSeen) {
        if (!JudgeFirstStatusLine(request, data, n))
            return 0;
        return n;
    }
    if (IsBlankLine(data, n))
        return AcceptResponseHead(request) ? n : 0;
    CaptureHeader(request->head, data, n);
    return n;
}

static size_t OnDownloadData(char* data, size_t size, size_t count, void* userData)
{
    Download* request = static_cast<Download*>(userData);
    const size_t n = size * count;
    // The library may pass an empty piece; a 0 returned for it is no error to the
    // library, so the transfer would run on.
    if (n == 0)
        return 0;
    if (DownloadManager::CancelRequested()) {
        request->FailCancelled();
        return 0;
    }
    const guint64 bound = request->bounds.maxBytes;
    if (bound && request->bytesInFile + n > bound) {
        request->Fail("", FormattedText(kLongerThanBound, bound), false, false);
        return 0;
    }
    return WriteChunk(request, data, n) ? n : 0;
}

// Called by the library at least about once a second even when no data arrives,
// so Cancel ends a silent transfer too.
static int OnTransferProgress(void*, curl_off_t, curl_off_t, curl_off_t, curl_off_t)
{
    return DownloadManager::CancelRequested() ? 1 : 0;
}

static const char* EnvironmentValue(const char* name)
{
    const char* value = getenv(name);
    return value && *value ? value : nullptr;
}

// Users behind a TLS-inspecting proxy name their own authority the way OpenSSL's
// tools and the curl command line read it; otherwise the library's default stands.
static bool SetCertificateAuthorities(CURL* curl)
{
    const char* bundle = EnvironmentValue("CURL_CA_BUNDLE");
    if (!bundle)
        bundle = EnvironmentValue("SSL_CERT_FILE");
    const char* folder = EnvironmentValue("SSL_CERT_DIR");
    if (bundle && (curl_easy_setopt(curl, CURLOPT_CAINFO, bundle) != CURLE_OK ||
                   curl_easy_setopt(curl, CURLOPT_PROXY_CAINFO, bundle) != CURLE_OK))
        return false;
    if (folder && (curl_easy_setopt(curl, CURLOPT_CAPATH, folder) != CURLE_OK ||
                   curl_easy_setopt(curl, CURLOPT_PROXY_CAPATH, folder) != CURLE_OK))
        return false;
    return true;
}

static bool SetRange(CURL* curl, Download* request)
{
    if (!request->rangeSent)
        return true;
    request->range = std::to_string(request->bytesInFile) + "-";
    return curl_easy_setopt(curl, CURLOPT_RANGE, request->range.c_str()) == CURLE_OK;
}

// The request's own headers, and If-Range for a resumed file; null when there
// are none, or (with failed set) when the list cannot be made.
static curl_slist* RequestHeaders(const Download* request, bool* failed)
{
    std::vector<std::string> lines = request->bounds.headers;
    if (request->rangeSent)
        lines.push_back("If-Range: " + request->validator);
    curl_slist* headers = nullptr;
    for (const std::string& line : lines) {
        curl_slist* longer = curl_slist_append(headers, line.c_str());
        if (!longer) {
            curl_slist_free_all(headers);
            *failed = true;
            return nullptr;
        }
        headers = longer;
    }
    return headers;
}

// Bytes the library reads from the connection at a time, and so hands to the
// write callback (file, digest ring, listeners) at most at once.
static const long kReceiveBufferBytes = 256 * 1024;

static bool SetTransferOptions(CURL* curl, Download* request, curl_slist* headers)
{
    static const std::string userAgent = std::string(kUserAgent) + OrvexConfig::OrvexVersion;
    const TransferLimits& limits = DownloadManager::Limits();
    // A request that starts over https never continues over plain http.
    const bool secure = g_ascii_strncasecmp(request->url, "https:", 6) == 0;
    return curl_easy_setopt(curl, CURLOPT_URL, request->url) == CURLE_OK &&
           curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, OnDownloadData) == CURLE_OK &&
           curl_easy_setopt(curl, CURLOPT_WRITEDATA, request) == CURLE_OK &&
           curl_easy_setopt(curl, CURLOPT_BUFFERSIZE, kReceiveBufferBytes) == CURLE_OK &&
           curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, OnDownloadHeader) == CURLE_OK &&
           curl_easy_setopt(curl, CURLOPT_HEADERDATA, request) == CURLE_OK &&
           curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, request->errorText) == CURLE_OK &&
           curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L) == CURLE_OK &&
           // Only HTTP/1.1 status lines are accepted, so never negotiate a later version.
           curl_easy_setopt(curl, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_1_1) == CURLE_OK &&
           curl_easy_setopt(curl, CURLOPT_MAXREDIRS, limits.maxRedirects) == CURLE_OK &&
           // No settings file or list may make the installer read files or speak other protocols.
           curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https") == CURLE_OK &&
           curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, secure ? "https" : "http,https") ==
               CURLE_OK &&
           curl_easy_setopt(curl, CURLOPT_USERAGENT, userAgent.c_str()) == CURLE_OK &&
           curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, limits.connectTimeoutSeconds) ==
               CURLE_OK &&
           curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, limits.stallBytesPerSecond) ==
               CURLE_OK &&
           curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME, limits.stallSeconds) == CURLE_OK &&
           curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, OnTransferProgress) == CURLE_OK &&
           curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L) == CURLE_OK &&
           // A transfer stopped during a name lookup that gets no answer would
           // otherwise wait for the lookup to give up (a minute or more); its
           // thread is left to end by itself.
           curl_easy_setopt(curl, CURLOPT_QUICK_EXIT, 1L) == CURLE_OK &&
           // A proxy's reply to CONNECT is not the server's status line.
           curl_easy_setopt(curl, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L) == CURLE_OK &&
           (!headers || curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers) == CURLE_OK) &&
           SetRange(curl, request) && SetCertificateAuthorities(curl);
}

static bool IsTransientError(CURLcode result)
{
    switch (result) {
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_CONNECT:
    case CURLE_OPERATION_TIMEDOUT:
    case CURLE_PARTIAL_FILE:
    case CURLE_GOT_NOTHING:
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
        return true;
    default:
        return false;
    }
}

// The cause of a failed transfer in a few words: the system's words for a
// refused or reset connection, the bound that a stalled one broke, else the
// library's own text.
static std::string CauseOfError(CURL* curl, CURLcode result, const Download* request)
{
    long osError = 0;
    if (curl_easy_getinfo(curl, CURLINFO_OS_ERRNO, &osError) != CURLE_OK)
        osError = 0;
    curl_off_t connectTime = 0;
    if (curl_easy_getinfo(curl, CURLINFO_CONNECT_TIME_T, &connectTime) != CURLE_OK)
        connectTime = 0;
    const TransferLimits& limits = DownloadManager::Limits();
    switch (result) {
    case CURLE_COULDNT_CONNECT:
        if (osError)
            return LowerFirst(SystemErrorText(osError));
        break;
    case CURLE_OPERATION_TIMEDOUT:
        if (connectTime == 0)
            return FormattedText("connect timeout: no connection within %ld s", limits.connectTimeoutSeconds);
        return FormattedText("stalled: under %ld bytes/s for %ld s", limits.stallBytesPerSecond, limits.stallSeconds);
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
        if (osError == ECONNRESET)
            return "connection reset";
        break;
    case CURLE_PARTIAL_FILE:
        return "connection closed before the body ended";
    case CURLE_GOT_NOTHING:
        return "connection closed before a reply";
    case CURLE_UNSUPPORTED_PROTOCOL:
        return "not an http or https URL";
    case CURLE_TOO_MANY_REDIRECTS:
        return FormattedText("more than %ld redirects", limits.maxRedirects);
    default:
        break;
    }
    return LowerFirst(request->errorText[0] ? request->errorText : curl_easy_strerror(result));
}

static void FailFromLibrary(CURL* curl, CURLcode result, Download* request)
{
    if (result == CURLE_ABORTED_BY_CALLBACK) {
        request->FailCancelled();
        return;
    }
    // A URL of another protocol fails like any refused transfer, with its line.
    const std::string message = result == CURLE_UNSUPPORTED_PROTOCOL ? FormattedText(kTransferFailed, request->url, 0) : "";
    request->Fail(message, CauseOfError(curl, result, request), IsTransientError(result));
}

// One request to the server; when its answer shows that the bytes on disk
// cannot be continued, the caller starts over and asks for everything.
static void TransferOnce(CURL* curl, Download* request)
{
    request->firstStatusSeen = false;
    request->restartWithoutRange = false;
    request->head = ResponseHead();
    request->errorText[0] = '\0';
    if (request->bytesInFile > 0 && request->validator.empty() && !PartFile::StartOver(request))
        return;
    if (!PartFile::TruncateTo(request, request->bytesInFile))
        return;
    request->rangeSent = request->bytesInFile > 0;
    bool headersFailed = false;
    curl_slist* headers = RequestHeaders(request, &headersFailed);
    curl_easy_reset(curl);
    const bool ready = !headersFailed && SetTransferOptions(curl, request, headers);
    const CURLcode result = ready ? curl_easy_perform(curl) : CURLE_FAILED_INIT;
    curl_slist_free_all(headers);
    if (request->failure.failed || request->restartWithoutRange)
        return;
    if (result != CURLE_OK) {
        FailFromLibrary(curl, result, request);
        return;
    }
    long code = 0;
    if (curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &code) != CURLE_OK)
        code = 0;
    if (DownloadManager::CancelRequested())
        request->FailCancelled();
    else if (code < 200 || code > 299)
        request->Fail(FormattedText(kTransferFailed, request->url, static_cast<int>(code)), StatusCause(code),
                      IsTransientStatus(code));
}

// A digest of the bytes so far that differs from what the list expects.
struct DigestMismatch {
    bool found = false;
    std::string digest;
    std::string expected;
};

// The digests of the bytes so far, without ending them: a file found short may
// still be continued. The MD5 is checked first, then the SHA-256 when given.
static DigestMismatch DigestsSoFar(Download* request)
{
    request->digest.Finish();
    DigestMismatch mismatch;
    GChecksum* copy = g_checksum_copy(request->checksum);
    const std::string md5 = g_checksum_get_string(copy);
    g_checksum_free(copy);
    if (request->md5 && md5 != request->md5) {
        mismatch = {true, md5, request->md5};
        return mismatch;
    }
    if (const char* expected = request->ExpectedSha256()) {
        const std::string sha256 = request->sha256.HexSoFar();
        if (sha256 != expected)
            mismatch = {true, sha256, expected};
    }
    return mismatch;
}

// A body that ended early without the server saying how long it was.
static bool EndedEarly(const Download* request)
{
    const guint64 bound = request->bounds.maxBytes;
    return bound && request->bytesInFile < bound;
}

// Bytes kept from an earlier attempt or run are not always what the server
// sent (a disk fault, a part another program wrote to): when the file they
// begin fails its digest, it is fetched once more from its first byte before
// the mismatch counts.
static bool KeptBytesFailTheDigest(Download* request)
{
    if (request->failure.failed || !request->rangeSent || (!request->md5 && !request->ExpectedSha256()) ||
        request->startedOverAfterMismatch || EndedEarly(request) || !DigestsSoFar(request).found)
        return false;
    request->startedOverAfterMismatch = true;
    return true;
}

// One rename on one filesystem: the destination is never seen half written.
// Only the file this request wrote is renamed: whoever may change entries in
// the folder could have put another in its place meanwhile.
static void MoveIntoPlace(Download* request)
{
    const DigestMismatch mismatch = DigestsSoFar(request);
    if (mismatch.found) {
        const char* digest = mismatch.digest.c_str();
        const char* expected = mismatch.expected.c_str();
        const std::string message = FormattedText(kChecksumMismatch, request->destination, digest, expected);
        if (EndedEarly(request))
            request->Fail(message,
                 FormattedText("connection closed after %" G_GUINT64_FORMAT " of %" G_GUINT64_FORMAT " bytes",
                        request->bytesInFile, request->bounds.maxBytes),
                 true);
        else
            request->Fail(message, FormattedText("checksum mismatch: %s, expected %s", digest, expected), false, false);
        return;
    }
    if (!PartFile::SameFile(request->fd, request->partPath)) {
        request->Fail(FormattedText(kReplaced, request->partPath), FormattedText(kReplacedCause, request->partPath),
             false, false);
        return;
    }
    if (rename(request->partPath, request->destination) != 0) {
        const std::string error = SystemErrorText(errno);
        request->Fail(FormattedText(kMoveFailed, request->partPath, request->destination, error.c_str()),
             FormattedText("could not move '%s' to '%s': %s", request->partPath, request->destination, error.c_str()), false,
             false);
        return;
    }
    if (request->sharedPart) {
        PartFile::RemoveIfPresent(PartFile::ValidatorPath(request));
        flock(request->fd, LOCK_UN); // a waiting run may take the package from here
    }
    if (lseek(request->fd, 0, SEEK_SET) != 0) {
        const std::string error = SystemErrorText(errno);
        request->Fail("", FormattedText("could not read '%s': %s", request->destination, error.c_str()), false, false);
        return;
    }
    request->resultFd = request->fd;
    request->fd = -1;
    request->success = true;
}

static int RetryDelaySeconds(const Download* request)
{
    const TransferLimits& limits = DownloadManager::Limits();
    const int backoff = limits.firstRetryDelaySeconds << std::min(request->attempt, 16);
    const long asked = request->failure.retryAfterSeconds;
    if (asked >= 0 && asked <= limits.longestRetryAfterSeconds)
        return std::max<int>(backoff, asked);
    return backoff;
}

// The end of an attempt on the worker: retried later (nothing printed yet), or
// the request ends here with the engine's line and its partial file dealt with.
static void SettleAttempt(Download* request)
{
    const AttemptFailure& failure = request->failure;
    request->willRetry = !request->success && failure.transient && request->attempt < DownloadManager::Limits().retries &&
                         !DownloadManager::CancelRequested();
    if (request->willRetry) {
        request->retryDelaySeconds = RetryDelaySeconds(request);
    } else if (!request->success) {
        if (!failure.message.empty())
            PrintMessage("%s", failure.message.c_str());
        PartFile::GiveUp(request, failure.partUsable);
    }
}

// Every path ends in SettleAttempt.
bool TransferAttempt::Perform(Download* request)
{
    request->failure = AttemptFailure();
    if (request->fd != -1 || PartFile::Prepare(request)) {
        if (!request->alreadyThere) {
            CURL* curl = curl_easy_init();
            if (!curl) {
                request->Fail("", "the download library could not start a transfer", false);
            } else {
                TransferOnce(curl, request);
                if (request->restartWithoutRange && PartFile::StartOver(request))
                    TransferOnce(curl, request);
                if (KeptBytesFailTheDigest(request) && PartFile::StartOver(request))
                    TransferOnce(curl, request);
                curl_easy_cleanup(curl);
            }
            if (!request->failure.failed)
                MoveIntoPlace(request);
        }
    }
    const bool succeeded = request->success;
    SettleAttempt(request);
    return succeeded;
}

// No real status line comes near this bound; a longer one is no status line.
static const unsigned long kLongestStatusLine = 4096;
static const char kStatusLinePrefix[] = "HTTP/1.1";

// "HTTP/1.1", blanks, three digits, blanks, a reason without line ends, CR LF:
// the whole text, read once from the left.
long GET_STATUS(const char* line, unsigned long length)
{
    const size_t prefixLength = sizeof kStatusLinePrefix - 1;
    if (length > kLongestStatusLine || length < prefixLength + 2 || memcmp(line, kStatusLinePrefix, prefixLength) != 0)
        return 0;
    const char* end = line + length - 2;
    if (end[0] != '\r' || end[1] != '\n')
        return 0;
    const char* at = line + prefixLength;
    if (at == end || *at != ' ')
        return 0;
    while (at < end && *at == ' ')
        ++at;
    if (end - at < 3 || !g_ascii_isdigit(at[0]) || !g_ascii_isdigit(at[1]) || !g_ascii_isdigit(at[2]))
        return 0;
    const long status = (at[0] - '0') * 100 + (at[1] - '0') * 10 + (at[2] - '0');
    at += 3;
    if (at == end || *at != ' ')
        return 0;
    for (; at < end; ++at) {
        if (*at == '\r' || *at == '\n')
            return 0;
    }
    return status;
}
