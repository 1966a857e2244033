#include "install/XzReader.h"

#include <archive.h>

#include <cerrno>
#include <cstring>

// The stream header (12 bytes) and a block header, which is at most 1024 bytes.
const size_t kXzStartBytes = LZMA_STREAM_HEADER_SIZE + LZMA_BLOCK_HEADER_SIZE_MAX;

// Large enough that libarchive takes the archive in few calls.
static const size_t kDecodedBlockBytes = 512 * 1024;
// Each of the two blocks a stream is decoded into ahead of its reader: large
// enough that handing them over costs nothing next to decoding them.
static const size_t kAheadBlockBytes = 256 * 1024;
// A stream is refused only where liblzma itself gives up: like xz, a decoder
// beyond the threads' limit goes on with one thread rather than fail.
static const uint64_t kNoStopLimit = UINT64_MAX;

struct XzFailure {
    lzma_ret code;
    const char* text;
};

static const XzFailure kXzFailures[] = {
    {LZMA_MEM_ERROR, "out of memory"},
    {LZMA_MEMLIMIT_ERROR, "memory limit reached"},
    {LZMA_FORMAT_ERROR, "not an xz stream"},
    {LZMA_OPTIONS_ERROR, "unsupported compression options"},
    {LZMA_DATA_ERROR, "compressed data is corrupt"},
    {LZMA_BUF_ERROR, "compressed data is truncated or corrupt"},
    {LZMA_UNSUPPORTED_CHECK, "unsupported integrity check"},
};

static const char* XzFailureText(lzma_ret code)
{
    for (const XzFailure& failure : kXzFailures) {
        if (failure.code == code)
            return failure.text;
    }
    return "decoding failed";
}

XzStart InspectXzStart(const std::string& start)
{
    XzStart result;
    const uint8_t* bytes = reinterpret_cast<const uint8_t*>(start.data());
    lzma_stream_flags flags;
    if (start.size() < LZMA_STREAM_HEADER_SIZE || lzma_stream_header_decode(&flags, bytes) != LZMA_OK)
        return result;
    result.isXz = true;
    // A first byte of 0 starts the index: a stream without blocks needs no decoder to speak of.
    if (start.size() <= LZMA_STREAM_HEADER_SIZE || bytes[LZMA_STREAM_HEADER_SIZE] == 0)
        return result;
    lzma_filter filters[LZMA_FILTERS_MAX + 1];
    lzma_block block = {};
    block.version = 1;
    block.check = flags.check;
    block.filters = filters;
    block.header_size = lzma_block_header_size_decode(bytes[LZMA_STREAM_HEADER_SIZE]);
    if (start.size() < LZMA_STREAM_HEADER_SIZE + block.header_size ||
        lzma_block_header_decode(&block, nullptr, bytes + LZMA_STREAM_HEADER_SIZE) != LZMA_OK) {
        // libarchive's filter will say what is wrong with it.
        return result;
    }
    result.decoderBytes = lzma_raw_decoder_memusage(filters);
    if (result.decoderBytes == UINT64_MAX)
        result.decoderBytes = 0;
    const bool sized = block.compressed_size != LZMA_VLI_UNKNOWN && block.uncompressed_size != LZMA_VLI_UNKNOWN;
    if (sized) {
        result.independentBlocks = true;
        // A decoding thread holds its block's input and output whole besides its dictionary.
        result.decoderBytes += block.compressed_size + block.uncompressed_size;
    }
    lzma_filters_free(filters, nullptr);
    return result;
}

XzDecoder::XzDecoder(ByteSource compressed) : compressed(compressed) {}

XzDecoder::~XzDecoder()
{
    lzma_end(&stream);
}

bool XzDecoder::Start(unsigned threads, guint64 memoryLimit, std::string& cause)
{
    lzma_mt options = {};
    // Several streams one after the other are one file to xz, and to libarchive.
    options.flags = LZMA_CONCATENATED;
    options.threads = threads > 0 ? threads : 1;
    options.timeout = 0;
    options.memlimit_threading = memoryLimit;
    options.memlimit_stop = kNoStopLimit;
    const lzma_ret started = lzma_stream_decoder_mt(&stream, &options);
    if (started != LZMA_OK) {
        cause = std::string("xz: ") + XzFailureText(started);
        return false;
    }
    try {
        decoded.reset(new uint8_t[kDecodedBlockBytes]);
    } catch (const std::bad_alloc&) {
        cause = std::string("xz: ") + XzFailureText(LZMA_MEM_ERROR);
        return false;
    }
    return true;
}

int XzDecoder::OpenReader(archive* reader)
{
    return archive_read_open2(reader, this, nullptr, Read, nullptr, nullptr);
}

ssize_t XzDecoder::Read(archive* reader, void* self, const void** bytes)
{
    return static_cast<XzDecoder*>(self)->Decode(reader, bytes);
}

