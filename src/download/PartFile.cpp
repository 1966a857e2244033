#include "download/PartFile.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common/RunOutput.h"
#include "download/DownloadHandOver.h"
#include "download/PackageFile.h"

static const char kWriteFailed[] = "Could not write '%s': %s\n";
static const char kTempFileFailed[] = "Could not create a temporary file for '%s': %s\n";
static const char kRemoveFailed[] = "Could not remove '%s': %s\n";
static const char kWaitingForOtherRun[] = "Waiting for another installation to finish downloading '%s'";

static const char kPartSuffix[] = ".part";
static const char kValidatorSuffix[] = ".validator";

// A held lock is tried again this often, so Cancel acts at once during the wait.
static const unsigned kLockPollMicroseconds = 100 * 1000;
// The URL and the validator of a partial file, each one line; anything longer
// was not written by this program.
static const off_t kLongestValidatorFile = 16 * 1024;

char* PartialFilePath(const char* destination)
{
    return g_strconcat(destination, kPartSuffix, nullptr);
}

std::string PartFile::ValidatorPath(const Download* request)
{
    return std::string(request->partPath) + kValidatorSuffix;
}

bool PartFile::SameFile(int fd, const char* path)
{
    struct stat open, named;
    return fstat(fd, &open) == 0 && fstatat(AT_FDCWD, path, &named, AT_SYMLINK_NOFOLLOW) == 0 &&
           open.st_dev == named.st_dev && open.st_ino == named.st_ino;
}

void PartFile::RemoveIfPresent(const std::string& path)
{
    if (unlink(path.c_str()) != 0 && errno != ENOENT)
        PrintMessage(kRemoveFailed, path.c_str(), SystemErrorText(errno).c_str());
}

// Leaves the part for a later run when it can be resumed, else removes it (only
// the file this request holds: another may have taken its name since).
void PartFile::GiveUp(Download* request, bool usable)
{
    if (request->fd == -1)
        return;
    const bool keep = request->bounds.keepPartial && request->sharedPart && usable && request->bytesInFile > 0 &&
                      !request->validator.empty();
    if (!keep) {
        if (SameFile(request->fd, request->partPath))
            RemoveIfPresent(request->partPath);
        if (request->sharedPart)
            RemoveIfPresent(ValidatorPath(request));
    }
    close(request->fd);
    request->fd = -1;
}

// A second name may be another file's, linked in where the system lets users
// link to files they do not own: writing through it would overwrite that file.
static bool IsOwnSingleLinkFile(int fd)
{
    struct stat info;
    return fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && info.st_uid == geteuid() && info.st_nlink == 1;
}

// A shared part's validator is rewritten as the download goes, so one that is
// there must be this user's file of one name, like the part itself.
static bool ValidatorIsOwn(const Download* request)
{
    const int fd = open(PartFile::ValidatorPath(request).c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return errno == ENOENT;
    const bool own = IsOwnSingleLinkFile(fd);
    close(fd);
    return own;
}

// A name of this run's own beside the destination.
static int OpenPrivatePart(Download* request)
{
    g_free(request->partPath);
    request->partPath = g_strconcat(request->destination, kPartSuffix, "-XXXXXX", nullptr);
    request->sharedPart = false;
    const int fd = g_mkstemp_full(request->partPath, O_RDWR | O_CLOEXEC, 0644);
    if (fd < 0) {
        const int error = errno;
        request->Fail(FormattedText(kTempFileFailed, request->url, SystemErrorText(error).c_str()),
             FormattedText("could not create '%s': %s", request->partPath, SystemErrorText(error).c_str()), false);
    }
    return fd;
}

// NAME.part when it and its validator are this user's regular files of one
// name, or can be made; else, when something else holds either name (another
// user's part, a link, a FIFO, a second name of another file), a private part.
// The validator is looked at first, so that no part is made only to be left
// empty. O_NONBLOCK: a FIFO must not stop the open. Written 0644 before the
// umask, so a shared folder serves every account.
static int OpenPartFile(Download* request)
{
    g_free(request->partPath);
    request->partPath = PartialFilePath(request->destination);
    if (!ValidatorIsOwn(request))
        return OpenPrivatePart(request);
    const int fd = open(request->partPath, O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0644);
    if (fd >= 0) {
        const int flags = fcntl(fd, F_GETFL);
        if (IsOwnSingleLinkFile(fd) && flags != -1 && fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) == 0) {
            request->sharedPart = true;
            return fd;
        }
        close(fd);
        return OpenPrivatePart(request);
    }
    const int openError = errno;
    struct stat info;
    if (lstat(request->partPath, &info) == 0)
        return OpenPrivatePart(request);
    request->Fail(FormattedText(kTempFileFailed, request->url, SystemErrorText(openError).c_str()),
         FormattedText("could not create '%s': %s", request->partPath, SystemErrorText(openError).c_str()), false);
    return -1;
}

