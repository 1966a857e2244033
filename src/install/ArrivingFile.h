// A package file read while its transfer may still be writing it. A read that
// finds no new bytes waits until more arrive or the transfer ends, and every
// byte handed out goes into an MD5 digest: what was unpacked can be matched
// with the verified package whatever the transfer did to the file meanwhile.
// The digest is computed on a thread of its own, beside the decoding.
//
// One thread at a time reads (Next, ReadToEnd, Digest, through AsSource; a
// reader handing over to another joins it first). Any thread may
// call Grew, End and Abandon; after Abandon every read fails. A file that is
// still arriving is opened at the first read that finds it, never through a
// symbolic link; reads never move the offset of a descriptor handed in.
#pragma once

#include <glib.h>
#include <sys/types.h>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>

#include "download/BackgroundDigest.h"
#include "install/ByteSource.h"

class ArrivingFile {
public:
    // The package arrives at partialPath and ends up at path (an empty
    // partialPath: it is complete at path already).
    ArrivingFile(const std::string& path, const std::string& partialPath);
    // A complete package open for reading; the descriptor becomes this file's.
    explicit ArrivingFile(int descriptor);
    ~ArrivingFile();
    ArrivingFile(const ArrivingFile&) = delete;
    ArrivingFile& operator=(const ArrivingFile&) = delete;

    ssize_t Next(const void** bytes);
    const char* Cause() const;
    // Reads what is left (false when that fails), so that the digest covers the
    // whole file even where an archive ends before it does.
    bool ReadToEnd();
    // The MD5 of every byte handed out, in lower-case hex; waits until every
    // byte read is hashed.
    std::string Digest();
    // Hashes the bytes with SHA-256 too, for a package that has no MD5 to
    // match; before the first read.
    void AlsoSha256();
    // Their SHA-256 in lower-case hex, after Digest; "" unless asked for.
    std::string Sha256() const;

    // More bytes may be there.
    void Grew();
    // The transfer is over. complete: the whole package is at path; otherwise
    // it never will be, and reads fail.
    void End(bool complete);
    void Abandon();

    ByteSource AsSource();
    // The bytes handed out so far; any thread, for a progress figure.
    guint64 BytesRead() const { return bytesRead.load(std::memory_order_relaxed); }

private:
    enum class State { Arriving, Complete, Failed, Abandoned };
    bool Open(State seen);
    bool MakeBuffer();
    void WaitForNews(unsigned long seenNews);

    std::string path;
    std::string partialPath;
    int fd = -1;
    std::unique_ptr<char[]> buffer;
    GChecksum* checksum;
    BackgroundDigest hashing; // of checksum
    std::unique_ptr<Sha256Digest> sha256; // fed by hashing when asked for
    guint64 offset = 0;
    std::atomic<guint64> bytesRead{0}; // offset, for other threads to read
    std::string cause;

    std::mutex mutex; // guards the two fields below
    State state;
    unsigned long news = 0; // counts Grew and End calls, so a wait sees what came just before it
    std::condition_variable changed;
};