ssize_t XzDecoder::Decode(archive* reader, const void** bytes)
{
    if (streamEnded)
        return 0;
    for (;;) {
        if (stream.avail_in == 0 && !inputEnded) {
            const void* input = nullptr;
            const ssize_t count = compressed.next(compressed.context, &input);
            if (count < 0) {
                archive_set_error(reader, EIO, "%s", compressed.cause(compressed.context));
                return -1;
            }
            inputEnded = count == 0;
            stream.next_in = static_cast<const uint8_t*>(input);
            stream.avail_in = static_cast<size_t>(count);
        }
        stream.next_out = decoded.get();
        stream.avail_out = kDecodedBlockBytes;
        const lzma_ret status = lzma_code(&stream, inputEnded ? LZMA_FINISH : LZMA_RUN);
        const size_t produced = kDecodedBlockBytes - stream.avail_out;
        if (status != LZMA_OK && status != LZMA_STREAM_END) {
            archive_set_error(reader, EILSEQ, "xz: %s", XzFailureText(status));
            return -1;
        }
        streamEnded = status == LZMA_STREAM_END;
        if (produced > 0 || streamEnded) {
            *bytes = decoded.get();
            return static_cast<ssize_t>(produced);
        }
    }
}

XzDecoderAhead::XzDecoderAhead(ByteSource compressed) : compressed(compressed) {}

XzDecoderAhead::~XzDecoderAhead()
{
    {
        std::lock_guard<std::mutex> lock(mutex);
        quit = true;
    }
    changed.notify_all();
    if (thread.joinable())
        thread.join();
    lzma_end(&stream);
}

bool XzDecoderAhead::Start(std::string& cause)
{
    const lzma_ret started = lzma_stream_decoder(&stream, kNoStopLimit, LZMA_CONCATENATED);
    if (started != LZMA_OK) {
        cause = std::string("xz: ") + XzFailureText(started);
        return false;
    }
    try {
        for (Block& block : blocks)
            block.bytes.reset(new uint8_t[kAheadBlockBytes]);
        thread = std::thread(&XzDecoderAhead::DecodeAll, this);
    } catch (const std::exception&) {
        cause = std::string("xz: ") + XzFailureText(LZMA_MEM_ERROR);
        return false;
    }
    return true;
}

int XzDecoderAhead::OpenReader(archive* reader)
{
    return archive_read_open2(reader, this, nullptr, Read, nullptr, nullptr);
}

ssize_t XzDecoderAhead::Read(archive* reader, void* self, const void** bytes)
{
    return static_cast<XzDecoderAhead*>(self)->Take(reader, bytes);
}

// Gives back the block handed out last, then hands out the next once it is full.
ssize_t XzDecoderAhead::Take(archive* reader, const void** bytes)
{
    std::unique_lock<std::mutex> lock(mutex);
    if (holding) {
        blocks[taken].full = false;
        taken = 1 - taken;
        holding = false;
        changed.notify_all();
    }
    Block& next = blocks[taken];
    changed.wait(lock, [&] { return next.full || ended; });
    if (next.full) {
        holding = true;
        *bytes = next.bytes.get();
        return static_cast<ssize_t>(next.size);
    }
    if (!failure.empty()) {
        archive_set_error(reader, EILSEQ, "%s", failure.c_str());
        return -1;
    }
    return 0;
}

// The decoding thread: fills the blocks in turn until the stream ends, fails,
// or the reader is gone.
void XzDecoderAhead::DecodeAll()
{
    for (size_t index = 0;; index = 1 - index) {
        Block& block = blocks[index];
        if (!WaitUntilEmpty(block) || !Fill(block))
            return;
    }
}

bool XzDecoderAhead::WaitUntilEmpty(Block& block)
{
    std::unique_lock<std::mutex> lock(mutex);
    changed.wait(lock, [&] { return !block.full || quit; });
    return !quit;
}

// Decodes into the block until it is full or the stream ends; false once the
// decoding is over, after it is told.
bool XzDecoderAhead::Fill(Block& block)
{
    stream.next_out = block.bytes.get();
    stream.avail_out = kAheadBlockBytes;
    lzma_ret status = LZMA_OK;
    while (stream.avail_out > 0 && status == LZMA_OK) {
        if (stream.avail_in == 0 && !inputEnded) {
            // A reader that is gone needs no more; waiting for input would only hold it up.
            if (ReaderIsGone())
                return false;
            const void* input = nullptr;
            const ssize_t count = compressed.next(compressed.context, &input);
            if (count < 0) {
                Finish(compressed.cause(compressed.context));
                return false;
            }
            inputEnded = count == 0;
            stream.next_in = static_cast<const uint8_t*>(input);
            stream.avail_in = static_cast<size_t>(count);
        }
        status = lzma_code(&stream, inputEnded ? LZMA_FINISH : LZMA_RUN);
    }
    const size_t produced = kAheadBlockBytes - stream.avail_out;
    {
        std::lock_guard<std::mutex> lock(mutex);
        block.size = produced;
        block.full = produced > 0;
    }
    changed.notify_all();
    if (status == LZMA_OK)
        return true;
    Finish(status == LZMA_STREAM_END ? nullptr : (std::string("xz: ") + XzFailureText(status)).c_str());
    return false;
}

bool XzDecoderAhead::ReaderIsGone()
{
    std::lock_guard<std::mutex> lock(mutex);
    return quit;
}

// The reader finds the end, or the failure, after the bytes decoded before it.
void XzDecoderAhead::Finish(const char* cause)
{
    {
        std::lock_guard<std::mutex> lock(mutex);
        ended = true;
        failure = cause ? cause : "";
        if (cause && failure.empty())
            failure = "read error";
    }
    changed.notify_all();
}

