#include "install/DecoderSlots.h"

#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <set>

static const char* const kMemInfoPath = "/proc/meminfo";
static const char* const kAvailableKey = "MemAvailable:";
// xz gives its decoding threads a quarter of the memory; so does the installer.
static const guint64 kBudgetShare = 4;

static std::mutex s_mutex; // guards everything below
static std::condition_variable s_changed;
static unsigned s_cores = 0; // 0: not configured yet
static guint64 s_budget = 0;
static unsigned s_coresInUse = 0;
static guint64 s_bytesInUse = 0;
static std::multiset<size_t> s_waiting;
static size_t s_sharers = 1;
static std::set<size_t> s_granted; // the packages that took decoders since ShareAmong

static unsigned CoresOfThisProcess()
{
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 0)
        return static_cast<unsigned>(CPU_COUNT(&set));
    return std::max(1u, g_get_num_processors());
}

// The kernel's estimate of what can be had without swapping, else the free pages.
static guint64 AvailableMemory()
{
    char* text = nullptr;
    guint64 available = 0;
    if (g_file_get_contents(kMemInfoPath, &text, nullptr, nullptr)) {
        if (const char* line = strstr(text, kAvailableKey))
            available = g_ascii_strtoull(line + strlen(kAvailableKey), nullptr, 10) * 1024;
        g_free(text);
    }
    if (available == 0) {
        const long pages = sysconf(_SC_AVPHYS_PAGES);
        const long pageSize = sysconf(_SC_PAGESIZE);
        if (pages > 0 && pageSize > 0)
            available = static_cast<guint64>(pages) * static_cast<guint64>(pageSize);
    }
    return available;
}

void DecoderSlots::ConfigureForMachine()
{
    Configure(CoresOfThisProcess(), AvailableMemory() / kBudgetShare);
}

void DecoderSlots::Configure(unsigned cores, guint64 budgetBytes)
{
    {
        std::lock_guard<std::mutex> lock(s_mutex);
        s_cores = std::max(1u, cores);
        s_budget = budgetBytes;
    }
    s_changed.notify_all();
}

// Called with the lock held.
static unsigned FreeDecoders(guint64 bytesEach)
{
    if (s_coresInUse >= s_cores)
        return 0;
    const unsigned freeCores = s_cores - s_coresInUse;
    guint64 byMemory = freeCores;
    if (bytesEach > 0)
        byMemory = s_bytesInUse < s_budget ? (s_budget - s_bytesInUse) / bytesEach : 0;
    unsigned decoders = static_cast<unsigned>(std::min<guint64>(freeCores, byMemory));
    // A package must be able to go on however small the budget.
    if (decoders == 0 && s_coresInUse == 0)
        decoders = 1;
    return decoders;
}

// Called with the lock held.
static void Take(DecoderGrant& grant, unsigned decoders, guint64 bytesEach)
{
    grant.decoders = decoders;
    grant.bytesEach = bytesEach;
    s_coresInUse += decoders;
    s_bytesInUse += decoders * bytesEach;
}

// Called with the lock held.
static void Give(DecoderGrant& grant)
{
    s_coresInUse -= std::min(grant.decoders, s_coresInUse);
    s_bytesInUse -= std::min<guint64>(grant.decoders * grant.bytesEach, s_bytesInUse);
    grant = DecoderGrant();
}

// Called with the lock held: the most decoders of bytesEach a package could
// ever have at once.
static unsigned MostDecoders(guint64 bytesEach)
{
    const guint64 byMemory = bytesEach > 0 ? s_budget / bytesEach : s_cores;
    return static_cast<unsigned>(std::max<guint64>(1, std::min<guint64>(s_cores, byMemory)));
}

bool DecoderSlots::Acquire(size_t order, unsigned wanted, guint64 bytesEach, const std::atomic<bool>& stopped,
                           DecoderGrant& grant)
{
    if (Cores() == 0)
        ConfigureForMachine();
    std::unique_lock<std::mutex> lock(s_mutex);
    const unsigned asked = std::min(std::max(1u, wanted), MostDecoders(bytesEach));
    auto place = s_waiting.insert(order);
    s_changed.wait(lock, [&] {
        return stopped.load() || (*s_waiting.begin() == order && FreeDecoders(bytesEach) >= asked);
    });
    s_waiting.erase(place);
    const bool granted = !stopped.load();
    if (granted) {
        Take(grant, asked, bytesEach);
        s_granted.insert(order);
    }
    lock.unlock();
    // The next in order may find something free too.
    s_changed.notify_all();
    return granted;
}

void DecoderSlots::Release(DecoderGrant& grant)
{
    if (grant.decoders == 0)
        return;
    {
        std::lock_guard<std::mutex> lock(s_mutex);
        Give(grant);
    }
    s_changed.notify_all();
}

void DecoderSlots::WakeAll()
{
    // Taking the lock orders the stop flag, set before, with the waiters' checks.
    { std::lock_guard<std::mutex> lock(s_mutex); }
    s_changed.notify_all();
}

void DecoderSlots::ShareAmong(size_t packages)
{
    std::lock_guard<std::mutex> lock(s_mutex);
    s_sharers = std::max<size_t>(1, packages);
    s_granted.clear();
}

unsigned DecoderSlots::DecodersPerStream(size_t order)
{
    if (Cores() == 0)
        ConfigureForMachine();
    std::lock_guard<std::mutex> lock(s_mutex);
    // Packages start decoding as their bytes arrive, in no set order: the
    // share is of those that have not taken their decoders yet.
    const size_t earlier = s_granted.size() - s_granted.count(order);
    const size_t sharers = earlier < s_sharers ? s_sharers - earlier : 1;
    const unsigned freeCores = s_cores - std::min(s_coresInUse, s_cores);
    return std::max(1u, static_cast<unsigned>(freeCores / sharers));
}

unsigned DecoderSlots::Cores()
{
    std::lock_guard<std::mutex> lock(s_mutex);
    return s_cores;
}

guint64 DecoderSlots::BudgetBytes()
{
    std::lock_guard<std::mutex> lock(s_mutex);
    return s_budget;
}

void DecoderSlots::Reset()
{
    {
        std::lock_guard<std::mutex> lock(s_mutex);
        s_cores = 0;
        s_budget = 0;
        s_coresInUse = 0;
        s_bytesInUse = 0;
        s_waiting.clear();
        s_sharers = 1;
        s_granted.clear();
    }
    s_changed.notify_all();
}
