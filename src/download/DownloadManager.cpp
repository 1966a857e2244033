#include "download/DownloadManager.h"

#include <curl/curl.h>
#include <gio/gio.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/file.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

#include "OrvexConfig.h"
#include "app/RunOutput.h"
#include "download/PackageFile.h"

std::atomic<bool> DownloadManager::cancelDownloads(false);
std::vector<std::future<bool>> DownloadManager::s_downloads;

// A slow but working link (a poor mobile signal, a congested line) delivers far
// more than 100 bytes a second; a minute below that is a dead peer. Ten
// redirects are more than any download host chains, and end a redirect loop.
// Five attempts 1, 2, 4 and 8 s apart ride out a dropped line or a restarting
// mirror, as the usual download tools do, without keeping a dead host for long.
static const TransferLimits kDefaultLimits = {
    30,  // connectTimeoutSeconds
    100, // stallBytesPerSecond
    60,  // stallSeconds
    10,  // maxRedirects
    4,   // retries
    1,   // firstRetryDelaySeconds
    60,  // longestRetryAfterSeconds
};
TransferLimits DownloadManager::limits = kDefaultLimits;

static const char kHeaderRejected[] = "Error %d getting '%s'\n";
static const char kCancelled[] = "Download of '%s' cancelled by user\n";
static const char kTransferFailed[] = "Download of '%s' failed %d\n";
static const char kChecksumMismatch[] = "Checksum for downloaded '%s' (%s) doesn't match expectation (%s)";
static const char kWriteFailed[] = "Could not write '%s': %s\n";
static const char kTempFileFailed[] = "Could not create a temporary file for '%s': %s\n";
static const char kRemoveFailed[] = "Could not remove '%s': %s\n";
static const char kMoveFailed[] = "Could not move '%s' to '%s': %s\n";
static const char kWorkerFailed[] = "Could not start the download of '%s': %s\n";
static const char kRetrying[] = "Retrying '%s' in %d s: %s";
static const char kWaitingForOtherRun[] = "Waiting for another installation to finish downloading '%s'";
static const char kReplaced[] = "Error: '%s' was replaced during the download\n";

static const char kCancelledCause[] = "cancelled by user";
static const char kReplacedCause[] = "'%s' was replaced during the download";
static const char kOffersTooMuch[] = "the server offers %" G_GUINT64_FORMAT " bytes; at most %" G_GUINT64_FORMAT
                                     " are expected";
static const char kLongerThanBound[] = "more than the %" G_GUINT64_FORMAT " bytes expected";
static const char kPartSuffix[] = ".part";
static const char kValidatorSuffix[] = ".validator";
static const char kUserAgent[] = "OrvexSetup/";

// A held lock is tried again this often, so Cancel acts at once during the wait.
static const unsigned kLockPollMicroseconds = 100 * 1000;
// The URL and the validator of a partial file, each one line; anything longer
// was not written by this program.
static const off_t kLongestValidatorFile = 16 * 1024;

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
    BackgroundDigest digest; // hashes the body beside the transfer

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
             const RequestBounds& bounds)
        : url(url), destination(destination), md5(md5), onCompleted(onCompleted), onProgress(onProgress),
          bounds(bounds), checksum(g_checksum_new(G_CHECKSUM_MD5)), digest(checksum)
    {
        errorText[0] = '\0';
    }
    ~Download()
    {
        digest.Discard(); // before the checksum it feeds goes away
        if (fd != -1)
            close(fd);
        if (resultFd != -1)
            close(resultFd);
        g_free(partPath);
        g_checksum_free(checksum);
    }
    Download(const Download&) = delete;
    Download& operator=(const Download&) = delete;
};

typedef DownloadManager::Download Download;

// Requests waiting on the main thread for their next attempt.
static std::vector<Download*> s_waiting;

// Library and system texts start with a capital; a cause reads on after a colon.
static std::string LowerFirst(std::string text)
{
    if (!text.empty())
        text[0] = g_ascii_tolower(text[0]);
    return text;
}

char* PartialFilePath(const char* destination)
{
    return g_strconcat(destination, kPartSuffix, nullptr);
}

static std::string ValidatorPath(const Download* request)
{
    return std::string(request->partPath) + kValidatorSuffix;
}

