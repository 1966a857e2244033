// GCC 12 reports a false "may be used uninitialized" inside libstdc++'s regex
// compiler when optimising; the pattern below is the only regex it sees.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include "download/DownloadManager.h"

#include <curl/curl.h>
#include <gio/gio.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <unistd.h>

#include "app/RunOutput.h"

// Defined in this order on purpose: the list of futures is destroyed first at exit,
// which waits for running workers while the pattern they use still exists.
std::atomic<bool> DownloadManager::cancelDownloads(false);
const std::regex DownloadManager::s_statusLineRegex("HTTP\\/1\\.1 +(\\d\\d\\d) +(.*)\\r\\n");
std::vector<std::future<bool>> DownloadManager::s_downloads;

// A slow but working link (a poor mobile signal, a congested line) delivers far
// more than 100 bytes a second; a minute below that is a dead peer. Ten
// redirects are more than any download host chains, and end a redirect loop.
static const TransferLimits kDefaultLimits = {
    30,  // connectTimeoutSeconds
    100, // stallBytesPerSecond
    60,  // stallSeconds
    10,  // maxRedirects
};
TransferLimits DownloadManager::limits = kDefaultLimits;

static const char kHeaderRejected[] = "Error %d getting '%s'\n";
static const char kCancelled[] = "Download of '%s' cancelled by user\n";
static const char kTransferFailed[] = "Download of '%s' failed %d\n";
static const char kChecksumMismatch[] = "Checksum for downloaded '%s' (%s) doesn't match expectation (%s)";
static const char kWriteFailed[] = "Could not write '%s': %s\n";
static const char kTempFileFailed[] = "Could not create a temporary file for '%s': %s\n";
static const char kRemoveFailed[] = "Could not remove '%s': %s\n";
static const char kWorkerFailed[] = "Could not start the download of '%s': %s\n";

