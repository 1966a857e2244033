#include "install/FolderWalk.h"

#include <glib.h>

#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <deque>

static const int kFolderFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
// Enough to tell what an element is, and to walk on below a folder that may
// be searched but not read (a home folder of mode 0711).
static const int kLookFlags = O_PATH | O_NOFOLLOW | O_CLOEXEC;

namespace {

// What one element of the path turned out to be.
struct Element {
    enum class Kind { Folder, Link, NotFolder, Failed } kind = Kind::Failed;
    int fd = -1;           // Folder
    bool readable = true;  // Folder: fd was opened for reading, not only for looking
    int error = 0;         // Failed
    uid_t owner = 0;       // Link
    std::string target;    // Link
};

// Puts path's elements in front of those still to walk; empty and "."
// elements name nothing.
void PushElements(std::deque<std::string>& rest, const char* path)
{
    g_auto(GStrv) parts = g_strsplit(path, "/", -1);
    for (guint index = g_strv_length(parts); index > 0; --index) {
        const char* part = parts[index - 1];
        if (*part && !g_str_equal(part, "."))
            rest.emplace_front(part);
    }
}

// The path text of name in the folder at. Every element of at is a folder,
// no link, so ".." takes one element off.
std::string Child(const std::string& at, const std::string& name)
{
    if (name == "..") {
        const size_t slash = at.rfind('/');
        return slash == 0 || slash == std::string::npos ? "/" : at.substr(0, slash);
    }
    return at == "/" ? "/" + name : at + "/" + name;
}

Element Failure(int error)
{
    Element element;
    element.error = error;
    return element;
}

// A link is read through the descriptor that was looked at, so its owner and
// its target are of the same link, whatever happens to the name meanwhile.
Element ReadLink(int look, const struct stat& status)
{
    char target[PATH_MAX];
    const ssize_t length = readlinkat(look, "", target, sizeof target);
    if (length < 0)
        return Failure(errno);
    if (static_cast<size_t>(length) >= sizeof target)
        return Failure(ENAMETOOLONG);
    Element element;
    element.kind = Element::Kind::Link;
    element.owner = status.st_uid;
    element.target.assign(target, static_cast<size_t>(length));
    return element;
}

// Opens name below parent as a folder without following a link; when that
// fails, says what is there instead. The last element must be readable.
Element Look(int parent, const char* name, bool last)
{
    Element element;
    element.fd = openat(parent, name, kFolderFlags);
    if (element.fd != -1) {
        element.kind = Element::Kind::Folder;
        return element;
    }
    const int opening = errno;
    const int look = openat(parent, name, kLookFlags);
    if (look == -1)
        return Failure(errno);
    struct stat status;
    if (fstat(look, &status) != 0) {
        element = Failure(errno);
    } else if (S_ISLNK(status.st_mode)) {
        element = ReadLink(look, status);
    } else if (S_ISDIR(status.st_mode) && !last) {
        element.kind = Element::Kind::Folder;
        element.fd = look;
        element.readable = false;
        return element;
    } else if (S_ISDIR(status.st_mode)) {
        element = Failure(opening);
    } else {
        element.kind = Element::Kind::NotFolder;
    }
    close(look);
    return element;
}

bool MayFollow(const Element& link)
{
    return link.owner == 0 || link.owner == geteuid();
}

WalkedFolder Stopped(WalkEnd end, int error, const std::string& at)
{
    WalkedFolder walked;
    walked.end = end;
    walked.error = error;
    walked.at = at;
    return walked;
}

// The walk's end when it stops at element, which is no folder to enter.
WalkedFolder StoppedAt(const Element& element, const std::string& here, const std::deque<std::string>& rest)
{
    switch (element.kind) {
    case Element::Kind::Link:
        return MayFollow(element) ? Stopped(WalkEnd::Failed, ELOOP, here) : Stopped(WalkEnd::ForeignLink, 0, here);
    case Element::Kind::NotFolder:
        // As making the next folder would say: nothing can be made below a file.
        return rest.empty() ? Stopped(WalkEnd::NotAFolder, ENOTDIR, here)
                            : Stopped(WalkEnd::Failed, ENOTDIR, Child(here, rest.front()));
    default:
        return Stopped(WalkEnd::Failed, element.error, here);
    }
}

WalkedFolder Reached(int folder, bool readable, bool made, const std::string& at)
{
    // A link whose target ends in "." or ".." can end the walk on a folder
    // that was only looked at.
    if (!readable) {
        const int opened = openat(folder, ".", kFolderFlags);
        const int error = errno;
        close(folder);
        if (opened == -1)
            return Stopped(WalkEnd::Failed, error, at);
        folder = opened;
    }
    WalkedFolder walked = Stopped(WalkEnd::Reached, 0, at);
    walked.fd = folder;
    walked.made = made;
    return walked;
}

} // namespace

WalkedFolder FolderWalk::Reach(const char* path, bool make)
{
    std::deque<std::string> rest;
    PushElements(rest, path);
    std::string at = "/";
    int folder = open("/", kFolderFlags);
    if (folder == -1)
        return Stopped(WalkEnd::Failed, errno, at);
    bool readable = true;
    bool made = false;
    int links = 0;
    while (!rest.empty()) {
        const std::string name = rest.front();
        rest.pop_front();
        const std::string here = Child(at, name);
        Element element = Look(folder, name.c_str(), rest.empty());
        made = false;
        if (make && element.kind == Element::Kind::Failed && element.error == ENOENT) {
            // Another run may make it at the same time; then it is there all the same.
            made = mkdirat(folder, name.c_str(), 0777) == 0;
            element = (made || errno == EEXIST) ? Look(folder, name.c_str(), rest.empty()) : Failure(errno);
        }
        if (element.kind == Element::Kind::Folder) {
            close(folder);
            folder = element.fd;
            readable = element.readable;
            at = here;
            continue;
        }
        if (element.kind != Element::Kind::Link || !MayFollow(element) || ++links > kMostLinks) {
            close(folder);
            return StoppedAt(element, here, rest);
        }
        // A relative target goes on from the link's folder, an absolute one from "/".
        if (element.target[0] == '/') {
            close(folder);
            at = "/";
            readable = true;
            folder = open("/", kFolderFlags);
            if (folder == -1)
                return Stopped(WalkEnd::Failed, errno, at);
        }
        PushElements(rest, element.target.c_str());
    }
    return Reached(folder, readable, made, at);
}