// GLib and GIO set up process-wide state on first use (the default main context,
// the temporary folder, the VFS and its modules, error domains). Doing that on
// the main thread before the first worker starts orders it before every use there.
static void PrepareSharedGlibState()
{
    static bool prepared = false;
    if (prepared)
        return;
    prepared = true;
    g_main_context_default();
    g_get_tmp_dir();
    g_vfs_get_default();
    g_file_error_quark();
    g_io_error_quark();
    GFile* file = g_file_new_for_path(g_get_tmp_dir());
    g_object_unref(file);
}

static bool IsCancelled()
{
    return DownloadManager::cancelDownloads.load(std::memory_order_relaxed);
}

static void Fail(Download* request, const std::string& message, const std::string& cause, bool transient,
                 bool partUsable = true)
{
    AttemptFailure& failure = request->failure;
    failure.failed = true;
    failure.message = message;
    failure.cause = cause;
    failure.transient = transient;
    failure.partUsable = partUsable;
}

static void FailCancelled(Download* request)
{
    Fail(request, FormattedText(kCancelled, request->url), kCancelledCause, false);
}

// --- Handing over to the main thread ---------------------------------------

// GLib's idle queue hands data to the main thread, but its locks are invisible
// to ThreadSanitizer; the release of `ready` after the post and the acquire
// before the use state the hand-over where the checker can see it.
struct PostedStatus {
    std::string text;
    std::atomic<bool> ready{false};
};

static gboolean ShowPostedStatus(gpointer data)
{
    PostedStatus* status = static_cast<PostedStatus*>(data);
    while (!status->ready.load(std::memory_order_acquire))
        std::this_thread::yield();
    Output().downloadStatus(status->text.c_str());
    delete status;
    return G_SOURCE_REMOVE;
}

static void PostStatus(const std::string& text)
{
    PostedStatus* status = new PostedStatus;
    status->text = text;
    g_idle_add(ShowPostedStatus, status);
    status->ready.store(true, std::memory_order_release);
}

static void AwaitHandOver(Download* request)
{
    while (!request->posted.load(std::memory_order_acquire))
        std::this_thread::yield();
    request->posted.store(false, std::memory_order_relaxed);
}

static gboolean DeliverCompletion(gpointer data)
{
    Download* request = static_cast<Download*>(data);
    AwaitHandOver(request);
    DownloadResult result;
    result.url = request->url;
    result.destination = request->destination;
    result.success = request->success;
    result.alreadyThere = request->alreadyThere;
    result.bytesReceived = request->bytesReceived;
    result.fd = request->resultFd;
    result.cause = request->success ? std::string() : request->failure.cause;
    request->resultFd = -1;
    request->onCompleted(result);
    if (result.fd != -1)
        close(result.fd);
    delete request;
    return G_SOURCE_REMOVE;
}

// The store of `posted` is the poster's last touch of the request.
static void PostCompletion(Download* request)
{
    g_idle_add(DeliverCompletion, request);
    request->posted.store(true, std::memory_order_release);
}

// --- The partial file ------------------------------------------------------

// Whether path names the file open at fd, not a link to it or something put there since.
static bool SameFile(int fd, const char* path)
{
    struct stat open, named;
    return fstat(fd, &open) == 0 && fstatat(AT_FDCWD, path, &named, AT_SYMLINK_NOFOLLOW) == 0 &&
           open.st_dev == named.st_dev && open.st_ino == named.st_ino;
}

static void RemoveIfPresent(const std::string& path)
{
    if (unlink(path.c_str()) != 0 && errno != ENOENT)
        PrintMessage(kRemoveFailed, path.c_str(), SystemErrorText(errno).c_str());
}

// Leaves the part for a later run when it can be resumed, else removes it (only
// the file this request holds: another may have taken its name since).
static void GiveUpPartFile(Download* request, bool usable)
{
    if (request->fd == -1)
        return;
    const bool keep = request->bounds.keepPartial && request->sharedPart && usable && request->bytesInFile > 0 &&
                      !request->validator.empty();
    if (!keep) {
        if (SameFile(request->fd, request->partPath))
            RemoveIfPresent(request->partPath);
        if (request->sharedPart)
            RemoveIfPresent(ValidatorPath(request));
    }
    close(request->fd);
    request->fd = -1;
}

// A second name may be another file's, linked in where the system lets users
// link to files they do not own: writing through it would overwrite that file.
static bool IsOwnSingleLinkFile(int fd)
{
    struct stat info;
    return fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && info.st_uid == geteuid() && info.st_nlink == 1;
}

