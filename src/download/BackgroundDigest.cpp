#include "download/BackgroundDigest.h"

#include <sys/mman.h>

#include <algorithm>
#include <cstring>

BackgroundDigest::BackgroundDigest(GChecksum* checksum, size_t ringBytes)
    : checksum(checksum), ringBytes(ringBytes)
{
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
bool BackgroundDigest::StartHasher()
{
    if (!ring && !MapRing()) {
        hashInline = true;
        return false;
    }
    try {
        readPosition = 0;
        used = 0;
        state = State::Open;
        hasher = std::thread(&BackgroundDigest::HashUntilClosed, this);
        return true;
    } catch (const std::exception&) {
        hashInline = true;
        return false;
    }
}

void BackgroundDigest::AlsoInto(Sha256Digest* second)
{
    sha256 = second;
}

void BackgroundDigest::Hash(const char* data, size_t length)
{
    g_checksum_update(checksum, reinterpret_cast<const guchar*>(data), length);
    if (sha256)
        sha256->Update(data, length);
}

void BackgroundDigest::Feed(const char* data, size_t length)
{
    if (hashInline || (!hasher.joinable() && !StartHasher())) {
        Hash(data, length);
        return;
    }
    while (length > 0) {
        std::unique_lock<std::mutex> lock(mutex);
        spaceAvailable.wait(lock, [this] { return used < ringBytes; });
        const size_t writePosition = (readPosition + used) % ringBytes;
        const size_t piece = std::min({length, ringBytes - used, ringBytes - writePosition});
        // The hasher does not touch the free part of the ring, so the copy needs no lock.
        lock.unlock();
        memcpy(ring + writePosition, data, piece);
        lock.lock();
        used += piece;
        bytesAvailable.notify_one();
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
    if (!hasher.joinable())
        return;
    {
        std::lock_guard<std::mutex> lock(mutex);
        state = dropPending ? State::Dropping : State::Finishing;
    }
    bytesAvailable.notify_one();
    hasher.join();
    UnmapRing();
}

void BackgroundDigest::HashUntilClosed()
{
    std::unique_lock<std::mutex> lock(mutex);
    for (;;) {
        bytesAvailable.wait(lock, [this] { return used > 0 || state != State::Open; });
        if (state == State::Dropping || (used == 0 && state == State::Finishing))
            return;
        const size_t start = readPosition;
        const size_t piece = std::min(used, ringBytes - start);
        lock.unlock();
        Hash(ring + start, piece);
        lock.lock();
        readPosition = (readPosition + piece) % ringBytes;
        used -= piece;
        spaceAvailable.notify_one();
    }
}
