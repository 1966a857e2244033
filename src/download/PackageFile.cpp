#include "download/PackageFile.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>

#include "common/RunOutput.h"

static const char* const kPackageSuffixes[] = {".pkg", ".tar.xz"};
static const char kNotRegular[] = "not a regular file";
static const char kOtherOwner[] = "it belongs to another user";

// Large enough that a package of gigabytes is read in few calls, small enough
// to check for Cancel several times a second on a slow disk.
static const size_t kHashBlockBytes = 1024 * 1024;

// Root's files are as safe as the system itself; anyone else's may be rewritten
// by its owner between the check and the installation.
bool PackageFile::IsTrusted(int fd, std::string& refusal)
{
    struct stat info;
    if (fstat(fd, &info) != 0) {
        refusal = SystemErrorText(errno);
        return false;
    }
    if (!S_ISREG(info.st_mode)) {
        refusal = kNotRegular;
        return false;
    }
    if (info.st_uid != geteuid() && info.st_uid != 0) {
        refusal = kOtherOwner;
        return false;
    }
    return true;
}

// O_NONBLOCK: opening a FIFO for reading would otherwise wait for a writer for ever.
int PackageFile::OpenTrusted(const char* path, std::string& refusal, int folder)
{
    refusal.clear();
    const int fd = openat(folder, path, O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        if (errno == ELOOP)
            refusal = "a symbolic link";
        else if (errno != ENOENT)
            refusal = SystemErrorText(errno);
        return -1;
    }
    const int flags = fcntl(fd, F_GETFL);
    if (!IsTrusted(fd, refusal) || flags == -1 || fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) {
        if (refusal.empty())
            refusal = SystemErrorText(errno);
        close(fd);
        return -1;
    }
    return fd;
}

bool PackageFile::Hash(int fd, GChecksum* checksum, const std::atomic<bool>* cancel, Sha256Digest* sha256)
{
    std::unique_ptr<guchar[]> block(new guchar[kHashBlockBytes]);
    off_t offset = 0;
    for (;;) {
        if (cancel && cancel->load(std::memory_order_relaxed))
            return false;
        const ssize_t length = pread(fd, block.get(), kHashBlockBytes, offset);
        if (length < 0 && errno == EINTR)
            continue;
        if (length < 0)
            return false;
        if (length == 0)
            return true;
        g_checksum_update(checksum, block.get(), length);
        if (sha256)
            sha256->Update(block.get(), length);
        offset += length;
    }
}

bool PackageFile::Matches(int fd, const char* md5, const std::atomic<bool>* cancel, const char* sha256)
{
    GChecksum* checksum = g_checksum_new(G_CHECKSUM_MD5);
    Sha256Digest strong;
    const bool read = Hash(fd, checksum, cancel, sha256 ? &strong : nullptr);
    const bool matches = read && (!md5 || strcmp(g_checksum_get_string(checksum), md5) == 0) &&
                         (!sha256 || strong.HexSoFar() == sha256);
    g_checksum_free(checksum);
    return matches;
}

bool PackageFile::IsVerified(const char* path, const char* md5, const std::atomic<bool>* cancel, int folder,
                             const char* sha256)
{
    std::string refusal;
    const int fd = OpenTrusted(path, refusal, folder);
    if (fd == -1)
        return false;
    const bool matches = Matches(fd, md5, cancel, sha256);
    close(fd);
    return matches;
}

static bool IsPackageName(const char* name)
{
    if (name[0] == '\0' || name[0] == '.')
        return false;
    for (const char* c = name; *c; ++c) {
        if (*c == '/' || static_cast<unsigned char>(*c) < 0x20 || *c == 0x7f)
            return false;
    }
    for (const char* suffix : kPackageSuffixes) {
        if (g_str_has_suffix(name, suffix) && strlen(name) > strlen(suffix))
            return true;
    }
    return false;
}

// The path is split off still escaped, so that an escaped '/' cannot make a
// second path element; the last element is decoded on its own. A relative
// reference (a local list's "/name.pkg") is split the same way.
char* PackageFile::NameFromUrl(const char* url)
{
    if (!url)
        return nullptr;
    g_autofree char* path = nullptr;
    if (!g_uri_split(url, G_URI_FLAGS_ENCODED, nullptr, nullptr, nullptr, nullptr, &path, nullptr, nullptr,
                     nullptr))
        return nullptr;
    const char* slash = strrchr(path, '/');
    char* name = g_uri_unescape_string(slash ? slash + 1 : path, "/");
    if (name && IsPackageName(name))
        return name;
    g_free(name);
    return nullptr;
}
