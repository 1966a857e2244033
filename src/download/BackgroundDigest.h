// Feeds a GLib checksum (and a SHA-256 beside it, when asked) on a thread of its own, so that hashing a download runs
// alongside its transfer and its write instead of after them: the body is still
// read once, and memory stays bounded by a fixed ring of copied bytes.
//
// One producer thread (a download's worker) calls Feed, then Finish or Discard;
// the checksum may be read once Finish has returned. The hashing thread starts
// with the first bytes fed, so a request without a body starts none; when it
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
    explicit BackgroundDigest(GChecksum* checksum, size_t ringBytes = 1024 * 1024);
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
    bool StartHasher();
    bool MapRing();
    void UnmapRing();
    void HashUntilClosed();
    void Close(bool dropPending);
    void Hash(const char* data, size_t length);

    GChecksum* checksum;
    Sha256Digest* sha256 = nullptr;
    const size_t ringBytes;
    char* ring = nullptr; // a mapping of its own while a hasher runs
    std::mutex mutex; // guards the three fields below
    size_t readPosition = 0;
    size_t used = 0;
    enum class State { Open, Finishing, Dropping } state = State::Open;
    std::condition_variable bytesAvailable;
    std::condition_variable spaceAvailable;
    std::thread hasher;
    bool hashInline = false; // no thread could be had: Feed hashes itself
};
