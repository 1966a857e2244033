/*
 * Works out the folder for a package's payload and opens folders and package files so that a
 * symbolic link in their place is refused. ChoosePayloadTarget tries the title table first, then
 * the location in the PackageInfo text, which passes through the path table. OpenTargetFolder
 * walks a relative path one folder at a time, holding one descriptor at each step. The two tables
 * and the cancel flag are static and shared by all callers; until LoadRemapTables has run, or
 * after Reset, no title or location is remapped. Strings returned as char* are newly allocated and
 * belong to the caller.
 */
#include "install/Installation.h"

#include <glib/gstdio.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstring>

#include "common/RunOutput.h"

const char* const kPkgSuffix = ".pkg";
const char* const kArchiveSuffix = ".tar.xz";

bool Installation::shouldCancel = false;
std::map<std::string, std::string> Installation::osxPathMap;
std::map<std::string, std::string> Installation::osxTitleMap;

static const char* const kInstallLocationSentinel = "install-location=\"";
static const char* const kOSXDefaultInstallLocation = "/Applications/Orvex";
// The prefix of kOSXDefaultInstallLocation and the separator after it.
static const size_t kOSXDefaultInstallLocationSkip = 20;
static const char* const kDirectoryError = "Error creating extraction directory '%s'\n";
static const char* const kUnsafeLocationError = "Error: Install location '%s' leads outside the install folder\n";
static const char* const kLinkOnTheWayError = "Error: Install location '%s' leads through the symbolic link '%s'\n";
static const char* const kNotRegularFile = "not a regular file";

