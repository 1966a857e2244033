#include "install/ArchiveInput.h"

#include <archive.h>
#include <lzma.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <vector>

static const char* const kDownloadStopped = "the download stopped before the package was complete";
static const char* const kFileShrank = "the package file is shorter than what was downloaded";
// Large reads cost fewer system calls; the decoder's own buffers dwarf them.
static const size_t kRawBlockSize = 65536;
// What libarchive gets per call: small enough to hand on soon after a block is
// decoded, large enough that the calls cost nothing beside the decoding.
static const size_t kDecodedBlockSize = 256 * 1024;
static const uint8_t kXzMagic[] = {0xFD, '7', 'z', 'X', 'Z', 0x00};
// A decoder of xz's default preset needs about 9 MB; beyond this many of them
// the threaded decoder uses fewer threads rather than more memory.
static const uint64_t kDecoderMemoryBudget = 512ull << 20;

struct ArchiveInput {
    int fd = -1;
    GrowingFile* growing = nullptr;
    guint64 offset = 0;           // of the next raw byte to read
    std::vector<uint8_t> raw = std::vector<uint8_t>(kRawBlockSize);
    size_t unread = 0;            // raw bytes read while opening, not yet handed on
    bool xz = false;
    bool rawEnded = false;
    bool streamEnded = false;
    lzma_stream stream = LZMA_STREAM_INIT;
    std::vector<uint8_t> decoded;
};

void ExtendGrowingFile(GrowingFile& file, guint64 length)
{
    {
        std::lock_guard<std::mutex> hold(file.lock);
        file.length = std::max(file.length, length);
    }
    file.changed.notify_all();
}

void EndGrowingFile(GrowingFile& file, bool complete)
{
    {
        std::lock_guard<std::mutex> hold(file.lock);
        file.ended = true;
        file.complete = complete;
    }
    file.changed.notify_all();
}

