// Feeds a GLib checksum on a thread of its own (and a SHA-256, when asked, on a
// second thread reading the same bytes), so that hashing a download runs
// alongside its transfer and its write instead of after them: the body is still
// copied once, and memory stays bounded by a fixed ring of copied bytes.
//
// One producer thread (a download's worker) calls Feed, then Finish or Discard;
// the digests may be read once Finish has returned. The hashing threads start
// with the first bytes fed, so a request without a body starts none; when one
// cannot start, Feed hashes on the producer's thread instead.
#pragma once

#include <glib.h>

#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <thread>

#include "download/Sha256Digest.h"

class BackgroundDigest {
public:
    // The default ring is large enough that neither side waits on the other
    // for long (the hasher takes a megabyte in well under 2 ms), and small
    // next to the decoder that may unpack the package meanwhile.
    static constexpr size_t kRingBytes = 1024 * 1024;
    // A digest that yields hashes at a lower priority than the process's
    // other threads: it gives way when every core is busy.
    enum class Priority { Same, Yielding };
    explicit BackgroundDigest(GChecksum* checksum, size_t ringBytes = kRingBytes, Priority priority = Priority::Same);
    ~BackgroundDigest();
    BackgroundDigest(const BackgroundDigest&) = delete;
    BackgroundDigest& operator=(const BackgroundDigest&) = delete;

    // Feeds the same bytes into sha256 too, or no longer (null); only while
    // nothing is being hashed (before the first Feed, or after Finish or Discard).
    void AlsoInto(Sha256Digest* sha256);
    // Copies the bytes into the ring; waits while the ring is full.
    void Feed(const char* data, size_t length);
    // Returns once every byte fed is in the checksum.
    void Finish();
    // Stops hashing; bytes not yet hashed are dropped.
    void Discard();

private:
    // Each reader hashes the ring's bytes into its digest at its own pace;
    // a byte's place in the ring is free again once every reader has it.
    enum Reader { ChecksumReader, Sha256Reader, kReaders };

    bool StartHashers();
    bool MapRing();
    void UnmapRing();
    void HashUntilClosed(Reader reader);
    void Close(bool dropPending);
    void Hash(Reader reader, const char* data, size_t length);
    void HashInline(const char* data, size_t length);
    size_t Unread() const; // by the slowest reader; under the mutex

    GChecksum* checksum;
    Sha256Digest* sha256 = nullptr;
    const size_t ringBytes;
    const Priority priority;
    char* ring = nullptr; // a mapping of its own while a hasher runs
    size_t readers = 1; // with threads: 2 when a SHA-256 is fed too
    std::mutex mutex;   // guards the three fields below
    guint64 written = 0;             // bytes fed since the hashers started
    guint64 read[kReaders] = {0, 0}; // bytes each reader has hashed of them
    enum class State { Open, Finishing, Dropping } state = State::Open;
    std::condition_variable bytesAvailable;
    std::condition_variable spaceAvailable;
    std::thread hashers[kReaders];
    bool hashInline = false; // no thread could be had: Feed hashes itself
};
