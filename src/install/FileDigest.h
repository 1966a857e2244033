// The digest an installation keeps of each file it writes, so that a later run
// can tell the file as installed from one edited since: XXH3-128 of its bytes,
// 32 lower-case hex digits, or "link:" and the digest of its target for a
// symbolic link. Fed while the bytes are written; OfEntry reads an entry as it
// is now, through its folder's descriptor and without following a link.
//
// Any thread; one FileDigest per thread at a time.
#pragma once

#include <glib.h>
#include <sys/stat.h>

#include <string>

struct XXH3_state_s;

class FileDigest {
public:
    FileDigest();
    ~FileDigest();
    FileDigest(const FileDigest&) = delete;
    FileDigest& operator=(const FileDigest&) = delete;

    void Restart();
    void Add(const void* data, size_t length);
    // A hole of a sparse file reads as zeros.
    void AddZeros(guint64 count);
    std::string Text() const;

    static std::string OfLinkTarget(const char* target);
    // The digest of what is at leaf in parent, whose lstat is info: a regular
    // file's bytes or a link's target; "" when it is neither or cannot be read.
    static std::string OfEntry(int parent, const char* leaf, const struct stat& info);

private:
    XXH3_state_s* state;
};