// strerror_r rather than g_strerror: the latter caches its texts in a table that
// the main thread shares, behind a lock ThreadSanitizer cannot see.
static std::string SystemErrorText(int error)
{
    char buffer[256];
    return strerror_r(error, buffer, sizeof buffer);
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

DownloadManager::Download::Download(char* url, char* destination, char* md5,
                                    CompletionCallback onCompleted, ProgressCallback onProgress)
    : url(url), destination(destination), tempPath(nullptr), md5(md5), fd(-1),
      onCompleted(onCompleted), onProgress(onProgress), bytesReceived(0),
      checksum(g_checksum_new(G_CHECKSUM_MD5)), headerAccepted(false), success(false),
      posted(false), digest(checksum)
{
}

DownloadManager::Download::~Download()
{
    digest.Discard(); // before the checksum it feeds goes away
    g_free(tempPath);
    if (fd != -1)
        close(fd);
    g_checksum_free(checksum);
}

bool DownloadManager::Download::WriteChunk(const char* data, unsigned long length)
{
    unsigned long written = 0;
    while (written < length) {
        ssize_t result = write(fd, data + written, length - written);
        if (result < 0 && errno == EINTR)
            continue;
        if (result <= 0) {
            PrintMessage(kWriteFailed, tempPath, SystemErrorText(result < 0 ? errno : ENOSPC).c_str());
            return false;
        }
        written += static_cast<unsigned long>(result);
    }
    bytesReceived += length;
    digest.Feed(data, length);
    if (onProgress)
        onProgress(url, bytesReceived);
    return true;
}

static bool RemoveTemporaryFile(const char* path)
{
    if (remove(path) == 0)
        return true;
    PrintMessage(kRemoveFailed, path, SystemErrorText(errno).c_str());
    return false;
}

static bool MoveIntoPlace(const char* from, const char* to)
{
    GFile* source = g_file_new_for_path(from);
    GFile* target = g_file_new_for_path(to);
    gboolean moved = g_file_move(source, target, G_FILE_COPY_OVERWRITE, nullptr, nullptr, nullptr,
                                 nullptr);
    g_object_unref(source);
    g_object_unref(target);
    return moved;
}

// The temporary file never outlives the request: it is moved into place when the
// download is accepted and the move works, and removed in every other case.
bool DownloadManager::Download::Finalize(bool accept)
{
    success = false;
    if (fd == -1 || !tempPath)
        return false;
    const int closed = close(fd);
    const int closeError = errno;
    fd = -1;
    if (accept && closed != 0)
        PrintMessage(kWriteFailed, tempPath, SystemErrorText(closeError).c_str());
    if (accept && closed == 0 && MoveIntoPlace(tempPath, destination)) {
        success = true;
        return true;
    }
    const bool removed = RemoveTemporaryFile(tempPath);
    return !accept && removed;
}

// The request reaches the main thread through GLib's idle queue, whose locks
// ThreadSanitizer cannot see. The worker's release of `posted` after the post
// makes the hand-over explicit, and covers what GLib allocated for the post and
// frees here. The wait is the few instructions between the post and that store.
static gboolean DeliverDownloadCompletion(gpointer data)
{
    DownloadManager::Download* request = static_cast<DownloadManager::Download*>(data);
    while (!request->posted.load(std::memory_order_acquire))
        std::this_thread::yield();
    request->onCompleted(request->url, request->destination, request->success);
    delete request;
    return G_SOURCE_REMOVE;
}

// The store of `posted` is the worker's last touch of the request: from then on
// the main thread may destroy it.
static void PostCompletion(DownloadManager::Download* request)
{
    g_idle_add(DeliverDownloadCompletion, request);
    request->posted.store(true, std::memory_order_release);
}

void DownloadManager::CleanupDownload(Download* request)
{
    request->digest.Discard();
    request->success = false;
    if (request->fd != -1 && request->tempPath) {
        close(request->fd); // its result does not matter: the file goes next
        request->fd = -1;
        RemoveTemporaryFile(request->tempPath);
    }
    PostCompletion(request);
}

static bool IsCancelled()
{
    return DownloadManager::cancelDownloads.load(std::memory_order_relaxed);
}

static bool OpenTemporaryFile(DownloadManager::Download* request)
{
    GError* error = nullptr;
    gchar* path = nullptr;
    const int fd = g_file_open_tmp(nullptr, &path, &error);
    if (fd == -1) {
        PrintMessage(kTempFileFailed, request->url, error->message);
        g_error_free(error);
        return false;
    }
    request->fd = fd;
    request->tempPath = path;
    return true;
}

// Only the first status line of the first response is judged; a redirect's
// followers pass unexamined and the final code is judged after the transfer.
static size_t OnDownloadHeader(char* data, size_t size, size_t count, void* userData)
{
    DownloadManager::Download* request = static_cast<DownloadManager::Download*>(userData);
    const size_t n = size * count;
    // With nothing passed, returning 0 would not stop the transfer; see OnDownloadData.
    if (request->headerAccepted || n == 0)
        return n;
    const long status = GET_STATUS(data, n);
    if (status < 200 || status > 399) {
        PrintMessage(kHeaderRejected, static_cast<int>(status), request->url);
        DownloadManager::CleanupDownload(request);
        return 0;
    }
    if (IsCancelled()) {
        PrintMessage(kCancelled, request->url);
        DownloadManager::CleanupDownload(request);
        return 0;
    }
    if (!OpenTemporaryFile(request)) {
        DownloadManager::CleanupDownload(request);
        return 0;
    }
    request->headerAccepted = true;
    return n;
}

static size_t OnDownloadData(char* data, size_t size, size_t count, void* userData)
{
    DownloadManager::Download* request = static_cast<DownloadManager::Download*>(userData);
    const size_t n = size * count;
    // The library may pass an empty piece; a 0 returned for it is no error to the
    // library, so ending the request here would let the transfer run on after its
    // completion was posted.
    if (n == 0)
        return 0;
    if (IsCancelled()) {
        PrintMessage(kCancelled, request->url);
        DownloadManager::CleanupDownload(request);
        return 0;
    }
    if (!request->WriteChunk(data, n)) {
        DownloadManager::CleanupDownload(request);
        return 0;
    }
    return n;
}

// Called by the library at least about once a second even when no data arrives,
// so Cancel ends a silent transfer too. It must not touch the request: after a
// header or body callback has posted the completion, the request may be gone.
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

static bool SetTransferOptions(CURL* curl, DownloadManager::Download* request)
{
    const TransferLimits& limits = DownloadManager::limits;
    // A request that starts over https never continues over plain http.
    const bool secure = g_ascii_strncasecmp(request->url, "https:", 6) == 0;
    return curl_easy_setopt(curl, CURLOPT_URL, request->url) == CURLE_OK &&
           curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, OnDownloadData) == CURLE_OK &&
           curl_easy_setopt(curl, CURLOPT_WRITEDATA, request) == CURLE_OK &&
           curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, OnDownloadHeader) == CURLE_OK &&
           curl_easy_setopt(curl, CURLOPT_HEADERDATA, request) == CURLE_OK &&
           curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L) == CURLE_OK &&
           // Only HTTP/1.1 status lines are accepted, so never negotiate a later version.
           curl_easy_setopt(curl, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_1_1) == CURLE_OK &&
           curl_easy_setopt(curl, CURLOPT_MAXREDIRS, limits.maxRedirects) == CURLE_OK &&
           curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, secure ? "https" : "http,https") ==
               CURLE_OK &&
           curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, limits.connectTimeoutSeconds) ==
               CURLE_OK &&
           curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, limits.stallBytesPerSecond) ==
               CURLE_OK &&
           curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME, limits.stallSeconds) == CURLE_OK &&
           curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, OnTransferProgress) == CURLE_OK &&
           curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L) == CURLE_OK &&
           // A proxy's reply to CONNECT is not the server's status line.
           curl_easy_setopt(curl, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L) == CURLE_OK &&
           SetCertificateAuthorities(curl);
}

