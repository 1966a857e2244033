/*
 * Reads a byte source on a thread of its own, so that the consumer finds data waiting. Fill copies
 * the source's chunks into a ring of blocks, and Take hands the blocks out in the same order. One
 * mutex and one condition variable guard the full flags, the end and the quit request. Start comes
 * before Out, which gives the inner source itself when no thread runs.
 */
#include "install/SourceAhead.h"

#include <algorithm>
#include <cstring>

// Four blocks of 256 KiB: the reader never waits while the source keeps up,
// and a package reading ahead holds a megabyte.
static const size_t kSourceBlocks = 4;
static const size_t kSourceBlockBytes = 256 * 1024;

// Must succeed before the ring is used, since the indexes wrap by blocks.size(). On failure no
// block is kept.
bool AheadBlocks::Allocate(size_t count, size_t bytes)
{
    try {
        blocks.resize(count);
        for (Block& block : blocks)
            block.bytes.reset(new uint8_t[bytes]);
    } catch (const std::bad_alloc&) {
        blocks.clear();
        return false;
    }
    bytesEach = bytes;
    return true;
}

uint8_t* AheadBlocks::NextToFill()
{
    Block& block = blocks[filling];
    std::unique_lock<std::mutex> lock(mutex);
    // Waits while the consumer has yet to give this block back. The block is then written without
    // the lock, which works because Take leaves a block alone until it is marked full.
    changed.wait(lock, [&] { return !block.full || quit; });
    return quit ? nullptr : block.bytes.get();
}

void AheadBlocks::Filled(size_t size)
{
    // An empty block is not passed on: Take would return its size, 0, which means the end.
    if (size == 0)
        return;
    {
        std::lock_guard<std::mutex> lock(mutex);
        blocks[filling].size = size;
        blocks[filling].full = true;
    }
    changed.notify_all();
    filling = (filling + 1) % blocks.size();
}

void AheadBlocks::End(const char* cause)
{
    {
        std::lock_guard<std::mutex> lock(mutex);
        ended = true;
        failure = cause ? cause : "";
        // Take tells failure from a normal end by this text alone, so a failure with an empty
        // cause needs some words.
        if (cause && failure.empty())
            failure = "read error";
    }
    changed.notify_all();
}

bool AheadBlocks::ReaderIsGone()
{
    std::lock_guard<std::mutex> lock(mutex);
    return quit;
}

ssize_t AheadBlocks::Take(const void** bytes)
{
    std::unique_lock<std::mutex> lock(mutex);
    // The block handed out last is given back only now, so its bytes stay valid until the next
    // call.
    if (holding) {
        blocks[taken].full = false;
        taken = (taken + 1) % blocks.size();
        holding = false;
        changed.notify_all();
    }
    Block& next = blocks[taken];
    changed.wait(lock, [&] { return next.full || ended; });
    // Full is tested before the end, so blocks filled before an end or a failure are still
    // delivered first.
    if (next.full) {
        holding = true;
        *bytes = next.bytes.get();
        return static_cast<ssize_t>(next.size);
    }
    return failure.empty() ? 0 : -1;
}

void AheadBlocks::Quit()
{
    {
        std::lock_guard<std::mutex> lock(mutex);
        quit = true;
    }
    changed.notify_all();
}

SourceAhead::SourceAhead(ByteSource inner) : inner(inner) {}

SourceAhead::~SourceAhead()
{
    // Quit must precede join: a thread waiting for a free block would otherwise never wake.
    blocks.Quit();
    if (thread.joinable())
        thread.join();
}

bool SourceAhead::Start()
{
    if (!blocks.Allocate(kSourceBlocks, kSourceBlockBytes))
        return false;
    try {
        thread = std::thread(&SourceAhead::ReadAll, this);
    } catch (const std::system_error&) {
        return false;
    }
    return true;
}

ByteSource SourceAhead::Out()
{
    // The returned source points to this object, which must outlive it.
    return thread.joinable() ? ByteSource{Next, Cause, this} : inner;
}

ssize_t SourceAhead::Next(void* self, const void** bytes)
{
    return static_cast<SourceAhead*>(self)->blocks.Take(bytes);
}

const char* SourceAhead::Cause(void* self)
{
    return static_cast<SourceAhead*>(self)->blocks.Failure();
}

// The reading thread: fills the blocks in turn until the source ends, fails,
// or the reader is gone.
void SourceAhead::ReadAll()
{
    blocks.FillInTurn([this](uint8_t* block, size_t& size) { return Fill(block, size); },
                      [this] { return inner.cause(inner.context); });
}

// Copies the source's bytes into the block until it is full or the source is over.
AheadBlocks::FillEnd SourceAhead::Fill(uint8_t* block, size_t& size)
{
    using FillEnd = AheadBlocks::FillEnd;
    while (size < blocks.BytesEach()) {
        // What is left of a chunk carries over between calls: of 300 KiB, 256 fill one block and
        // 44 start the next, before the source is asked again.
        if (pendingSize == 0) {
            // A reader that is gone needs no more; waiting for the source would only hold it up.
            if (blocks.ReaderIsGone())
                return FillEnd::ReaderGone;
            const ssize_t count = inner.next(inner.context, &pending);
            if (count <= 0)
                return count < 0 ? FillEnd::Failed : FillEnd::Ended;
            pendingSize = static_cast<size_t>(count);
        }
        const size_t length = std::min(pendingSize, blocks.BytesEach() - size);
        memcpy(block + size, pending, length);
        size += length;
        pending = static_cast<const uint8_t*>(pending) + length;
        pendingSize -= length;
    }
    return FillEnd::Full;
}
