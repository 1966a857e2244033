// Decoding of .xz streams for libarchive, which reads the archive inside
// through its read callbacks, on a thread of its own ahead of the reader, so
// that decoding and writing what it holds run side by side; streams made of
// independent blocks (as `xz -T0` writes them) with liblzma's threaded decoder.
//
// A decoder belongs to the one thread that reads the archive it feeds. The
// decoding threads it starts (its own, and liblzma's) end with it, and until
// then only they read the compressed source.
#pragma once

#include <glib.h>
#include <lzma.h>

#include <string>
#include <thread>

#include "install/ByteSource.h"
#include "install/SourceAhead.h"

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

// One stream decoded on a thread of its own into two blocks, one for the
// reader to take while the other decodes: on that thread alone, or, for a
// stream of independent blocks, by liblzma's threaded decoder driven from it.
class XzDecoderAhead {
public:
    explicit XzDecoderAhead(ByteSource compressed);
    // Stops decoding and waits for its thread.
    ~XzDecoderAhead();
    XzDecoderAhead(const XzDecoderAhead&) = delete;
    XzDecoderAhead& operator=(const XzDecoderAhead&) = delete;

    // With threads above 1, decodes on up to that many threads while they fit
    // in memoryLimit bytes, on one beyond it. False with the cause when
    // liblzma refuses or no thread can be had.
    bool Start(unsigned threads, guint64 memoryLimit, std::string& cause);
    // Opens reader (its formats already chosen) on the decoded bytes; the
    // result of archive_read_open2.
    int OpenReader(archive* reader);

private:
    static ssize_t Read(archive* reader, void* self, const void** bytes);
    void DecodeAll();
    AheadBlocks::FillEnd Fill(uint8_t* block, size_t& size);

    // The decoding thread's, until it ends.
    ByteSource compressed;
    lzma_stream stream = LZMA_STREAM_INIT;
    bool inputEnded = false;
    std::string failure;

    AheadBlocks blocks;
    std::thread thread;
};
