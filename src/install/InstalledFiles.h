// The files an installation put into the install folder, as its receipt lists
// them, judged against what the folder holds now and removed only when they
// are as installed. Everything goes through the folder's open descriptor, one
// path element at a time, and no link is followed: a listed file that is now
// a link, a folder or another user's file counts as changed, and removing
// unlinks the entry itself.
//
// Any thread; nothing here prints.
#pragma once

#include <glib.h>

#include <string>

// A file as the receipt lists it; older receipts list sizes only.
struct ListedFile {
    std::string path; // below the install folder
    guint64 size = 0;
    bool hasTime = false;
    gint64 seconds = 0;
    long nanoseconds = 0;
    std::string digest; // as FileDigest names it; "" when not listed
};

enum class FileState { AsInstalled, Changed, Missing };

class InstalledFiles {
public:
    // Judged by kind, owner, size and modification time; readContents also
    // reads the file for its digest.
    static FileState StateOf(int folder, const ListedFile& file, bool readContents);
    // Removes the file when, read whole, it is as installed, and then the
    // folders on its way that this leaves empty (never the install folder
    // itself); returns its state as found.
    static FileState RemoveIfAsInstalled(int folder, const ListedFile& file);
    // The file's path for messages: folderPath and the listed path.
    static std::string PathIn(const char* folderPath, const std::string& file);
};
