// Decoding of .xz streams made of independent blocks (as `xz -T0` writes them)
// with liblzma's threaded decoder, handing libarchive the archive inside
// through its read callbacks. A stream of one block keeps libarchive's own xz
// filter: it cannot be split, and that filter decodes it as fast on one thread.
//
// A decoder belongs to the one thread that reads the archive it feeds; the
// decoding threads it starts are liblzma's and end with it.
#pragma once

#include <glib.h>
#include <lzma.h>

#include <memory>
#include <string>

#include "install/ByteSource.h"

struct archive;

// What the first bytes of a stream say about decoding it.
struct XzStart {
    bool isXz = false;
    bool independentBlocks = false; // its first block records its sizes, so blocks can be decoded side by side
    guint64 decoderBytes = 0;       // the memory one decoder of it needs (0 when not xz)
};

// The bytes InspectXzStart needs: the stream header and the largest block header.
extern const size_t kXzStartBytes;
XzStart InspectXzStart(const std::string& start);

class XzDecoder {
public:
    explicit XzDecoder(ByteSource compressed);
    ~XzDecoder();
    XzDecoder(const XzDecoder&) = delete;
    XzDecoder& operator=(const XzDecoder&) = delete;

    // Decodes on up to `threads` threads while they fit in memoryLimit bytes,
    // on one thread beyond it. False with the cause when liblzma refuses.
    bool Start(unsigned threads, guint64 memoryLimit, std::string& cause);
    // Opens reader (its formats already chosen) on the decoded bytes; the
    // result of archive_read_open2.
    int OpenReader(archive* reader);

private:
    static ssize_t Read(archive* reader, void* self, const void** bytes);
    ssize_t Decode(archive* reader, const void** bytes);

    ByteSource compressed;
    lzma_stream stream = LZMA_STREAM_INIT;
    std::unique_ptr<uint8_t[]> decoded;
    bool inputEnded = false;
    bool streamEnded = false;
};
