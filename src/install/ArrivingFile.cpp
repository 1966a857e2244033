#include "install/ArrivingFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

#include "common/RunOutput.h"
#include "install/Installation.h"

// Large enough that a read costs little next to decoding what it brought.
static const size_t kBlockBytes = 64 * 1024;
// A few blocks: the hasher keeps up with any decoder, and one more ring per
// package unpacking is all this costs.
static const size_t kHashRingBytes = 4 * kBlockBytes;
// A transfer tells of every write, so this only bounds the wait for a file
// that appears, or for news from a transfer that tells nothing.
static const std::chrono::milliseconds kLongestWait(50);

static const char* const kAbandoned = "the installation was stopped";
static const char* const kIncomplete = "the download did not complete";

ArrivingFile::ArrivingFile(const std::string& path, const std::string& partialPath)
    : path(path), partialPath(partialPath), checksum(g_checksum_new(G_CHECKSUM_MD5)), hashing(checksum, kHashRingBytes),
      state(partialPath.empty() ? State::Complete : State::Arriving)
{
}

ArrivingFile::ArrivingFile(int descriptor)
    : fd(descriptor), checksum(g_checksum_new(G_CHECKSUM_MD5)), hashing(checksum, kHashRingBytes), state(State::Complete)
{
}

ArrivingFile::~ArrivingFile()
{
    if (fd != -1)
        close(fd); // only read from: nothing to lose
    hashing.Discard(); // the hashing thread is done with the checksum
    g_checksum_free(checksum);
}

// While the package arrives it is read where the transfer writes it; once it
// is complete a file not yet opened is taken from its final place. Only a
// regular file is read: a FIFO would block, a link could lead anywhere.
bool ArrivingFile::Open(State seen)
{
    const std::string& where = seen == State::Arriving ? partialPath : path;
    struct stat status;
    if (seen == State::Arriving && lstat(where.c_str(), &status) != 0 && errno == ENOENT)
        return false;
    const char* reason = nullptr;
    fd = Installation::OpenRegularFile(where.c_str(), &reason);
    if (fd != -1)
        return true;
    cause = where + ": " + (reason ? reason : "cannot be opened");
    return false;
}

bool ArrivingFile::MakeBuffer()
{
    try {
        buffer.reset(new char[kBlockBytes]);
        return true;
    } catch (const std::bad_alloc&) {
        cause = SystemErrorText(ENOMEM);
        return false;
    }
}

void ArrivingFile::WaitForNews(unsigned long seenNews)
{
    std::unique_lock<std::mutex> lock(mutex);
    changed.wait_for(lock, kLongestWait, [&] { return news != seenNews; });
}

ssize_t ArrivingFile::Next(const void** bytes)
{
    for (;;) {
        State seen;
        unsigned long seenNews;
        {
            std::lock_guard<std::mutex> lock(mutex);
            seen = state;
            seenNews = news;
        }
        if (seen == State::Abandoned || seen == State::Failed) {
            cause = seen == State::Abandoned ? kAbandoned : kIncomplete;
            return -1;
        }
        if (fd == -1 && !Open(seen)) {
            if (!cause.empty())
                return -1;
            WaitForNews(seenNews);
            continue;
        }
        // Made at the first read: a package waiting for its turn holds no buffer.
        if (!buffer && !MakeBuffer())
            return -1;
        const ssize_t count = pread(fd, buffer.get(), kBlockBytes, static_cast<off_t>(offset));
        if (count > 0) {
            hashing.Feed(buffer.get(), static_cast<size_t>(count));
            offset += static_cast<guint64>(count);
            bytesRead.store(offset, std::memory_order_relaxed);
            *bytes = buffer.get();
            return count;
        }
        if (count < 0 && errno == EINTR)
            continue;
        if (count < 0) {
            cause = SystemErrorText(errno);
            return -1;
        }
        // The state was read before this read: once complete, an empty read is the end.
        if (seen == State::Complete)
            return 0;
        WaitForNews(seenNews);
    }
}

const char* ArrivingFile::Cause() const
{
    return cause.c_str();
}

bool ArrivingFile::ReadToEnd()
{
    const void* bytes;
    ssize_t count;
    do
        count = Next(&bytes);
    while (count > 0);
    return count == 0;
}

std::string ArrivingFile::Digest()
{
    hashing.Finish();
    // A copy: reading the string of the checksum itself would close it.
    GChecksum* copy = g_checksum_copy(checksum);
    std::string digest = g_checksum_get_string(copy);
    g_checksum_free(copy);
    return digest;
}

void ArrivingFile::AlsoSha256()
{
    sha256.reset(new Sha256Digest());
    hashing.AlsoInto(sha256.get());
}

std::string ArrivingFile::Sha256() const
{
    return sha256 ? sha256->HexSoFar() : "";
}

void ArrivingFile::Grew()
{
    {
        std::lock_guard<std::mutex> lock(mutex);
        ++news;
    }
    changed.notify_all();
}

void ArrivingFile::End(bool complete)
{
    {
        std::lock_guard<std::mutex> lock(mutex);
        if (state == State::Arriving)
            state = complete ? State::Complete : State::Failed;
        ++news;
    }
    changed.notify_all();
}

void ArrivingFile::Abandon()
{
    {
        std::lock_guard<std::mutex> lock(mutex);
        state = State::Abandoned;
        ++news;
    }
    changed.notify_all();
}

static ssize_t NextOfFile(void* context, const void** bytes)
{
    return static_cast<ArrivingFile*>(context)->Next(bytes);
}

static const char* CauseOfFile(void* context)
{
    return static_cast<ArrivingFile*>(context)->Cause();
}

ByteSource ArrivingFile::AsSource()
{
    return {NextOfFile, CauseOfFile, this};
}
