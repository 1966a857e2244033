#include "download/DownloadHandOver.h"

#include <unistd.h>

#include <thread>

#include "common/RunOutput.h"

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

void DownloadHandOver::PostStatus(const std::string& text)
{
    PostedStatus* status = new PostedStatus;
    status->text = text;
    g_idle_add(ShowPostedStatus, status);
    status->ready.store(true, std::memory_order_release);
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
