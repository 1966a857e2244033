// Reaches a folder by its absolute path one element at a time from "/", each
// element entered without following a link, and hands it back as one open
// descriptor: work done relative to it stays in that folder whatever becomes
// of the path afterwards. A symbolic link on the way is followed only when it
// belongs to root or to the effective user, at most kMostLinks of them; a link
// of anyone else ends the walk before anything is made.
//
// Any thread. Nothing here prints; the caller owns the descriptor.
#pragma once

#include <string>

enum class WalkEnd {
    Reached,     // fd is the folder
    NotAFolder,  // the path's last element is there but is no folder
    ForeignLink, // at is a symbolic link of another user
    Failed,      // at could not be reached or made: error
};

struct WalkedFolder {
    WalkEnd end = WalkEnd::Failed;
    int fd = -1;        // the folder, open for reading; -1 unless Reached
    int error = 0;      // the errno of NotAFolder and Failed
    std::string at;     // where the walk stopped, links on the way resolved
    bool made = false;  // the walk made the folder itself
};

class FolderWalk {
public:
    static const int kMostLinks = 40;

    // make: missing folders on the way and the folder itself are made (mode
    // 0777 less the umask); otherwise a missing one fails with ENOENT.
    static WalkedFolder Reach(const char* path, bool make);
};
