/*
 * Builds archives for tests to read, and records the questions and progress that an install run
 * reports. The libarchive writers that report failure share one pattern: a bool carries the first
 * failure along, so later writes are skipped while closing and freeing still happen. Raw entries
 * come from small helpers and become libarchive entries in one place, WriteRawEntry. The recording
 * half swaps in callbacks that fill static lists, which are kept until the next Use.
 */
#include "support/ArchiveFixtures.h"

#include <archive.h>
#include <archive_entry.h>
#include <lzma.h>
#include <sys/sysmacros.h>

#include <algorithm>
#include <random>

#include "console/ConsoleOutput.h"
#include "support/TestSupport.h"

namespace testing_support {

SampleEntry File(const std::string& path, const std::string& contents, int mode)
{
    return {path, contents, mode, false, ""};
}

SampleEntry Folder(const std::string& path)
{
    return {path, "", 0755, true, ""};
}

SampleEntry Link(const std::string& path, const std::string& target)
{
    return {path, "", 0777, false, target};
}

RawEntry RawFile(const std::string& path, const std::string& contents)
{
    return {path, AE_IFREG, contents, "", false};
}

RawEntry RawSpecial(const std::string& path, unsigned type)
{
    return {path, type, "", "", false};
}

// libarchive has no file type for hard links, so the entry is a regular file and the flag tells
// WriteRawEntry to store the target as a hard link.
RawEntry RawHardLink(const std::string& path, const std::string& target)
{
    return {path, AE_IFREG, "", target, true};
}

RawEntry RawSymlink(const std::string& path, const std::string& target)
{
    return {path, AE_IFLNK, "", target, false};
}

namespace {

// The caller owns the writer and must free it; on failure it is freed here and null is returned. A
// mere warning from libarchive counts as failure too.
archive* NewRawWriter(RawFormat format)
{
    archive* writer = archive_write_new();
    bool ok = false;
    switch (format) {
    case RawFormat::Tar:
        ok = archive_write_set_format_pax_restricted(writer) == ARCHIVE_OK;
        break;
    case RawFormat::TarXz:
        ok = archive_write_set_format_pax_restricted(writer) == ARCHIVE_OK &&
             archive_write_add_filter_xz(writer) == ARCHIVE_OK;
        break;
    case RawFormat::CpioXz:
        ok = archive_write_set_format_cpio_newc(writer) == ARCHIVE_OK &&
             archive_write_add_filter_xz(writer) == ARCHIVE_OK;
        break;
    case RawFormat::Xar:
        ok = archive_write_set_format_xar(writer) == ARCHIVE_OK;
        break;
    }
    if (!ok) {
        archive_write_free(writer);
        return nullptr;
    }
    return writer;
}

bool WriteRawEntry(archive* writer, const RawEntry& raw)
{
    archive_entry* entry = archive_entry_new();
    archive_entry_set_pathname(entry, raw.path.c_str());
    archive_entry_set_filetype(entry, raw.type);
    archive_entry_set_perm(entry, raw.type == AE_IFDIR ? 0755 : 0644);
    // The size goes into the header, ahead of the data, so it must equal the bytes written below.
    archive_entry_set_size(entry, static_cast<la_int64_t>(raw.contents.size()));
    archive_entry_set_mtime(entry, 1700000000, 0);
    if (raw.hardLink)
        archive_entry_set_hardlink(entry, raw.target.c_str());
    else if (raw.type == AE_IFLNK)
        archive_entry_set_symlink(entry, raw.target.c_str());
    // Harmless numbers (the null device; a loop device no one reads) in case
    // a node is ever made.
    if (raw.type == AE_IFCHR)
        archive_entry_set_rdev(entry, makedev(1, 3));
    if (raw.type == AE_IFBLK)
        archive_entry_set_rdev(entry, makedev(7, 255));
    bool ok = archive_write_header(writer, entry) == ARCHIVE_OK;
    // An entry without contents is its header alone. A short count is a failure, as the header has
    // promised more.
    if (ok && !raw.contents.empty())
        ok = archive_write_data(writer, raw.contents.data(), raw.contents.size()) ==
             static_cast<la_ssize_t>(raw.contents.size());
    archive_entry_free(entry);
    return ok;
}

} // namespace

bool WriteRawArchive(const std::string& path, RawFormat format, const std::vector<RawEntry>& entries)
{
    archive* writer = NewRawWriter(format);
    if (!writer)
        return false;
    bool ok = archive_write_open_filename(writer, path.c_str()) == ARCHIVE_OK;
    for (size_t i = 0; ok && i < entries.size(); ++i)
        ok = WriteRawEntry(writer, entries[i]);
    // The close stands first in the expression so that it runs even after a failure. It also
    // writes out what is still buffered, so its own result counts.
    ok = archive_write_close(writer) == ARCHIVE_OK && ok;
    archive_write_free(writer);
    return ok;
}

// Packs one file made of a repeated 64 KiB block, then a small after.txt. The block is
// pseudo-random and hardly shrinks by itself, but its repeats lie within xz's window, so a large
// file still gives a small archive. The fixed seed gives the same bytes on each run.
bool WriteLargeFileArchive(const std::string& path, const std::string& name, uint64_t size)
{
    std::string pattern(64 * 1024, '\0');
    std::mt19937 random(7);
    for (char& byte : pattern)
        byte = static_cast<char>(random());
    archive* writer = archive_write_new();
    bool ok = archive_write_set_format_pax_restricted(writer) == ARCHIVE_OK &&
              archive_write_add_filter_xz(writer) == ARCHIVE_OK &&
              archive_write_set_filter_option(writer, "xz", "compression-level", "1") == ARCHIVE_OK &&
              archive_write_open_filename(writer, path.c_str()) == ARCHIVE_OK;
    archive_entry* entry = archive_entry_new();
    archive_entry_set_pathname(entry, name.c_str());
    archive_entry_set_filetype(entry, AE_IFREG);
    archive_entry_set_perm(entry, 0644);
    archive_entry_set_size(entry, static_cast<la_int64_t>(size));
    ok = ok && archive_write_header(writer, entry) == ARCHIVE_OK;
    for (uint64_t written = 0; ok && written < size; written += pattern.size()) {
        // The last piece may be shorter: a size of 100000 is written as 65536 and then 34464
        // bytes.
        const size_t length = static_cast<size_t>(std::min<uint64_t>(pattern.size(), size - written));
        ok = archive_write_data(writer, pattern.data(), length) == static_cast<la_ssize_t>(length);
    }
    archive_entry_free(entry);
    ok = ok && WriteRawEntry(writer, RawFile("after.txt", "after"));
    ok = archive_write_close(writer) == ARCHIVE_OK && ok;
    archive_write_free(writer);
    return ok;
}

// Writes zeros-1.bin, zeros-2.bin and so on, each declaring size bytes. Plain files are packed
// from real zeros, which xz shrinks to very little; sparse ones declare the same size with all but
// their last byte a hole.
bool WriteZerosArchive(const std::string& path, uint64_t size, unsigned files, bool sparse)
{
    const std::string zeros(64 * 1024, '\0');
    archive* writer = archive_write_new();
    bool ok = archive_write_set_format_pax_restricted(writer) == ARCHIVE_OK &&
              archive_write_add_filter_xz(writer) == ARCHIVE_OK &&
              archive_write_set_filter_option(writer, "xz", "compression-level", "1") == ARCHIVE_OK &&
              archive_write_open_filename(writer, path.c_str()) == ARCHIVE_OK;
    for (unsigned file = 1; ok && file <= files; ++file) {
        archive_entry* entry = archive_entry_new();
        archive_entry_set_pathname(entry, ("zeros-" + std::to_string(file) + ".bin").c_str());
        archive_entry_set_filetype(entry, AE_IFREG);
        archive_entry_set_perm(entry, 0644);
        archive_entry_set_size(entry, static_cast<la_int64_t>(size));
        // Only the regions in the map are written; the rest of the file is a hole.
        if (sparse && size > 0)
            archive_entry_sparse_add_entry(entry, static_cast<la_int64_t>(size - 1), 1);
        ok = archive_write_header(writer, entry) == ARCHIVE_OK;
        // A sparse file hands over a single byte however large it is, and a file of size 0 none.
        // With size 1048576 the map above names byte 1048575 alone.
        const uint64_t stored = sparse ? std::min<uint64_t>(size, 1) : size;
        for (uint64_t written = 0; ok && written < stored; written += zeros.size()) {
            const size_t length = static_cast<size_t>(std::min<uint64_t>(zeros.size(), stored - written));
            ok = archive_write_data(writer, zeros.data(), length) == static_cast<la_ssize_t>(length);
        }
        archive_entry_free(entry);
    }
    ok = archive_write_close(writer) == ARCHIVE_OK && ok;
    archive_write_free(writer);
    return ok;
}

// Compresses the source into one xz stream of separate blocks: 10 MiB with a blockSize of 4 MiB
// gives blocks of 4, 4 and 2 MiB. The multi-threaded encoder does the splitting; the plain one
// would write a single block.
bool WriteXzInBlocks(const std::string& source, const std::string& target, uint64_t blockSize)
{
    const std::string plain = ReadFile(source);
    lzma_mt options = {};
    options.threads = 2;
    options.block_size = blockSize;
    options.preset = 1;
    options.check = LZMA_CHECK_CRC64;
    lzma_stream stream = LZMA_STREAM_INIT;
    if (lzma_stream_encoder_mt(&stream, &options) != LZMA_OK)
        return false;
    // Leaves room for data that does not compress: 1000000 bytes get a buffer of 1565536.
    std::string packed(plain.size() + plain.size() / 2 + 65536, '\0');
    stream.next_in = reinterpret_cast<const uint8_t*>(plain.data());
    stream.avail_in = plain.size();
    stream.next_out = reinterpret_cast<uint8_t*>(&packed[0]);
    stream.avail_out = packed.size();
    lzma_ret status;
    // All the input is there from the start, hence LZMA_FINISH on each call. The loop also ends on
    // an error or a full buffer, so only LZMA_STREAM_END means a whole file.
    do
        status = lzma_code(&stream, LZMA_FINISH);
    while (status == LZMA_OK && stream.avail_out > 0);
    packed.resize(packed.size() - stream.avail_out);
    lzma_end(&stream);
    if (status != LZMA_STREAM_END)
        return false;
    WriteFile(target, packed);
    return true;
}

std::vector<FailureQuestion> RecordingOutput::questions;
std::vector<double> RecordingOutput::fractions;
FailureChoice RecordingOutput::answer = FailureChoice::Skip;

namespace {

FailureChoice RecordQuestion(FailureKind kind, const char* title, const char* cause, bool)
{
    RecordingOutput::questions.push_back({kind, title ? title : "", cause ? cause : ""});
    return RecordingOutput::answer;
}

void RecordFraction(double done)
{
    RecordingOutput::fractions.push_back(done);
}

} // namespace

// Starts from the console's callbacks and replaces just two. Call it before each run to be
// recorded, as it also clears what the last one left.
void RecordingOutput::Use(FailureChoice choice)
{
    // Static, since UseRunOutput gets its address, which must stay valid after this function has
    // returned.
    static RunOutput recording;
    recording = kConsoleOutput;
    recording.askAfterFailure = RecordQuestion;
    recording.installProgress = RecordFraction;
    questions.clear();
    fractions.clear();
    answer = choice;
    UseRunOutput(&recording);
}

std::string TruncatedAfterTwoEntries(const std::string& folder)
{
    std::vector<char> buffer(64 * 1024);
    size_t used = 0;
    archive* writer = archive_write_new();
    // With these short names ustar needs no extra headers, so the offsets below hold.
    archive_write_set_format_ustar(writer);
    archive_write_add_filter_none(writer);
    archive_write_open_memory(writer, buffer.data(), buffer.size(), &used);
    for (const char* name : {"first.txt", "second.txt", "third.txt"}) {
        archive_entry* entry = archive_entry_new();
        archive_entry_set_pathname(entry, name);
        archive_entry_set_filetype(entry, AE_IFREG);
        archive_entry_set_perm(entry, 0644);
        archive_entry_set_size(entry, 5);
        archive_write_header(writer, entry);
        archive_write_data(writer, "hello", 5);
        archive_entry_free(entry);
    }
    // The close writes the end of the archive, so used is complete only after it.
    archive_write_close(writer);
    archive_write_free(writer);
    // Each entry is a 512-byte header and one 512-byte data block.
    std::string bytes(buffer.data(), used);
    // Two entries of 1024 bytes put the third header at 2048 to 2559. Overwritten, it fails its
    // checksum, so a reader gets first.txt and second.txt and then an error.
    bytes.replace(2048, 512, std::string(512, 'x'));
    const std::string path = folder + "/damaged.tar";
    WriteFile(path, bytes);
    return path;
}

} // namespace testing_support
