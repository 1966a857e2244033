// Bytes made on a thread of their own, ahead of the thread that takes them:
// AheadBlocks hands a few fixed blocks from the one to the other in order, and
// SourceAhead uses it to read a source ahead of its reader, so that a reader
// that decodes pays nothing for what reading costs (a container's checksums
// and copies, a file's reads and digest).
//
// One filling thread and one reading thread. Bytes a reader takes stay valid
// until its next Take; a failure reaches it after every byte made before it.
// Destroying a SourceAhead stops its thread and waits for it.
#pragma once

#include <sys/types.h>

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "install/ByteSource.h"

class AheadBlocks {
public:
    // False when the memory cannot be had.
    bool Allocate(size_t count, size_t bytesEach);
    size_t BytesEach() const { return bytesEach; }

    // The filler's: the next block to fill, once the reader has given it
    // back; null once the reader is gone.
    uint8_t* NextToFill();
    // Hands over the block NextToFill gave, holding `size` bytes (0: none).
    void Filled(size_t size);
    // After the last block: the end, or with a cause the failure.
    void End(const char* failure);
    bool ReaderIsGone();

    // How filling one block came to an end.
    enum class FillEnd { Full, Ended, Failed, ReaderGone };
    // The filler's loop: fill(block, size) fills each block in turn until the
    // bytes end, fail (cause() then says why) or the reader is gone.
    template <typename Fill, typename Cause> void FillInTurn(Fill fill, Cause cause)
    {
        for (;;) {
            uint8_t* block = NextToFill();
            if (!block)
                return;
            size_t size = 0;
            const FillEnd end = fill(block, size);
            if (end == FillEnd::ReaderGone)
                return;
            Filled(size);
            if (end != FillEnd::Full) {
                End(end == FillEnd::Failed ? cause() : nullptr);
                return;
            }
        }
    }

    // The reader's: gives back the block taken last and takes the next; its
    // size, 0 at the end, -1 on failure (then Failure says why).
    ssize_t Take(const void** bytes);
    const char* Failure() const { return failure.c_str(); }
    // The reader is gone: the filler stops at its next step.
    void Quit();

private:
    struct Block {
        std::unique_ptr<uint8_t[]> bytes;
        size_t size = 0;
        bool full = false;
    };

    std::vector<Block> blocks;
    size_t bytesEach = 0;
    size_t filling = 0;   // the filler's: the block it fills next
    size_t taken = 0;     // the reader's: the block it takes next
    bool holding = false; // ... and whether it holds the one before

    std::mutex mutex; // guards the blocks' sizes and flags and the three below
    std::condition_variable changed;
    bool ended = false;
    bool quit = false;
    std::string failure; // set before `ended`, read by the reader after it
};

class SourceAhead {
public:
    explicit SourceAhead(ByteSource inner);
    ~SourceAhead();
    SourceAhead(const SourceAhead&) = delete;
    SourceAhead& operator=(const SourceAhead&) = delete;

    // Starts reading ahead; false when no thread or memory can be had, and
    // Out then gives the inner source itself.
    bool Start();
    // The bytes of the inner source; the inner cause's text on its failure.
    ByteSource Out();

private:
    static ssize_t Next(void* self, const void** bytes);
    static const char* Cause(void* self);
    void ReadAll();
    AheadBlocks::FillEnd Fill(uint8_t* block, size_t& size);

    ByteSource inner;
    const void* pending = nullptr; // the filler's: what the inner source gave that no block holds yet
    size_t pendingSize = 0;
    AheadBlocks blocks;
    std::thread thread;
};
