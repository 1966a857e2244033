// Decoding of .xz streams for libarchive, which reads the archive inside
// through its read callbacks: streams made of independent blocks (as `xz -T0`
// writes them) with liblzma's threaded decoder, and any other stream on one
// thread of its own ahead of the reader, so that decoding and writing what it
// holds run side by side.
//
// A decoder belongs to the one thread that reads the archive it feeds. The
// decoding threads it starts (liblzma's, or its own) end with it, and until
// then only they read the compressed source.
#pragma once

#include <glib.h>
#include <lzma.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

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

// One stream decoded on a thread of its own into two blocks: the reader takes
// one while the other fills.
class XzDecoderAhead {
public:
    explicit XzDecoderAhead(ByteSource compressed);
    // Stops decoding and waits for its thread.
    ~XzDecoderAhead();
    XzDecoderAhead(const XzDecoderAhead&) = delete;
    XzDecoderAhead& operator=(const XzDecoderAhead&) = delete;

    // False with the cause when liblzma refuses or no thread can be had.
    bool Start(std::string& cause);
    int OpenReader(archive* reader);

private:
    struct Block {
        std::unique_ptr<uint8_t[]> bytes;
        size_t size = 0;
        bool full = false;
    };

    static ssize_t Read(archive* reader, void* self, const void** bytes);
    ssize_t Take(archive* reader, const void** bytes);
    void DecodeAll();
    bool Fill(Block& block);
    bool WaitUntilEmpty(Block& block);
    bool ReaderIsGone();
    void Finish(const char* failure);

    ByteSource compressed;
    lzma_stream stream = LZMA_STREAM_INIT;
    bool inputEnded = false; // the decoding thread's
    Block blocks[2];
    size_t taken = 0;        // the reader's: the block it reads next
    bool holding = false;    // ... and whether it holds the one before

    std::mutex mutex; // guards the blocks' sizes and flags and the three below
    std::condition_variable changed;
    bool ended = false;   // the decoding thread is done
    bool quit = false;    // the reader is gone
    std::string failure;  // why decoding ended early; empty when it ended well
    std::thread thread;
};
