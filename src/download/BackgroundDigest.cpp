#include "download/BackgroundDigest.h"

#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

static const int kLowestPriority = 19; // the highest nice value
static const int kYieldingSteps = 10;

BackgroundDigest::BackgroundDigest(GChecksum* checksum, size_t ringBytes, Priority priority)
    : checksum(checksum), ringBytes(ringBytes), priority(priority)
{
}

// On Linux a thread's nice value is its own: this one yields, the others keep theirs.
static void YieldToTheOtherThreads()
{
    const id_t thread = static_cast<id_t>(syscall(SYS_gettid));
    errno = 0;
    const int now = getpriority(PRIO_PROCESS, thread);
    if (errno == 0)
        setpriority(PRIO_PROCESS, thread, std::min(kLowestPriority, now + kYieldingSteps));
}

BackgroundDigest::~BackgroundDigest()
{
    Discard();
    UnmapRing();
}

// The ring is a mapping of its own: glibc would keep a block this size in the
// worker's arena after the download, resident for the rest of the run.
bool BackgroundDigest::MapRing()
{
    void* mapped = mmap(nullptr, ringBytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (mapped == MAP_FAILED)
        return false;
    ring = static_cast<char*>(mapped);
    return true;
}

void BackgroundDigest::UnmapRing()
{
    if (!ring)
        return;
    // munmap fails only for a range that was never mapped, which this cannot be.
    const int unmapped = munmap(ring, ringBytes);
    static_cast<void>(unmapped);
    ring = nullptr;
}

// Runs inside the library's write callback, where nothing may throw: without a
// ring or a thread the bytes are hashed right here instead.
bool BackgroundDigest::StartHashers()
{
    if (!ring && !MapRing()) {
        hashInline = true;
        return false;
    }
    written = 0;
    read[ChecksumReader] = read[Sha256Reader] = 0;
    readers = sha256 ? 2 : 1;
    state = State::Open;
    try {
        for (size_t reader = 0; reader < readers; ++reader)
            hashers[reader] = std::thread(&BackgroundDigest::HashUntilClosed, this, static_cast<Reader>(reader));
        return true;
    } catch (const std::exception&) {
        Close(true);
        hashInline = true;
        return false;
    }
}

void BackgroundDigest::AlsoInto(Sha256Digest* second)
{
    sha256 = second;
}

void BackgroundDigest::Hash(Reader reader, const char* data, size_t length)
{
    if (reader == ChecksumReader)
        g_checksum_update(checksum, reinterpret_cast<const guchar*>(data), length);
    else
        sha256->Update(data, length);
}

void BackgroundDigest::HashInline(const char* data, size_t length)
{
    Hash(ChecksumReader, data, length);
    if (sha256)
        Hash(Sha256Reader, data, length);
}

size_t BackgroundDigest::Unread() const
{
    guint64 slowest = read[ChecksumReader];
    if (readers > 1)
        slowest = std::min(slowest, read[Sha256Reader]);
    return static_cast<size_t>(written - slowest);
}

void BackgroundDigest::Feed(const char* data, size_t length)
{
    if (hashInline || (!hashers[ChecksumReader].joinable() && !StartHashers())) {
        HashInline(data, length);
        return;
    }
    while (length > 0) {
        std::unique_lock<std::mutex> lock(mutex);
        spaceAvailable.wait(lock, [this] { return Unread() < ringBytes; });
        const size_t writePosition = written % ringBytes;
        const size_t piece = std::min({length, ringBytes - Unread(), ringBytes - writePosition});
        // The hashers do not touch the free part of the ring, so the copy needs no lock.
        lock.unlock();
        memcpy(ring + writePosition, data, piece);
        lock.lock();
        written += piece;
        bytesAvailable.notify_all();
        data += piece;
        length -= piece;
    }
}

void BackgroundDigest::Finish()
{
    Close(false);
}

void BackgroundDigest::Discard()
{
    Close(true);
}

void BackgroundDigest::Close(bool dropPending)
{
    if (!hashers[ChecksumReader].joinable())
        return;
    {
        std::lock_guard<std::mutex> lock(mutex);
        state = dropPending ? State::Dropping : State::Finishing;
    }
    bytesAvailable.notify_all();
    for (std::thread& hasher : hashers) {
        if (hasher.joinable())
            hasher.join();
    }
    UnmapRing();
}

void BackgroundDigest::HashUntilClosed(Reader reader)
{
    if (priority == Priority::Yielding)
        YieldToTheOtherThreads();
    std::unique_lock<std::mutex> lock(mutex);
    for (;;) {
        bytesAvailable.wait(lock, [this, reader] { return read[reader] < written || state != State::Open; });
        if (state == State::Dropping || (read[reader] == written && state == State::Finishing))
            return;
        const size_t start = read[reader] % ringBytes;
        const size_t piece = std::min(static_cast<size_t>(written - read[reader]), ringBytes - start);
        lock.unlock();
        Hash(reader, ring + start, piece);
        lock.lock();
        read[reader] += piece;
        spaceAvailable.notify_one();
    }
}