// Another run downloading the same package holds the lock; it is waited for,
// and Cancel acts within the poll. A folder without locks is used unlocked.
static bool LockPartFile(Download* request, int fd)
{
    bool announced = false;
    for (;;) {
        if (flock(fd, LOCK_EX | LOCK_NB) == 0)
            return true;
        if (errno == EINTR)
            continue;
        if (errno != EWOULDBLOCK)
            return true;
        if (DownloadManager::CancelRequested()) {
            request->FailCancelled();
            return false;
        }
        if (!announced)
            DownloadHandOver::PostStatus(FormattedText(kWaitingForOtherRun, request->destination));
        announced = true;
        g_usleep(kLockPollMicroseconds);
    }
}

// After waiting for another run: the package it finished, when that verifies.
static bool TakeFinishedDestination(Download* request)
{
    std::string refusal;
    const int fd = PackageFile::OpenTrusted(request->destination, refusal);
    if (fd == -1)
        return false;
    if (!PackageFile::Matches(fd, request->md5, DownloadManager::CancelFlag(), request->ExpectedSha256())) {
        close(fd);
        return false;
    }
    request->alreadyThere = true;
    request->success = true;
    request->resultFd = fd;
    return true;
}

bool PartFile::IsValidatorText(const std::string& text)
{
    if (text.empty())
        return false;
    for (char c : text) {
        if (c < 0x20 || c > 0x7e)
            return false;
    }
    return true;
}

// The URL, then the validator, each on a line of its own: a part left by
// another URL is not resumed.
static std::string ReadValidatorFile(const Download* request)
{
    const int fd = open(PartFile::ValidatorPath(request).c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return "";
    struct stat info;
    std::string text;
    if (IsOwnSingleLinkFile(fd) && fstat(fd, &info) == 0 && info.st_size <= kLongestValidatorFile) {
        text.resize(info.st_size);
        if (pread(fd, &text[0], text.size(), 0) != static_cast<ssize_t>(text.size()))
            text.clear();
    }
    close(fd);
    const std::string expectedStart = std::string(request->url) + "\n";
    if (text.compare(0, expectedStart.size(), expectedStart) != 0 || text.empty() || text.back() != '\n')
        return "";
    const std::string validator = text.substr(expectedStart.size(), text.size() - expectedStart.size() - 1);
    return PartFile::IsValidatorText(validator) ? validator : "";
}

// Without it the part cannot be resumed by a later run, which then starts over;
// so a failure here is no failure of the download. Emptied only once it is
// known to be this user's file of one name: O_TRUNC would empty whatever the
// name leads to first.
void PartFile::WriteValidatorFile(const Download* request)
{
    const std::string path = ValidatorPath(request);
    const std::string text = std::string(request->url) + "\n" + request->validator + "\n";
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0644);
    if (fd < 0)
        return;
    const bool written = IsOwnSingleLinkFile(fd) && ftruncate(fd, 0) == 0 &&
                         write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    const bool closed = close(fd) == 0;
    if (!written || !closed)
        RemoveIfPresent(path);
}