// A shared part's validator is rewritten as the download goes, so one that is
// there must be this user's file of one name, like the part itself.
static bool ValidatorIsOwn(const Download* request)
{
    const int fd = open(ValidatorPath(request).c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return errno == ENOENT;
    const bool own = IsOwnSingleLinkFile(fd);
    close(fd);
    return own;
}

// A name of this run's own beside the destination.
static int OpenPrivatePart(Download* request)
{
    g_free(request->partPath);
    request->partPath = g_strconcat(request->destination, kPartSuffix, "-XXXXXX", nullptr);
    request->sharedPart = false;
    const int fd = g_mkstemp_full(request->partPath, O_RDWR | O_CLOEXEC, 0644);
    if (fd < 0) {
        const int error = errno;
        Fail(request, FormattedText(kTempFileFailed, request->url, SystemErrorText(error).c_str()),
             FormattedText("could not create '%s': %s", request->partPath, SystemErrorText(error).c_str()), false);
    }
    return fd;
}

// NAME.part when it and its validator are this user's regular files of one
// name, or can be made; else, when something else holds either name (another
// user's part, a link, a FIFO, a second name of another file), a private part.
// The validator is looked at first, so that no part is made only to be left
// empty. O_NONBLOCK: a FIFO must not stop the open. Written 0644 before the
// umask, so a shared folder serves every account.
static int OpenPartFile(Download* request)
{
    g_free(request->partPath);
    request->partPath = PartialFilePath(request->destination);
    if (!ValidatorIsOwn(request))
        return OpenPrivatePart(request);
    const int fd = open(request->partPath, O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0644);
    if (fd >= 0) {
        const int flags = fcntl(fd, F_GETFL);
        if (IsOwnSingleLinkFile(fd) && flags != -1 && fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) == 0) {
            request->sharedPart = true;
            return fd;
        }
        close(fd);
        return OpenPrivatePart(request);
    }
    const int openError = errno;
    struct stat info;
    if (lstat(request->partPath, &info) == 0)
        return OpenPrivatePart(request);
    Fail(request, FormattedText(kTempFileFailed, request->url, SystemErrorText(openError).c_str()),
         FormattedText("could not create '%s': %s", request->partPath, SystemErrorText(openError).c_str()), false);
    return -1;
}

// Another run downloading the same package holds the lock; it is waited for,
// and Cancel acts within the poll. A folder without locks is used unlocked.
static bool LockPartFile(Download* request, int fd)
{
    bool announced = false;
    for (;;) {
        if (flock(fd, LOCK_EX | LOCK_NB) == 0)
            return true;
        if (errno == EINTR)
            continue;
        if (errno != EWOULDBLOCK)
            return true;
        if (IsCancelled()) {
            FailCancelled(request);
            return false;
        }
        if (!announced)
            PostStatus(FormattedText(kWaitingForOtherRun, request->destination));
        announced = true;
        g_usleep(kLockPollMicroseconds);
    }
}

// After waiting for another run: the package it finished, when that verifies.
static bool TakeFinishedDestination(Download* request)
{
    std::string refusal;
    const int fd = PackageFile::OpenTrusted(request->destination, refusal);
    if (fd == -1)
        return false;
    if (!PackageFile::Matches(fd, request->md5, &DownloadManager::cancelDownloads)) {
        close(fd);
        return false;
    }
    request->alreadyThere = true;
    request->success = true;
    request->resultFd = fd;
    return true;
}

static bool IsValidatorText(const std::string& text)
{
    if (text.empty())
        return false;
    for (char c : text) {
        if (c < 0x20 || c > 0x7e)
            return false;
    }
    return true;
}