namespace {

// Returned while a growing file has no new bytes within the patience given.
const la_ssize_t kNothingYet = -2;
// A threaded decoder may still hand on blocks its threads finish while no new
// input arrives, so a starved reader looks at it this often.
const std::chrono::milliseconds kDecoderPatience(10);

// How many bytes may be read at the input's offset, waiting while a growing
// file has none yet (at most patience, when given); 0 at the end, -1 with the
// reader's error set, or kNothingYet.
la_ssize_t Readable(ArchiveInput& input, archive* reader, size_t capacity,
                    const std::chrono::milliseconds* patience = nullptr)
{
    if (!input.growing)
        return static_cast<la_ssize_t>(capacity);
    GrowingFile& file = *input.growing;
    std::unique_lock<std::mutex> hold(file.lock);
    auto arrived = [&] { return file.length > input.offset || file.ended; };
    if (!patience)
        file.changed.wait(hold, arrived);
    else if (!file.changed.wait_for(hold, *patience, arrived))
        return kNothingYet;
    if (file.length > input.offset)
        return static_cast<la_ssize_t>(std::min<guint64>(capacity, file.length - input.offset));
    if (file.complete)
        return 0;
    archive_set_error(reader, ECANCELED, "%s", kDownloadStopped);
    return -1;
}

// Reads what there is at the input's offset into raw, up to capacity bytes:
// the count, 0 at the end, ARCHIVE_FATAL with the reader's error set, or
// kNothingYet after patience.
la_ssize_t ReadRaw(ArchiveInput& input, archive* reader, size_t capacity,
                   const std::chrono::milliseconds* patience = nullptr)
{
    const la_ssize_t readable = Readable(input, reader, capacity, patience);
    if (readable == kNothingYet)
        return kNothingYet;
    if (readable <= 0)
        return readable < 0 ? ARCHIVE_FATAL : 0;
    ssize_t got;
    do
        got = pread(input.fd, input.raw.data(), static_cast<size_t>(readable), static_cast<off_t>(input.offset));
    while (got < 0 && errno == EINTR);
    if (got < 0) {
        archive_set_error(reader, errno, "%s", g_strerror(errno));
        return ARCHIVE_FATAL;
    }
    // A writer vouched for these bytes; the file lost them since.
    if (got == 0 && input.growing) {
        archive_set_error(reader, EIO, "%s", kFileShrank);
        return ARCHIVE_FATAL;
    }
    input.offset += static_cast<guint64>(got);
    return got;
}

const char* LzmaFailure(lzma_ret status)
{
    switch (status) {
    case LZMA_MEM_ERROR: return "out of memory while decoding xz data";
    case LZMA_FORMAT_ERROR: return "not xz data";
    case LZMA_OPTIONS_ERROR: return "xz options not supported";
    case LZMA_DATA_ERROR: return "damaged xz data";
    case LZMA_BUF_ERROR: return "truncated xz data";
    default: return "xz data cannot be decoded";
    }
}

bool StartDecoder(ArchiveInput& input, archive* reader, unsigned threads)
{
    lzma_mt options = {};
    // As xz -dc does: a file may hold several streams one after the other.
    options.flags = LZMA_CONCATENATED;
    options.threads = threads != 0 ? threads : std::max(1u, g_get_num_processors());
    options.memlimit_threading = kDecoderMemoryBudget;
    options.memlimit_stop = UINT64_MAX;
    const lzma_ret status = lzma_stream_decoder_mt(&input.stream, &options);
    if (status != LZMA_OK) {
        archive_set_error(reader, ENOMEM, "%s", LzmaFailure(status));
        return false;
    }
    input.decoded.resize(kDecodedBlockSize);
    input.stream.next_in = input.raw.data();
    input.stream.avail_in = input.unread;
    input.unread = 0;
    return true;
}

la_ssize_t ReadDecoded(ArchiveInput& input, archive* reader)
{
    lzma_stream& stream = input.stream;
    stream.next_out = input.decoded.data();
    stream.avail_out = input.decoded.size();
    while (stream.avail_out == input.decoded.size() && !input.streamEnded) {
        if (stream.avail_in == 0 && !input.rawEnded) {
            const la_ssize_t got = ReadRaw(input, reader, input.raw.size(), &kDecoderPatience);
            if (got == ARCHIVE_FATAL)
                return ARCHIVE_FATAL;
            input.rawEnded = got == 0;
            stream.next_in = input.raw.data();
            stream.avail_in = got > 0 ? static_cast<size_t>(got) : 0;
        }
        const lzma_ret status = lzma_code(&stream, input.rawEnded ? LZMA_FINISH : LZMA_RUN);
        if (status == LZMA_STREAM_END) {
            input.streamEnded = true;
        } else if (status != LZMA_OK) {
            archive_set_error(reader, EILSEQ, "%s", LzmaFailure(status));
            return ARCHIVE_FATAL;
        }
    }
    return static_cast<la_ssize_t>(input.decoded.size() - stream.avail_out);
}

la_ssize_t ReadInput(archive* reader, void* data, const void** buffer)
{
    auto& input = *static_cast<ArchiveInput*>(data);
    if (input.xz) {
        *buffer = input.decoded.data();
        return ReadDecoded(input, reader);
    }
    *buffer = input.raw.data();
    if (input.unread > 0) {
        const size_t unread = input.unread;
        input.unread = 0;
        return static_cast<la_ssize_t>(unread);
    }
    return ReadRaw(input, reader, input.raw.size());
}

// Whole files that are not xz may be read out of order (a xar's heap).
la_int64_t SeekInput(archive*, void* data, la_int64_t offset, int whence)
{
    auto& input = *static_cast<ArchiveInput*>(data);
    la_int64_t base = 0;
    if (whence == SEEK_CUR) {
        base = static_cast<la_int64_t>(input.offset - input.unread);
    } else if (whence == SEEK_END) {
        struct stat status;
        if (fstat(input.fd, &status) != 0)
            return ARCHIVE_FATAL;
        base = status.st_size;
    }
    if (base + offset < 0)
        return ARCHIVE_FATAL;
    input.offset = static_cast<guint64>(base + offset);
    input.unread = 0;
    return base + offset;
}

// Reads the first bytes, which tell an xz stream from anything else; a
// growing file is waited for until there are enough of them or it ends.
bool ReadStart(ArchiveInput& input, archive* reader)
{
    while (input.unread < sizeof kXzMagic) {
        const la_ssize_t readable = Readable(input, reader, input.raw.size() - input.unread);
        if (readable < 0)
            return false;
        if (readable == 0)
            return true;
        const ssize_t got = pread(input.fd, input.raw.data() + input.unread, static_cast<size_t>(readable),
                                  static_cast<off_t>(input.offset));
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0) {
            archive_set_error(reader, errno, "%s", g_strerror(errno));
            return false;
        }
        if (got == 0) {
            if (!input.growing)
                return true;
            archive_set_error(reader, EIO, "%s", kFileShrank);
            return false;
        }
        input.offset += static_cast<guint64>(got);
        input.unread += static_cast<size_t>(got);
    }
    return true;
}

} // namespace

ArchiveInput* OpenArchiveInput(archive* reader, int fd, GrowingFile* growing, unsigned decoderThreads)
{
    auto* input = new ArchiveInput;
    input->fd = fd;
    input->growing = growing;
    bool ok = ReadStart(*input, reader);
    if (ok) {
        input->xz = input->unread >= sizeof kXzMagic && memcmp(input->raw.data(), kXzMagic, sizeof kXzMagic) == 0;
        ok = !input->xz || StartDecoder(*input, reader, decoderThreads);
    }
    if (ok && !input->xz && !growing)
        ok = archive_read_set_seek_callback(reader, SeekInput) == ARCHIVE_OK;
    ok = ok && archive_read_open(reader, input, nullptr, ReadInput, nullptr) == ARCHIVE_OK;
    if (!ok) {
        FreeArchiveInput(input);
        return nullptr;
    }
    return input;
}

guint64 ArchiveInputConsumed(const ArchiveInput* input)
{
    return input->offset;
}

void FreeArchiveInput(ArchiveInput* input)
{
    if (input->xz)
        lzma_end(&input->stream);
    delete input;
}
