/*
 * Streams bytes through one XXH3-128 state, so a digest depends on their order but not on how they
 * were cut into blocks. Files read from disk and link targets go through the same Add and Text as
 * bytes fed by a caller, which keeps their digests comparable. An empty string means no digest, as
 * Text gives 32 digits even for no bytes.
 */
#include "install/FileDigest.h"

#include <fcntl.h>
#include <unistd.h>
#include <xxhash.h>

#include <cerrno>
#include <cstring>
#include <vector>

// Keeps a link from matching a regular file whose bytes are the link's target text.
static const char* const kLinkPrefix = "link:";
static const size_t kReadBlock = 256 * 1024;
static const size_t kZeroBlock = 64 * 1024;

FileDigest::FileDigest() : state(XXH3_createState())
{
    if (!state)
        g_error("out of memory for a digest");
    Restart();
}

FileDigest::~FileDigest()
{
    XXH3_freeState(state);
}

void FileDigest::Restart()
{
    XXH3_128bits_reset(state);
}

void FileDigest::Add(const void* data, size_t length)
{
    XXH3_128bits_update(state, data, length);
}

void FileDigest::AddZeros(guint64 count)
{
    static const char zeros[kZeroBlock] = {};
    // A count of 150000 is fed as 65536, 65536 and 18928 zeros.
    while (count > 0) {
        const size_t part = count < kZeroBlock ? static_cast<size_t>(count) : kZeroBlock;
        Add(zeros, part);
        count -= part;
    }
}

std::string FileDigest::Text() const
{
    XXH128_canonical_t canonical;
    // The canonical form is big-endian, so the text is the same on every machine.
    XXH128_canonicalFromHash(&canonical, XXH3_128bits_digest(state));
    static const char kHex[] = "0123456789abcdef";
    std::string text;
    for (unsigned char byte : canonical.digest) {
        text += kHex[byte >> 4];
        text += kHex[byte & 15];
    }
    return text;
}

std::string FileDigest::OfLinkTarget(const char* target)
{
    FileDigest digest;
    digest.Add(target, strlen(target));
    return kLinkPrefix + digest.Text();
}

static std::string OfRegularFile(int parent, const char* leaf)
{
    // The name may have changed since the caller's lstat: a link now there fails the open, and a
    // FIFO does not block it.
    const int fd = openat(parent, leaf, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd == -1)
        return "";
    FileDigest digest;
    std::vector<char> block(kReadBlock);
    ssize_t got;
    while ((got = read(fd, block.data(), block.size())) != 0) {
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0) {
            close(fd);
            return "";
        }
        digest.Add(block.data(), static_cast<size_t>(got));
    }
    close(fd);
    return digest.Text();
}

std::string FileDigest::OfEntry(int parent, const char* leaf, const struct stat& info)
{
    if (S_ISREG(info.st_mode))
        return OfRegularFile(parent, leaf);
    if (!S_ISLNK(info.st_mode))
        return "";
    // One spare byte exposes a target that grew, one holds the terminator: for size 5, up to 6
    // bytes are read, and 6 is refused below.
    std::vector<char> target(static_cast<size_t>(info.st_size) + 2);
    const ssize_t length = readlinkat(parent, leaf, target.data(), target.size() - 1);
    if (length < 0 || static_cast<size_t>(length) != static_cast<size_t>(info.st_size))
        return "";
    target[static_cast<size_t>(length)] = '\0';
    return OfLinkTarget(target.data());
}
