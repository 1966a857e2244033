#include "install/XzReader.h"

#include <archive.h>

#include <cerrno>
#include <cstring>

// The stream header (12 bytes) and a block header, which is at most 1024 bytes.
const size_t kXzStartBytes = LZMA_STREAM_HEADER_SIZE + LZMA_BLOCK_HEADER_SIZE_MAX;

// The blocks a stream is decoded into ahead of its reader: large enough that
// handing them over costs nothing next to decoding them, and two, so that one
// fills while the reader writes what the other holds (more were no faster,
// with the threaded decoder too: it holds whole blocks of its own).
static const size_t kAheadBlockBytes = 256 * 1024;
static const size_t kAheadBlocks = 2;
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

XzDecoderAhead::XzDecoderAhead(ByteSource compressed) : compressed(compressed) {}

XzDecoderAhead::~XzDecoderAhead()
{
    blocks.Quit();
    if (thread.joinable())
        thread.join();
    lzma_end(&stream);
}

bool XzDecoderAhead::Start(unsigned threads, guint64 memoryLimit, std::string& cause)
{
    lzma_ret started;
    if (threads > 1) {
        lzma_mt options = {};
        // Several streams one after the other are one file to xz, and to libarchive.
        options.flags = LZMA_CONCATENATED;
        options.threads = threads;
        options.timeout = 0;
        options.memlimit_threading = memoryLimit;
        options.memlimit_stop = kNoStopLimit;
        started = lzma_stream_decoder_mt(&stream, &options);
    } else {
        started = lzma_stream_decoder(&stream, kNoStopLimit, LZMA_CONCATENATED);
    }
    if (started != LZMA_OK) {
        cause = std::string("xz: ") + XzFailureText(started);
        return false;
    }
    try {
        if (blocks.Allocate(kAheadBlocks, kAheadBlockBytes)) {
            thread = std::thread(&XzDecoderAhead::DecodeAll, this);
            return true;
        }
    } catch (const std::system_error&) {
    }
    cause = std::string("xz: ") + XzFailureText(LZMA_MEM_ERROR);
    return false;
}

int XzDecoderAhead::OpenReader(archive* reader)
{
    return archive_read_open2(reader, this, nullptr, Read, nullptr, nullptr);
}

ssize_t XzDecoderAhead::Read(archive* reader, void* self, const void** bytes)
{
    AheadBlocks& blocks = static_cast<XzDecoderAhead*>(self)->blocks;
    const ssize_t count = blocks.Take(bytes);
    if (count < 0)
        archive_set_error(reader, EILSEQ, "%s", blocks.Failure());
    return count;
}

// The decoding thread: fills the blocks in turn until the stream ends, fails,
// or the reader is gone. The reader finds the end, or the failure, after the
// bytes decoded before it.
void XzDecoderAhead::DecodeAll()
{
    blocks.FillInTurn([this](uint8_t* block, size_t& size) { return Fill(block, size); },
                      [this] { return failure.c_str(); });
}

// Decodes into the block until it is full or the stream is over.
AheadBlocks::FillEnd XzDecoderAhead::Fill(uint8_t* block, size_t& size)
{
    using FillEnd = AheadBlocks::FillEnd;
    stream.next_out = block;
    stream.avail_out = blocks.BytesEach();
    lzma_ret status = LZMA_OK;
    bool inputFailed = false;
    while (stream.avail_out > 0 && status == LZMA_OK) {
        if (stream.avail_in == 0 && !inputEnded) {
            // A reader that is gone needs no more; waiting for input would only hold it up.
            if (blocks.ReaderIsGone())
                return FillEnd::ReaderGone;
            const void* input = nullptr;
            const ssize_t count = compressed.next(compressed.context, &input);
            if (count < 0) {
                failure = compressed.cause(compressed.context);
                inputFailed = true;
                break;
            }
            inputEnded = count == 0;
            stream.next_in = static_cast<const uint8_t*>(input);
            stream.avail_in = static_cast<size_t>(count);
        }
        status = lzma_code(&stream, inputEnded ? LZMA_FINISH : LZMA_RUN);
    }
    size = blocks.BytesEach() - stream.avail_out;
    if (inputFailed)
        return FillEnd::Failed;
    if (status == LZMA_OK)
        return FillEnd::Full;
    if (status == LZMA_STREAM_END)
        return FillEnd::Ended;
    failure = std::string("xz: ") + XzFailureText(status);
    return FillEnd::Failed;
}