// The URL, then the validator, each on a line of its own: a part left by
// another URL is not resumed.
static std::string ReadValidatorFile(const Download* request)
{
    const int fd = open(ValidatorPath(request).c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return "";
    struct stat info;
    std::string text;
    if (IsOwnSingleLinkFile(fd) && fstat(fd, &info) == 0 && info.st_size <= kLongestValidatorFile) {
        text.resize(info.st_size);
        if (pread(fd, &text[0], text.size(), 0) != static_cast<ssize_t>(text.size()))
            text.clear();
    }
    close(fd);
    const std::string expectedStart = std::string(request->url) + "\n";
    if (text.compare(0, expectedStart.size(), expectedStart) != 0 || text.empty() || text.back() != '\n')
        return "";
    const std::string validator = text.substr(expectedStart.size(), text.size() - expectedStart.size() - 1);
    return IsValidatorText(validator) ? validator : "";
}

// Without it the part cannot be resumed by a later run, which then starts over;
// so a failure here is no failure of the download. Emptied only once it is
// known to be this user's file of one name: O_TRUNC would empty whatever the
// name leads to first.
static void WriteValidatorFile(const Download* request)
{
    const std::string path = ValidatorPath(request);
    const std::string text = std::string(request->url) + "\n" + request->validator + "\n";
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0644);
    if (fd < 0)
        return;
    const bool written = IsOwnSingleLinkFile(fd) && ftruncate(fd, 0) == 0 &&
                         write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    const bool closed = close(fd) == 0;
    if (!written || !closed)
        RemoveIfPresent(path);
}

// A file already that long is left alone: on ext4 any truncation, even of an
// empty file to nothing, makes its close start writing the whole file out,
// which costs the installation tens of milliseconds a package.
static bool TruncateTo(Download* request, guint64 length)
{
    struct stat info;
    const bool sized = fstat(request->fd, &info) == 0 && static_cast<guint64>(info.st_size) == length;
    if ((sized || ftruncate(request->fd, length) == 0) &&
        lseek(request->fd, length, SEEK_SET) == static_cast<off_t>(length))
        return true;
    const int error = errno;
    Fail(request, FormattedText(kWriteFailed, request->partPath, SystemErrorText(error).c_str()),
         FormattedText("could not write '%s': %s", request->partPath, SystemErrorText(error).c_str()), false);
    return false;
}

// The file is emptied and the digest begins again; the reply now arriving (or
// the next request) brings the whole content.
static bool StartOver(Download* request)
{
    request->digest.Discard();
    g_checksum_reset(request->checksum);
    request->bytesInFile = 0;
    request->validator.clear();
    request->rangeSent = false;
    if (request->sharedPart && request->bounds.keepPartial)
        RemoveIfPresent(ValidatorPath(request));
    if (!TruncateTo(request, 0))
        return false;
    if (request->onProgress)
        request->onProgress(request->url, 0);
    return true;
}

// A part left by an earlier run is resumed when the server can tell whether it
// still offers the same file (the validator), and when it is not already too
// long; its bytes are hashed first, so the digest covers the whole file.
static bool ResumeOrStartOver(Download* request)
{
    struct stat info;
    if (fstat(request->fd, &info) != 0)
        return StartOver(request);
    const guint64 size = info.st_size;
    const std::string validator = request->sharedPart ? ReadValidatorFile(request) : "";
    const bool withinBound = request->bounds.maxBytes == 0 || size <= request->bounds.maxBytes;
    if (size == 0 || validator.empty() || !withinBound)
        return StartOver(request);
    if (!PackageFile::Hash(request->fd, request->checksum, &DownloadManager::cancelDownloads)) {
        if (IsCancelled())
            FailCancelled(request);
        else
            return StartOver(request);
        return false;
    }
    request->validator = validator;
    request->bytesInFile = size;
    if (request->onProgress)
        request->onProgress(request->url, size);
    return true;
}

// Opens, locks and positions the partial file for the first attempt; after
// waiting for another run, takes the package it finished instead.
static bool PreparePartFile(Download* request)
{
    for (;;) {
        const int fd = OpenPartFile(request);
        if (fd == -1)
            return false;
        if (request->sharedPart && !LockPartFile(request, fd)) {
            close(fd);
            return false;
        }
        if (!request->sharedPart || SameFile(fd, request->partPath)) {
            // In a folder that other runs share, an empty part may mean that
            // one of them has just finished the package, between the queue's
            // look at the folder and this lock; only a digest can tell its
            // package from any other file.
            struct stat info;
            if (request->sharedPart && request->bounds.keepPartial && request->md5 && fstat(fd, &info) == 0 &&
                info.st_size == 0 &&
                TakeFinishedDestination(request)) {
                RemoveIfPresent(request->partPath);
                close(fd);
                return true;
            }
            request->fd = fd;
            return ResumeOrStartOver(request);
        }
        // The run that held the lock moved its part into place (or gave it up).
        close(fd);
        if (TakeFinishedDestination(request))
            return true;
        if (IsCancelled()) {
            FailCancelled(request);
            return false;
        }
    }
}