void PartFile::FailToWrite(Download* request, const std::string& error)
{
    request->Fail(FormattedText(kWriteFailed, request->partPath, error.c_str()),
                  FormattedText("could not write '%s': %s", request->partPath, error.c_str()), false);
}

// A file already that long is left alone: on ext4 any truncation, even of an
// empty file to nothing, makes its close start writing the whole file out,
// which costs the installation tens of milliseconds a package.
bool PartFile::TruncateTo(Download* request, guint64 length)
{
    struct stat info;
    const bool sized = fstat(request->fd, &info) == 0 && static_cast<guint64>(info.st_size) == length;
    if ((sized || ftruncate(request->fd, length) == 0) &&
        lseek(request->fd, length, SEEK_SET) == static_cast<off_t>(length))
        return true;
    FailToWrite(request, SystemErrorText(errno));
    return false;
}

// The file is emptied and the digest begins again; the reply now arriving (or
// the next request) brings the whole content.
bool PartFile::StartOver(Download* request)
{
    request->digest.Discard();
    g_checksum_reset(request->checksum);
    request->sha256.Reset();
    request->bytesInFile = 0;
    request->validator.clear();
    request->rangeSent = false;
    if (request->sharedPart && request->bounds.keepPartial)
        RemoveIfPresent(ValidatorPath(request));
    if (!TruncateTo(request, 0))
        return false;
    if (request->onProgress)
        request->onProgress(request->url, 0);
    return true;
}

// A part left by an earlier run is resumed when the server can tell whether it
// still offers the same file (the validator), and when it is not already too
// long; its bytes are hashed first, so the digest covers the whole file.
static bool ResumeOrStartOver(Download* request)
{
    struct stat info;
    if (fstat(request->fd, &info) != 0)
        return PartFile::StartOver(request);
    const guint64 size = info.st_size;
    const std::string validator = request->sharedPart ? ReadValidatorFile(request) : "";
    const bool withinBound = request->bounds.maxBytes == 0 || size <= request->bounds.maxBytes;
    if (size == 0 || validator.empty() || !withinBound)
        return PartFile::StartOver(request);
    Sha256Digest* sha256 = request->ExpectedSha256() ? &request->sha256 : nullptr;
    if (!PackageFile::Hash(request->fd, request->checksum, DownloadManager::CancelFlag(), sha256)) {
        if (DownloadManager::CancelRequested())
            request->FailCancelled();
        else
            return PartFile::StartOver(request);
        return false;
    }
    request->validator = validator;
    request->bytesInFile = size;
    if (request->onProgress)
        request->onProgress(request->url, size);
    return true;
}

// Opens, locks and positions the partial file for the first attempt; after
// waiting for another run, takes the package it finished instead.
bool PartFile::Prepare(Download* request)
{
    for (;;) {
        const int fd = OpenPartFile(request);
        if (fd == -1)
            return false;
        if (request->sharedPart && !LockPartFile(request, fd)) {
            close(fd);
            return false;
        }
        if (!request->sharedPart || SameFile(fd, request->partPath)) {
            // In a folder that other runs share, an empty part may mean that
            // one of them has just finished the package, between the queue's
            // look at the folder and this lock; only a digest can tell its
            // package from any other file.
            struct stat info;
            if (request->sharedPart && request->bounds.keepPartial && request->md5 && fstat(fd, &info) == 0 &&
                info.st_size == 0 &&
                TakeFinishedDestination(request)) {
                RemoveIfPresent(request->partPath);
                close(fd);
                return true;
            }
            request->fd = fd;
            return ResumeOrStartOver(request);
        }
        // The run that held the lock moved its part into place (or gave it up).
        close(fd);
        if (TakeFinishedDestination(request))
            return true;
        if (DownloadManager::CancelRequested()) {
            request->FailCancelled();
            return false;
        }
    }
}