// Every path posts the completion exactly once: here, or in the callback that
// returned 0 (the library then reports CURLE_WRITE_ERROR).
static bool PerformDownload(DownloadManager::Download* request)
{
    CURL* curl = curl_easy_init();
    if (!curl) {
        DownloadManager::CleanupDownload(request);
        return false;
    }
    const CURLcode result =
        SetTransferOptions(curl, request) ? curl_easy_perform(curl) : CURLE_FAILED_INIT;
    if (result == CURLE_WRITE_ERROR) {
        curl_easy_cleanup(curl);
        return false;
    }
    if (result != CURLE_OK) {
        if (result == CURLE_ABORTED_BY_CALLBACK)
            PrintMessage(kCancelled, request->url);
        DownloadManager::CleanupDownload(request);
        curl_easy_cleanup(curl);
        return false;
    }
    long code = 0;
    if (curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &code) != CURLE_OK)
        code = 0;
    if (IsCancelled() || code < 200 || code > 299) {
        PrintMessage(kTransferFailed, request->url, static_cast<int>(code));
        DownloadManager::CleanupDownload(request);
        curl_easy_cleanup(curl);
        return false;
    }
    request->digest.Finish();
    const char* digest = g_checksum_get_string(request->checksum);
    const bool matches = !request->md5 || strcmp(request->md5, digest) == 0;
    if (!matches)
        PrintMessage(kChecksumMismatch, request->destination, digest, request->md5);
    const bool finalized = request->Finalize(matches);
    PostCompletion(request);
    curl_easy_cleanup(curl);
    return finalized;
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

void DownloadManager::DownloadFile(char* url, char* destination, char* md5,
                                   CompletionCallback onCompleted, ProgressCallback onProgress)
{
    cancelDownloads.store(false, std::memory_order_relaxed);
    InitializeLibraryOnce();
    PrepareSharedGlibState();
    Download* request = new Download(url, destination, md5, onCompleted, onProgress);
    try {
        s_downloads.push_back(std::async(std::launch::async, PerformDownload, request));
    } catch (const std::exception& error) {
        // No worker could be started (threads or memory exhausted): the request
        // fails like any other, through its completion on the main thread.
        PrintMessage(kWorkerFailed, url, error.what());
        PostCompletion(request);
    }
}

void DownloadManager::CancelAllDownloads()
{
    cancelDownloads.store(true, std::memory_order_relaxed);
}

// The regex engine recurses once per character and overflows the stack on a line
// of a few ten thousand bytes, which a server may send. No real status line comes
// near this bound.
static const unsigned long kLongestStatusLine = 4096;

long GET_STATUS(const char* line, unsigned long length)
{
    if (length > kLongestStatusLine)
        return 0;
    std::cmatch match;
    if (!std::regex_match(line, line + length, match, DownloadManager::s_statusLineRegex))
        return 0;
    return strtol(match[1].str().c_str(), nullptr, 10);
}