// --- One transfer ------------------------------------------------------------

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
            const std::string error = SystemErrorText(result < 0 ? errno : ENOSPC);
            Fail(request, FormattedText(kWriteFailed, request->partPath, error.c_str()),
                 FormattedText("could not write '%s': %s", request->partPath, error.c_str()), false);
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
    if (!head.etag.empty() && head.etag.compare(0, 2, "W/") != 0 && IsValidatorText(head.etag))
        return head.etag;
    return IsValidatorText(head.lastModified) ? head.lastModified : "";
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
        Fail(request, FormattedText(kHeaderRejected, static_cast<int>(status), request->url), StatusCause(status),
             IsTransientStatus(status));
        return true;
    }
    if (IsCancelled()) {
        FailCancelled(request);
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
    if (request->rangeSent && head.status != 206 && !StartOver(request))
        return false;
    if (!request->rangeSent && head.status == 206) {
        Fail(request, "", "HTTP 206 to a request for the whole file", false, false);
        return false;
    }
    if (!request->rangeSent) {
        request->validator = ValidatorOf(head);
        if (request->sharedPart && request->bounds.keepPartial && !request->validator.empty())
            WriteValidatorFile(request);
    }
    const guint64 bound = request->bounds.maxBytes;
    const guint64 offered = request->bytesInFile + static_cast<guint64>(std::max(0LL, head.contentLength));
    if (bound && head.contentLength >= 0 && offered > bound) {
        Fail(request, "", FormattedText(kOffersTooMuch, offered, bound), false, false);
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
    if (IsCancelled()) {
        FailCancelled(request);
        return 0;
    }
    const guint64 bound = request->bounds.maxBytes;
    if (bound && request->bytesInFile + n > bound) {
        Fail(request, "", FormattedText(kLongerThanBound, bound), false, false);
        return 0;
    }
    return WriteChunk(request, data, n) ? n : 0;
}

// Called by the library at least about once a second even when no data arrives,
// so Cancel ends a silent transfer too.
static int OnTransferProgress(void*, curl_off_t, curl_off_t, curl_off_t, curl_off_t)
{
    return IsCancelled() ? 1 : 0;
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

static bool SetRange(CURL* curl, Download* request, curl_slist* headers)
{
    if (!request->rangeSent)
        return true;
    request->range = std::to_string(request->bytesInFile) + "-";
    return curl_easy_setopt(curl, CURLOPT_RANGE, request->range.c_str()) == CURLE_OK &&
           curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers) == CURLE_OK;
}

// Bytes the library reads from the connection at a time, and so hands to the
// write callback (file, digest ring, listeners) at most at once.
static const long kReceiveBufferBytes = 256 * 1024;

static bool SetTransferOptions(CURL* curl, Download* request, curl_slist* headers)
{
    static const std::string userAgent = std::string(kUserAgent) + OrvexConfig::OrvexVersion;
    const TransferLimits& limits = DownloadManager::limits;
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
           SetRange(curl, request, headers) && SetCertificateAuthorities(curl);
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
    const TransferLimits& limits = DownloadManager::limits;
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
        FailCancelled(request);
        return;
    }
    // A URL of another protocol fails like any refused transfer, with its line.
    const std::string message = result == CURLE_UNSUPPORTED_PROTOCOL ? FormattedText(kTransferFailed, request->url, 0) : "";
    Fail(request, message, CauseOfError(curl, result, request), IsTransientError(result));
}

// One request to the server; when its answer shows that the bytes on disk
// cannot be continued, the caller starts over and asks for everything.
static void TransferOnce(CURL* curl, Download* request)
{
    request->firstStatusSeen = false;
    request->restartWithoutRange = false;
    request->head = ResponseHead();
    request->errorText[0] = '\0';
    if (request->bytesInFile > 0 && request->validator.empty() && !StartOver(request))
        return;
    if (!TruncateTo(request, request->bytesInFile))
        return;
    request->rangeSent = request->bytesInFile > 0;
    curl_slist* headers = nullptr;
    if (request->rangeSent)
        headers = curl_slist_append(nullptr, ("If-Range: " + request->validator).c_str());
    curl_easy_reset(curl);
    const bool ready = (!request->rangeSent || headers) && SetTransferOptions(curl, request, headers);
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
    if (IsCancelled() || code < 200 || code > 299)
        Fail(request, FormattedText(kTransferFailed, request->url, static_cast<int>(code)),
             IsCancelled() ? std::string(kCancelledCause) : StatusCause(code), !IsCancelled() && IsTransientStatus(code));
}

