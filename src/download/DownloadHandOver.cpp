#include "download/DownloadHandOver.h"

#include <unistd.h>

#include <deque>
#include <mutex>
#include <thread>

#include "common/RunOutput.h"

// GLib's idle queue hands data to the main thread, but its locks are invisible
// to ThreadSanitizer: a status made on a worker passes through a queue behind
// a mutex, and each idle callback shows the oldest, so they keep their order.
static std::mutex s_statusMutex;
static std::deque<std::string> s_statuses;

static gboolean ShowPostedStatus(gpointer)
{
    std::string text;
    {
        std::lock_guard<std::mutex> lock(s_statusMutex);
        if (s_statuses.empty())
            return G_SOURCE_REMOVE;
        text = std::move(s_statuses.front());
        s_statuses.pop_front();
    }
    Output().downloadStatus(text.c_str());
    return G_SOURCE_REMOVE;
}

void DownloadHandOver::PostStatus(const std::string& text)
{
    std::lock_guard<std::mutex> lock(s_statusMutex);
    s_statuses.push_back(text);
    g_idle_add(ShowPostedStatus, nullptr);
}

void DownloadHandOver::Await(Download* request)
{
    while (!request->posted.load(std::memory_order_acquire))
        std::this_thread::yield();
    request->posted.store(false, std::memory_order_relaxed);
}

static gboolean DeliverCompletion(gpointer data)
{
    Download* request = static_cast<Download*>(data);
    DownloadHandOver::Await(request);
    DownloadResult result;
    result.url = request->url;
    result.destination = request->destination;
    result.success = request->success;
    result.alreadyThere = request->alreadyThere;
    result.bytesReceived = request->bytesReceived;
    result.fd = request->resultFd;
    result.cause = request->success ? std::string() : request->failure.cause;
    result.transient = !request->success && request->failure.transient;
    request->resultFd = -1;
    request->onCompleted(result);
    if (result.fd != -1)
        close(result.fd);
    delete request;
    return G_SOURCE_REMOVE;
}

// The store of `posted` is the poster's last touch of the request.
void DownloadHandOver::Post(Download* request, GSourceFunc onMainThread)
{
    g_idle_add(onMainThread, request);
    request->posted.store(true, std::memory_order_release);
}

void DownloadHandOver::PostCompletion(Download* request)
{
    Post(request, DeliverCompletion);
}
