// The digest an entry gets while it is written is the one its file has when
// read back: for files of one block and of many, sparse files with their holes,
// hard links, symbolic links and a path written twice. The receipt relies on
// this to tell an installed file from one edited since.
#include <gtest/gtest.h>

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <map>
#include <string>

#include "install/EntryWriter.h"
#include "install/FileDigest.h"
#include "support/ArchiveFixtures.h"
#include "support/TestSupport.h"

using namespace testing_support;

namespace {

// Each path's digest as the writer gave it, the last entry of a path winning.
std::map<std::string, std::string> Unpack(const std::string& archivePath, int root)
{
    std::map<std::string, std::string> digests;
    // Every format and filter is enabled, so one helper reads the plain tar, the xz tar and the
    // cpio archives of the cases alike.
    archive* reader = archive_read_new();
    archive_read_support_format_all(reader);
    archive_read_support_filter_all(reader);
    EXPECT_EQ(archive_read_open_filename(reader, archivePath.c_str(), 64 * 1024), ARCHIVE_OK);
    std::atomic<bool> stopped{false};
    UnpackBound bound;
    WrittenBytes written;
    // One writer serves the whole archive and works below the root descriptor, so a hard link or a
    // repeated path meets the files that earlier entries left there.
    EntryWriter writer(root, stopped, bound, written);
    archive_entry* entry;
    // Any result but ARCHIVE_OK ends the loop, the end of the archive included. An archive that
    // yields no entry leaves the map empty, which the caller checks for.
    while (archive_read_next_header(reader, &entry) == ARCHIVE_OK) {
        std::string cause;
        EXPECT_TRUE(writer.Write(reader, entry, cause)) << cause;
        // Plain folders are left out of the map. A hard link is kept whatever type its header
        // carries, because it must have the digest of the file it names.
        if (archive_entry_filetype(entry) != AE_IFDIR || archive_entry_hardlink(entry))
            digests[writer.RelativePath()] = writer.Digest();
    }
    archive_read_free(reader);
    return digests;
}

std::string DigestReadBack(int root, const std::string& path)
{
    // The link itself is looked at, not its target; otherwise the read-back of "link" would give
    // the digest of data.txt.
    struct stat info;
    // These twelve characters are no digest length the test accepts, so a file that was never
    // written fails the comparison instead of passing unnoticed.
    if (fstatat(root, path.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0)
        return "no such file";
    return FileDigest::OfEntry(root, path.c_str(), info);
}

TEST(FileDigest, WrittenDigestIsTheDigestOfTheFileAsItLies)
{
    struct Case {
        const char* name;
        std::function<bool(const std::string& path)> write;
    } cases[] = {
        {"smallFiles",
         [](const std::string& path) {
             return WriteRawArchive(path, RawFormat::TarXz,
                                    {RawFile("a.txt", "alpha\n"), RawFile("Sub/b.txt", "beta\n"), RawFile("empty", "")});
         }},
        {"fileOfManyBlocks", [](const std::string& path) { return WriteLargeFileArchive(path, "big.bin", 5000000); }},
        {"sparseFile", [](const std::string& path) { return WriteZerosArchive(path, 3000000, 2, true); }},
        {"hardLinkAndSymlink",
         [](const std::string& path) {
             return WriteRawArchive(path, RawFormat::Tar,
                                    {RawFile("data.txt", "shared bytes\n"), RawHardLink("again.txt", "data.txt"),
                                     RawSymlink("link", "data.txt")});
         }},
        {"pathWrittenTwice",
         [](const std::string& path) {
             // The second entry replaces a file of five bytes with one of six; both the map and
             // the folder must end up with the digest of the second.
             return WriteRawArchive(path, RawFormat::CpioXz, {RawFile("twice.txt", "first"), RawFile("twice.txt", "second")});
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string folder = MakeTempFolder(c.name);
        const std::string archivePath = folder + "/package";
        ASSERT_TRUE(c.write(archivePath));
        const std::string rootPath = folder + "/root";
        ASSERT_EQ(mkdir(rootPath.c_str(), 0755), 0);
        const int root = open(rootPath.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        ASSERT_NE(root, -1);
        const std::map<std::string, std::string> digests = Unpack(archivePath, root);
        ASSERT_FALSE(digests.empty());
        for (const auto& written : digests) {
            SCOPED_TRACE(written.first);
            // A link's digest is the five characters of "link:" followed by 32 more, 37 in all;
            // other entries have the 32 alone.
            EXPECT_EQ(written.second.size(), written.first == "link" ? 37u : 32u);
            EXPECT_EQ(written.second, DigestReadBack(root, written.first));
        }
        close(root);
    }
}

TEST(FileDigest, SameSizeEditAndLinkInPlaceOfTheFileDigestDifferently)
{
    const std::string folder = MakeTempFolder("edits");
    const int root = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_NE(root, -1);
    WriteFile(folder + "/file", "as installed\n");
    const std::string installed = DigestReadBack(root, "file");
    // Both texts are 13 bytes long, so the size cannot tell them apart and the digest has to come
    // from the content.
    WriteFile(folder + "/file", "as edited!!!\n");
    EXPECT_NE(DigestReadBack(root, "file"), installed);
    ASSERT_EQ(unlink((folder + "/file").c_str()), 0);
    // The link's target text equals the bytes first installed, so the kind of the entry is what
    // must change the digest. The prefix checked below does that.
    ASSERT_EQ(symlink("as installed\n", (folder + "/file").c_str()), 0);
    EXPECT_NE(DigestReadBack(root, "file"), installed);
    EXPECT_EQ(DigestReadBack(root, "file").rfind("link:", 0), 0u);
    close(root);
}

} // namespace