// The digest of the bytes so far, without ending the checksum: a file found
// short may still be continued.
static std::string DigestSoFar(Download* request)
{
    request->digest.Finish();
    GChecksum* copy = g_checksum_copy(request->checksum);
    std::string digest = g_checksum_get_string(copy);
    g_checksum_free(copy);
    return digest;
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
    if (request->failure.failed || !request->rangeSent || !request->md5 || request->startedOverAfterMismatch ||
        EndedEarly(request) || DigestSoFar(request) == request->md5)
        return false;
    request->startedOverAfterMismatch = true;
    return true;
}

// One rename on one filesystem: the destination is never seen half written.
// Only the file this request wrote is renamed: whoever may change entries in
// the folder could have put another in its place meanwhile.
static void MoveIntoPlace(Download* request)
{
    const std::string digest = DigestSoFar(request);
    if (request->md5 && digest != request->md5) {
        const std::string message = FormattedText(kChecksumMismatch, request->destination, digest.c_str(), request->md5);
        if (EndedEarly(request))
            Fail(request, message,
                 FormattedText("connection closed after %" G_GUINT64_FORMAT " of %" G_GUINT64_FORMAT " bytes",
                        request->bytesInFile, request->bounds.maxBytes),
                 true);
        else
            Fail(request, message, FormattedText("checksum mismatch: %s, expected %s", digest.c_str(), request->md5), false,
                 false);
        return;
    }
    if (!SameFile(request->fd, request->partPath)) {
        Fail(request, FormattedText(kReplaced, request->partPath), FormattedText(kReplacedCause, request->partPath),
             false, false);
        return;
    }
    if (rename(request->partPath, request->destination) != 0) {
        const std::string error = SystemErrorText(errno);
        Fail(request, FormattedText(kMoveFailed, request->partPath, request->destination, error.c_str()),
             FormattedText("could not move '%s' to '%s': %s", request->partPath, request->destination, error.c_str()), false,
             false);
        return;
    }
    if (request->sharedPart) {
        RemoveIfPresent(ValidatorPath(request));
        flock(request->fd, LOCK_UN); // a waiting run may take the package from here
    }
    if (lseek(request->fd, 0, SEEK_SET) != 0) {
        const std::string error = SystemErrorText(errno);
        Fail(request, "", FormattedText("could not read '%s': %s", request->destination, error.c_str()), false, false);
        return;
    }
    request->resultFd = request->fd;
    request->fd = -1;
    request->success = true;
}

static int RetryDelaySeconds(const Download* request)
{
    const TransferLimits& limits = DownloadManager::limits;
    const int backoff = limits.firstRetryDelaySeconds << std::min(request->attempt, 16);
    const long asked = request->failure.retryAfterSeconds;
    if (asked >= 0 && asked <= limits.longestRetryAfterSeconds)
        return std::max<int>(backoff, asked);
    return backoff;
}

static gboolean OnAttemptEnded(gpointer data);

// The end of an attempt on the worker: retried later (nothing printed yet), or
// the request ends here with the engine's line and its partial file dealt with.
static void EndAttempt(Download* request)
{
    const AttemptFailure& failure = request->failure;
    request->willRetry = !request->success && failure.transient && request->attempt < DownloadManager::limits.retries &&
                         !IsCancelled();
    if (request->willRetry) {
        request->retryDelaySeconds = RetryDelaySeconds(request);
    } else if (!request->success) {
        if (!failure.message.empty())
            PrintMessage("%s", failure.message.c_str());
        GiveUpPartFile(request, failure.partUsable);
    }
    g_idle_add(OnAttemptEnded, request);
    request->posted.store(true, std::memory_order_release);
}

