// A pull source of bytes, the shape libarchive's read callbacks take: a
// package file as it arrives, the data of an entry of an enclosing archive, or
// a few bytes looked at first and then handed out again.
//
// A source belongs to the one thread that reads from it. The bytes handed out
// stay valid until the next call; a failure leaves its cause in the source.
#pragma once

#include <sys/types.h>

#include <string>

struct ByteSource {
    // The count of the next bytes (more than 0), 0 at the end, -1 on failure.
    ssize_t (*next)(void* context, const void** bytes);
    // Why the last call failed.
    const char* (*cause)(void* context);
    void* context;
};

// Bytes read ahead of the rest of a source, handed out first: a reader can look
// at the start of a stream before it chooses how to decode it.
struct PeekedSource {
    ByteSource rest;
    std::string start;
    bool startReturned = false;
};

// Reads from source until peeked.start holds `length` bytes or the source ends;
// false when the source fails.
bool PeekInto(PeekedSource& peeked, ByteSource source, size_t length);
ByteSource SourceOf(PeekedSource& peeked);
