#include "EngineHarness.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <set>
#include <thread>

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
    Outcome outcome;
};

Pending s_pending;
std::atomic<unsigned long> s_progress(0);

std::set<std::string> TmpEntries()
{
    std::set<std::string> entries;
    GDir* dir = g_dir_open(g_get_tmp_dir(), 0, nullptr);
    if (!dir)
        return entries;
    while (const char* name = g_dir_read_name(dir))
        entries.insert(name);
    g_dir_close(dir);
    return entries;
}

void OnCompleted(char* url, char* destination, bool success)
{
    Outcome& outcome = s_pending.outcome;
    ++outcome.completions;
    outcome.success = success;
    outcome.url = url ? url : "";
    outcome.destination = destination ? destination : "";
    outcome.onMainThread = std::this_thread::get_id() == s_pending.mainThread;
    outcome.seconds = (g_get_monotonic_time() - s_pending.started) / 1e6;
}

void OnProgress(char*, unsigned long bytes)
{
    s_progress.store(bytes);
}

void PumpReady()
{
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
}

} // namespace

void Start(const std::string& url, const std::string& destination, const char* md5)
{
    s_pending = Pending();
    s_pending.url = url;
    s_pending.destination = destination;
    s_pending.hasMd5 = md5 != nullptr;
    s_pending.md5 = md5 ? md5 : "";
    s_pending.mainThread = std::this_thread::get_id();
    s_pending.tmpBefore = TmpEntries();
    s_progress.store(0);
    fflush(stdout);
    testing::internal::CaptureStdout();
    s_pending.started = g_get_monotonic_time();
    DownloadManager::DownloadFile(&s_pending.url[0], &s_pending.destination[0],
                                  s_pending.hasMd5 ? &s_pending.md5[0] : nullptr, OnCompleted,
                                  OnProgress);
}

Outcome Finish(double timeoutSeconds)
{
    const gint64 end = g_get_monotonic_time() + static_cast<gint64>(timeoutSeconds * 1e6);
    while (s_pending.outcome.completions == 0 && g_get_monotonic_time() < end) {
        PumpReady();
        g_usleep(1000);
    }
    s_pending.outcome.completed = s_pending.outcome.completions > 0;
    if (!s_pending.outcome.completed)
        DownloadManager::CancelAllDownloads();
    // Wait for the worker, then look for a second completion it might have posted.
    DownloadManager::Cleanup();
    Pump(0.1);
    fflush(stdout);
    s_pending.outcome.out = testing::internal::GetCapturedStdout();
    s_pending.outcome.lastProgress = s_progress.load();
    for (const std::string& entry : TmpEntries())
        if (!s_pending.tmpBefore.count(entry))
            s_pending.outcome.leftovers.push_back(entry);
    return s_pending.outcome;
}

Outcome Download(const std::string& url, const std::string& destination, const char* md5)
{
    Start(url, destination, md5);
    return Finish();
}

void Pump(double seconds)
{
    const gint64 end = g_get_monotonic_time() + static_cast<gint64>(seconds * 1e6);
    do {
        PumpReady();
        g_usleep(1000);
    } while (g_get_monotonic_time() < end);
}

unsigned long ProgressSoFar()
{
    return s_progress.load();
}

std::string Md5Of(const std::string& text)
{
    gchar* digest = g_compute_checksum_for_data(G_CHECKSUM_MD5,
                                                reinterpret_cast<const guchar*>(text.data()),
                                                text.size());
    std::string result = digest;
    g_free(digest);
    return result;
}

} // namespace engine_harness