namespace {

// Makes folder name below parent when missing and enters it without following
// a link; parent is closed. -1 with failure set.
int EnterFolder(int parent, const char* name, const std::string& path, const char* target, std::string& failure)
{
    int child = -1;
    // EEXIST says only that something has the name, perhaps a file or a link. The openat flags
    // decide whether it is a real folder, so there is no gap between a check and its use.
    if (mkdirat(parent, name, 0755) == 0 || errno == EEXIST)
        child = openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (child == -1) {
        struct stat status;
        // Runs only after a failure, to choose the message; the refusal itself has already
        // happened.
        if (fstatat(parent, name, &status, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(status.st_mode))
            failure = FormattedText(kLinkOnTheWayError, target, path.c_str());
        else
            failure = FormattedText(kDirectoryError, target);
    }
    close(parent);
    return child;
}

bool HasParentComponent(const char* location)
{
    // Compares whole elements, so "a/../b" is caught while "a..b" passes.
    g_auto(GStrv) parts = g_strsplit(location, "/", -1);
    for (char** part = parts; *part; ++part) {
        if (strcmp(*part, "..") == 0)
            return true;
    }
    return false;
}

// The macOS folder named by the first install-location attribute, relative to
// the editor's folder there, or null when the text names none.
char* LocationFromPackageInfo(const char* info)
{
    const char* opener = strstr(info, kInstallLocationSentinel);
    if (!opener)
        return nullptr;
    const char* start = opener + strlen(kInstallLocationSentinel);
    const char* quote = strchr(start, '"');
    if (!quote)
        return nullptr;
    // "/Applications/Orvex/Editor" becomes "Editor". With the bare "/Applications/Orvex" the skip
    // of 20 lands one past the closing quote, which is still within the text.
    if (g_str_has_prefix(start, kOSXDefaultInstallLocation))
        start += kOSXDefaultInstallLocationSkip;
    // Catches both an empty remainder and a start beyond the quote, where the length below would
    // wrap round to a huge number.
    if (start >= quote)
        return nullptr;
    return g_strndup(start, quote - start);
}

} // namespace

int Installation::OpenRegularFile(const char* path, const char** reason)
{
    // Looking first keeps devices closed: opening some has effects of its own.
    GStatBuf before;
    if (g_lstat(path, &before) != 0) {
        *reason = g_strerror(errno);
        return -1;
    }
    if (!S_ISREG(before.st_mode)) {
        *reason = kNotRegularFile;
        return -1;
    }
    // O_NONBLOCK matters if a FIFO has replaced the file since the lstat: the open would otherwise
    // wait for a writer.
    const int fd = open(path, O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC);
    if (fd == -1) {
        *reason = g_strerror(errno);
        return -1;
    }
    // What was opened must be what was looked at, not something put there since.
    struct stat opened;
    // Device and inode together identify a file, so a different regular file moved into the same
    // path is refused too.
    if (fstat(fd, &opened) != 0 || !S_ISREG(opened.st_mode) || opened.st_dev != before.st_dev ||
        opened.st_ino != before.st_ino) {
        close(fd);
        *reason = kNotRegularFile;
        return -1;
    }
    return fd;
}

// Each folder on the way is made when missing and entered without following a
// link, so that a link an earlier package or anyone else left there cannot
// send a payload elsewhere.
int Installation::OpenTargetFolder(int installFd, const char* installFolder, const std::string& relative,
                                   const char* target, std::string& failure)
{
    // EnterFolder closes the folder it is given, so the walk starts from a duplicate and the
    // caller's installFd stays open. An empty relative path returns this duplicate.
    int folder = installFd == -1 ? -1 : fcntl(installFd, F_DUPFD_CLOEXEC, 0);
    if (folder == -1) {
        failure = FormattedText(kDirectoryError, target);
        return -1;
    }
    std::string path = installFolder;
    g_auto(GStrv) parts = g_strsplit(relative.c_str(), "/", -1);
    // On failure EnterFolder has already closed the parent, so ending the loop with -1 leaks
    // nothing. Elements are used as they are, so relative should have the form RelativePath gives.
    for (char** part = parts; *part && folder != -1; ++part) {
        path = path + "/" + *part;
        folder = EnterFolder(folder, *part, path, target, failure);
    }
    return folder;
}

std::string Installation::RelativePath(const char* path)
{
    std::string relative;
    g_auto(GStrv) parts = g_strsplit(path, "/", -1);
    for (char** part = parts; *part; ++part) {
        // Only empty and "." elements are dropped; ".." is kept, so this does not confine a path.
        if (!**part || g_str_equal(*part, "."))
            continue;
        if (!relative.empty())
            relative += '/';
        relative += *part;
    }
    return relative;
}

void Installation::LoadRemapTables()
{
    osxPathMap = {{"/Users/Shared/Orvex", ""}, {"PlaybackEngines", "Editor/Data/PlaybackEngines"}};
    osxTitleMap = {{"Documentation", "Editor/Data"}};
}

char* Installation::RemapInstallationPath(char* location)
{
    if (!location || !*location)
        return nullptr;
    for (const auto& entry : osxPathMap) {
        // The matched prefix is replaced and the rest kept: "PlaybackEngines/X" becomes
        // "Editor/Data/PlaybackEngines/X".
        if (g_str_has_prefix(location, entry.first.c_str()))
            return g_strconcat(entry.second.c_str(), location + entry.first.size(), nullptr);
    }
    return nullptr;
}

char* Installation::RemapTitle(char* title)
{
    if (!title || !*title)
        return nullptr;
    // Titles must match exactly, unlike the prefixes of the path table.
    auto entry = osxTitleMap.find(title);
    return entry == osxTitleMap.end() ? nullptr : g_strdup(entry->second.c_str());
}

char* Installation::ChoosePayloadTarget(const char* title, const char* packageInfo, const char* installFolder,
                                        std::string& failure)
{
    // A title in the table wins and the PackageInfo text is not read: "Documentation" goes to
    // Editor/Data below installFolder.
    if (char* remapped = RemapTitle(const_cast<char*>(title))) {
        char* target = g_strdup_printf("%s/%s", installFolder, remapped);
        g_free(remapped);
        return target;
    }
    char* location = packageInfo ? LocationFromPackageInfo(packageInfo) : nullptr;
    if (!location)
        return g_strdup(installFolder);
    if (char* remapped = RemapInstallationPath(location)) {
        g_free(location);
        location = remapped;
    }
    char* target = nullptr;
    // Checked after remapping, so the text tested is the one joined to installFolder. On refusal
    // target stays null, which tells the caller to read failure.
    if (HasParentComponent(location))
        failure = FormattedText(kUnsafeLocationError, location);
    else
        target = g_strdup_printf("%s/%s", installFolder, location);
    g_free(location);
    return target;
}

void Installation::Cancel()
{
    shouldCancel = true;
}

bool Installation::CancelWanted()
{
    return shouldCancel;
}

void Installation::ForgetCancel()
{
    shouldCancel = false;
}

void Installation::Reset()
{
    shouldCancel = false;
    osxPathMap.clear();
    osxTitleMap.clear();
}

void AppendInstallationDetails(const char* format, ...)
{
    va_list arguments;
    va_start(arguments, format);
    g_autofree char* text = g_strdup_vprintf(format, arguments);
    // The arguments are finished with once the text is formatted, so they are released before the
    // output call.
    va_end(arguments);
    Output().details(text);
}
