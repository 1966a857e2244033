// Package files as the download folder holds them, trusted only as far as they
// can be: a file is opened for reading only when it is a regular file of the
// user who runs the installer (or of root), without ever blocking on a FIFO or
// following a link, and it is hashed through that descriptor, so the bytes that
// are judged are the bytes that stay open for the installation.
//
// Any thread; nothing here keeps state. Hash stops early when *cancel is set.
#pragma once

#include <glib.h>

#include <fcntl.h>

#include <atomic>
#include <string>

#include "download/Sha256Digest.h"

class PackageFile {
public:
    // A descriptor open for reading, or -1: then `refusal` is empty when nothing
    // is there, else it says why what is there is not taken. A relative path
    // is taken below the open folder given, else below the current folder.
    static int OpenTrusted(const char* path, std::string& refusal, int folder = AT_FDCWD);
    // Whether a file found by path may be trusted: regular and this user's (or root's).
    static bool IsTrusted(int fd, std::string& refusal);
    // Feeds the whole file, from its first byte, into checksum (and sha256 when
    // given); false on a read error or when cancelled. The descriptor's offset
    // is left alone.
    static bool Hash(int fd, GChecksum* checksum, const std::atomic<bool>* cancel = nullptr,
                     Sha256Digest* sha256 = nullptr);
    // Hash, then compare with md5 and sha256 (lowercase hex); a null digest is
    // not checked, so with neither any readable file matches.
    static bool Matches(int fd, const char* md5, const std::atomic<bool>* cancel = nullptr,
                        const char* sha256 = nullptr);
    // OpenTrusted, then Matches, on the calling thread; the file is closed
    // again. False when nothing trusted is there or *cancel was set meanwhile.
    static bool IsVerified(const char* path, const char* md5, const std::atomic<bool>* cancel = nullptr,
                           int folder = AT_FDCWD, const char* sha256 = nullptr);
    // The package file name a URL names: the last element of its path, query and
    // fragment dropped and percent-escapes decoded. Null (no name) unless it ends
    // in .pkg or .tar.xz, does not start with '.', and holds no '/' or control
    // character. g_free it.
    static char* NameFromUrl(const char* url);
};
