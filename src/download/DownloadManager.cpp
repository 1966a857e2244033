#include "download/DownloadManager.h"

#include <curl/curl.h>
#include <gio/gio.h>

#include <algorithm>
#include <exception>
#include <future>
#include <string>
#include <vector>

#include "common/RunOutput.h"
#include "download/DownloadHandOver.h"
#include "download/DownloadRequest.h"
#include "download/PartFile.h"
#include "download/TransferAttempt.h"

std::atomic<bool> DownloadManager::cancelDownloads(false);
std::atomic<bool> DownloadManager::cancelledByUser(false);

// The workers in start order, each waited for before the list is emptied.
static std::vector<std::future<bool>> s_downloads;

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

static const char kWorkerFailed[] = "Could not start the download of '%s': %s\n";
static const char kRetrying[] = "Retrying '%s' in %d s: %s";

// Requests waiting on the main thread for their next attempt.
static std::vector<Download*> s_waiting;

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

static gboolean OnAttemptEnded(gpointer data);

// A worker's whole life: one attempt, then the request goes back to the main
// thread, exactly once.
static bool RunAttempt(Download* request)
{
    const bool succeeded = TransferAttempt::Perform(request);
    DownloadHandOver::Post(request, OnAttemptEnded);
    return succeeded;
}

static void LaunchAttempt(Download* request)
{
    try {
        s_downloads.push_back(std::async(std::launch::async, RunAttempt, request));
    } catch (const std::exception& error) {
        // No worker could be started (threads or memory exhausted): the request
        // fails like any other, through its completion on the main thread.
        PrintMessage(kWorkerFailed, request->url, error.what());
        request->Fail("", std::string("could not start a worker: ") + error.what(), false);
        PartFile::GiveUp(request, true);
        DownloadHandOver::PostCompletion(request);
    }
}

// A request whose wait for its next attempt is cut short by Cancel.
static void EndCancelledWait(Download* request)
{
    request->FailCancelled();
    if (!request->failure.message.empty())
        PrintMessage("%s", request->failure.message.c_str());
    PartFile::GiveUp(request, true);
    DownloadHandOver::PostCompletion(request);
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
    DownloadHandOver::Await(request);
    if (!request->willRetry) {
        DownloadHandOver::PostCompletion(request);
        return G_SOURCE_REMOVE;
    }
    if (DownloadManager::CancelRequested()) {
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
    for (std::future<bool>& download : s_downloads)
        if (download.valid())
            download.wait();
    s_downloads.clear();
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

bool DownloadManager::CancelRequested()
{
    return cancelDownloads.load(std::memory_order_relaxed);
}

bool DownloadManager::CancelledByUser()
{
    return cancelledByUser.load(std::memory_order_relaxed);
}

const std::atomic<bool>* DownloadManager::CancelFlag()
{
    return &cancelDownloads;
}

const TransferLimits& DownloadManager::Limits()
{
    return limits;
}

void DownloadManager::SetLimits(const TransferLimits& newLimits)
{
    limits = newLimits;
}

void DownloadManager::Reset()
{
    CancelAllDownloads();
    WaitForWorkers();
    cancelDownloads.store(false, std::memory_order_relaxed);
    cancelledByUser.store(false, std::memory_order_relaxed);
    limits = kDefaultLimits;
}

void DownloadManager::DownloadFile(char* url, char* destination, char* md5, CompletionCallback onCompleted,
                                   ProgressCallback onProgress, const RequestBounds& bounds)
{
    cancelDownloads.store(false, std::memory_order_relaxed);
    cancelledByUser.store(false, std::memory_order_relaxed);
    InitializeLibraryOnce();
    PrepareSharedGlibState();
    LaunchAttempt(new Download(url, destination, md5, onCompleted, onProgress, bounds));
}

// Transfers in flight see the flag within about a second; a request waiting
// for its next attempt ends here and now.
void DownloadManager::CancelAllDownloads(CancelReason reason)
{
    // The user's word stands when the run then stops the rest for its own reason.
    if (reason == CancelReason::User)
        cancelledByUser.store(true, std::memory_order_relaxed);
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