// Every path hands the request back exactly once, in EndAttempt.
static bool PerformAttempt(Download* request)
{
    request->failure = AttemptFailure();
    if (request->fd != -1 || PreparePartFile(request)) {
        if (!request->alreadyThere) {
            CURL* curl = curl_easy_init();
            if (!curl) {
                Fail(request, "", "the download library could not start a transfer", false);
            } else {
                TransferOnce(curl, request);
                if (request->restartWithoutRange && StartOver(request))
                    TransferOnce(curl, request);
                if (KeptBytesFailTheDigest(request) && StartOver(request))
                    TransferOnce(curl, request);
                curl_easy_cleanup(curl);
            }
            if (!request->failure.failed)
                MoveIntoPlace(request);
        }
    }
    const bool succeeded = request->success;
    EndAttempt(request);
    return succeeded;
}

// --- The main thread's side --------------------------------------------------

static void LaunchAttempt(Download* request)
{
    try {
        DownloadManager::s_downloads.push_back(std::async(std::launch::async, PerformAttempt, request));
    } catch (const std::exception& error) {
        // No worker could be started (threads or memory exhausted): the request
        // fails like any other, through its completion on the main thread.
        PrintMessage(kWorkerFailed, request->url, error.what());
        Fail(request, "", std::string("could not start a worker: ") + error.what(), false);
        GiveUpPartFile(request, true);
        PostCompletion(request);
    }
}

// A request whose wait for its next attempt is cut short by Cancel.
static void EndCancelledWait(Download* request)
{
    PrintMessage(kCancelled, request->url);
    Fail(request, "", kCancelledCause, false);
    GiveUpPartFile(request, true);
    PostCompletion(request);
}

static gboolean RetryNow(gpointer data)
{
    Download* request = static_cast<Download*>(data);
    request->timer = 0;
    s_waiting.erase(std::remove(s_waiting.begin(), s_waiting.end(), request), s_waiting.end());
    ++request->attempt;
    LaunchAttempt(request);
    return G_SOURCE_REMOVE;
}

static gboolean OnAttemptEnded(gpointer data)
{
    Download* request = static_cast<Download*>(data);
    AwaitHandOver(request);
    if (!request->willRetry) {
        PostCompletion(request);
        return G_SOURCE_REMOVE;
    }
    if (IsCancelled()) {
        EndCancelledWait(request);
        return G_SOURCE_REMOVE;
    }
    const std::string text =
        FormattedText(kRetrying, request->url, request->retryDelaySeconds, request->failure.cause.c_str());
    Output().downloadStatus(text.c_str());
    request->timer = g_timeout_add(request->retryDelaySeconds * 1000, RetryNow, request);
    s_waiting.push_back(request);
    return G_SOURCE_REMOVE;
}

// Waits for every worker in start order before the list is emptied.
static void WaitForWorkers()
{
    for (std::future<bool>& download : DownloadManager::s_downloads)
        if (download.valid())
            download.wait();
    DownloadManager::s_downloads.clear();
}

// The library's global set-up is not thread-safe, so it is done once, on the
// main thread, before the first worker can start. A failure leaves every
// transfer to fail at curl_easy_init, which reports it as a failed download.
static void InitializeLibraryOnce()
{
    static bool initialized = false;
    if (initialized)
        return;
    initialized = true;
    if (curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK)
        PrintMessage("Could not initialize the download library\n");
}

void DownloadManager::Initialize()
{
    InitializeLibraryOnce();
    WaitForWorkers();
}

void DownloadManager::Cleanup()
{
    WaitForWorkers();
}

void DownloadManager::Reset()
{
    CancelAllDownloads();
    WaitForWorkers();
    cancelDownloads.store(false, std::memory_order_relaxed);
    limits = kDefaultLimits;
}

void DownloadManager::DownloadFile(char* url, char* destination, char* md5, CompletionCallback onCompleted,
                                   ProgressCallback onProgress, const RequestBounds& bounds)
{
    cancelDownloads.store(false, std::memory_order_relaxed);
    InitializeLibraryOnce();
    PrepareSharedGlibState();
    LaunchAttempt(new Download(url, destination, md5, onCompleted, onProgress, bounds));
}

// Transfers in flight see the flag within about a second; a request waiting
// for its next attempt ends here and now.
void DownloadManager::CancelAllDownloads()
{
    cancelDownloads.store(true, std::memory_order_relaxed);
    std::vector<Download*> waiting;
    waiting.swap(s_waiting);
    for (Download* request : waiting) {
        if (request->timer)
            g_source_remove(request->timer);
        request->timer = 0;
        EndCancelledWait(request);
    }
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
