// Archives made by the installation tests (those of real packages, and those
// no real package holds: special files, hard links, one very large file, files
// of zeros that unpack to far more than they take), and the console's record
// with the failure question and the installation's progress recorded.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "SampleRelease.h"
#include "common/RunOutput.h"

namespace testing_support {

SampleEntry File(const std::string& path, const std::string& contents, int mode = 0644);
SampleEntry Folder(const std::string& path);
SampleEntry Link(const std::string& path, const std::string& target);

// An entry of any kind.
struct RawEntry {
    std::string path;
    unsigned type;         // AE_IFREG, AE_IFDIR, AE_IFLNK, AE_IFCHR, AE_IFBLK, AE_IFIFO or AE_IFSOCK
    std::string contents;  // a regular file's
    std::string target;    // a symlink's target, or the earlier entry a hard link names
    bool hardLink = false;
};
RawEntry RawFile(const std::string& path, const std::string& contents);
RawEntry RawSpecial(const std::string& path, unsigned type);
RawEntry RawHardLink(const std::string& path, const std::string& target);
RawEntry RawSymlink(const std::string& path, const std::string& target);

// tar and cpio (newc, the one that stores sockets) are xz-compressed but for
// Tar; xar is not.
enum class RawFormat { Tar, TarXz, CpioXz, Xar };
bool WriteRawArchive(const std::string& path, RawFormat format, const std::vector<RawEntry>& entries);

// A .tar.xz of one file of size bytes (a 64 kB pattern repeated, so it packs
// small and decodes fast) followed by a small "after.txt".
bool WriteLargeFileArchive(const std::string& path, const std::string& name, uint64_t size);

// A .tar.xz of `files` files "zeros-N.bin" of size bytes each, all zeros: a
// few kB that unpack to far more. A sparse file is a hole but for its last
// byte, so the archive holds one byte of it.
bool WriteZerosArchive(const std::string& path, uint64_t size, unsigned files = 1, bool sparse = false);

// The file at source compressed into an xz stream of independent blocks of
// blockSize bytes, as xz -T0 --block-size writes it.
bool WriteXzInBlocks(const std::string& source, const std::string& target, uint64_t blockSize);

// The console's record with two changes: the failure question is recorded and
// answered with answer, and every fraction of the installation's progress is
// recorded.
struct FailureQuestion {
    FailureKind kind;
    std::string title;
    std::string cause;
};
class RecordingOutput {
public:
    static void Use(FailureChoice answer = FailureChoice::Skip);
    static std::vector<FailureQuestion> questions;
    static std::vector<double> fractions;
    static FailureChoice answer;
};

// An uncompressed tar of three files whose third header is overwritten, so
// reading fails after two good entries.
std::string TruncatedAfterTwoEntries(const std::string& folder);

} // namespace testing_support
