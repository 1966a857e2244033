#include "EngineHarness.h"

#include <atomic>
#include <memory>
#include <set>
#include <thread>

#include "support/EventPump.h"
#include "support/Folders.h"
#include "support/StdoutCapture.h"

namespace engine_harness {
namespace {

struct Pending {
    std::string url;
    std::string destination;
    std::string md5;
    bool hasMd5 = false;
    std::thread::id mainThread;
    gint64 started = 0;
    std::set<std::string> tmpBefore;
    std::unique_ptr<testing_support::StdoutCapture> output;
    Outcome outcome;
};

Pending s_pending;
std::atomic<unsigned long> s_progress(0);

std::set<std::string> TmpEntries()
{
    return testing_support::ListFolder(g_get_tmp_dir());
}

void OnCompleted(DownloadResult& result)
{
    Outcome& outcome = s_pending.outcome;
    ++outcome.completions;
    outcome.success = result.success;
    outcome.url = result.url ? result.url : "";
    outcome.destination = result.destination ? result.destination : "";
    outcome.cause = result.cause;
    outcome.bytesReceived = result.bytesReceived;
    outcome.alreadyThere = result.alreadyThere;
    outcome.fdGiven = result.fd != -1;
    outcome.onMainThread = std::this_thread::get_id() == s_pending.mainThread;
    outcome.seconds = (g_get_monotonic_time() - s_pending.started) / 1e6;
}

void OnProgress(char*, unsigned long bytes)
{
    s_progress.store(bytes);
}

} // namespace

void Start(const std::string& url, const std::string& destination, const char* md5, const RequestBounds& bounds)
{
    s_pending = Pending();
    s_pending.url = url;
    s_pending.destination = destination;
    s_pending.hasMd5 = md5 != nullptr;
    s_pending.md5 = md5 ? md5 : "";
    s_pending.mainThread = std::this_thread::get_id();
    s_pending.tmpBefore = TmpEntries();
    s_progress.store(0);
    s_pending.output.reset(new testing_support::StdoutCapture());
    s_pending.started = g_get_monotonic_time();
    DownloadManager::DownloadFile(&s_pending.url[0], &s_pending.destination[0],
                                  s_pending.hasMd5 ? &s_pending.md5[0] : nullptr, OnCompleted,
                                  OnProgress, bounds);
}

Outcome Finish(double timeoutSeconds)
{
    const gint64 end = g_get_monotonic_time() + static_cast<gint64>(timeoutSeconds * 1e6);
    while (s_pending.outcome.completions == 0 && g_get_monotonic_time() < end) {
        testing_support::DrainEvents();
        g_usleep(1000);
    }
    s_pending.outcome.completed = s_pending.outcome.completions > 0;
    if (!s_pending.outcome.completed)
        DownloadManager::CancelAllDownloads();
    // Wait for the worker, then look for a second completion it might have posted.
    DownloadManager::Cleanup();
    testing_support::PumpFor(0.1);
    s_pending.outcome.out = s_pending.output->Finish();
    s_pending.output.reset();
    s_pending.outcome.lastProgress = s_progress.load();
    for (const std::string& entry : TmpEntries())
        if (!s_pending.tmpBefore.count(entry))
            s_pending.outcome.leftovers.push_back(entry);
    g_autofree char* folder = g_path_get_dirname(s_pending.destination.c_str());
    for (const std::string& entry : testing_support::ListFolder(folder))
        if (entry.find(".part") != std::string::npos)
            s_pending.outcome.parts.push_back(entry);
    return s_pending.outcome;
}

Outcome Download(const std::string& url, const std::string& destination, const char* md5,
                 const RequestBounds& bounds)
{
    Start(url, destination, md5, bounds);
    return Finish();
}

unsigned long ProgressSoFar()
{
    return s_progress.load();
}

} // namespace engine_harness
