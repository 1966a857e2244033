// Package files as the download folder may hold them, and the file names that
// URLs give them: what is trusted, what is refused without blocking, and which
// URLs name no package file at all.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <string>

#include "download/PackageFile.h"
#include "support/TestSupport.h"

using testing_support::MakeTempFolder;
using testing_support::Md5Of;
using testing_support::WriteFile;

namespace {

// The query and the fragment are dropped and percent escapes decoded before the name is judged:
// Orvex%20Docs.pkg becomes "Orvex Docs.pkg", while %2E%2E is refused as the ".." it stands for. An
// encoded slash, line break or null byte refuses the whole URL; it is not cut out of the name to
// save the rest.
TEST(PackageFile, NameIsTheLastElementOfTheUrlsPath)
{
    struct Case {
        const char* url;
        const char* name; // null: no package file name
    } cases[] = {
        {"http://host/pkgs/Orvex-6.3.1.tar.xz", "Orvex-6.3.1.tar.xz"},
        {"https://host/pkgs/Orvex.tar.xz?Expires=1700000000&Signature=abc%2Fdef", "Orvex.tar.xz"},
        {"http://host/pkgs/Documentation.pkg#section", "Documentation.pkg"},
        {"http://host/pkgs/x.pkg?name=other.tar.xz", "x.pkg"},
        {"http://host/pkgs/Orvex%20Docs.pkg", "Orvex Docs.pkg"},
        {"/Orvex.tar.xz", "Orvex.tar.xz"}, // a local list's URL, relative to nothing
        {"http://host/pkgs/.bashrc", nullptr},
        {"http://host/pkgs/.hidden.pkg", nullptr},
        {"http://host/pkgs/.pkg", nullptr},
        {"http://host/pkgs/%2E%2E", nullptr},
        {"http://host/pkgs/..%2F.bashrc.pkg", nullptr},
        {"http://host/pkgs/sub%2Fname.pkg", nullptr},
        {"http://host/pkgs/line%0Abreak.pkg", nullptr},
        {"http://host/pkgs/nul%00.pkg", nullptr},
        {"http://host/pkgs/archive.zip", nullptr},
        {"http://host/pkgs/Orvex.tar.xz/", nullptr},
        {"http://host/pkgs/Orvex.tar.gz", nullptr},
        {"http://host", nullptr},
        {"http://host/", nullptr},
        {"", nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.url);
        // The caller owns the returned string; g_autofree releases it at the end of each pass, and
        // a null result needs no release.
        g_autofree char* name = PackageFile::NameFromUrl(c.url);
        if (c.name) {
            EXPECT_STREQ(name, c.name);
        } else {
            EXPECT_EQ(name, nullptr) << name;
        }
    }
    EXPECT_EQ(PackageFile::NameFromUrl(nullptr), nullptr);
}

// A FIFO must not stop the open, a link is not followed, and a file another
// user may rewrite is not trusted.
TEST(PackageFile, OnlyThisUsersRegularFilesAreOpened)
{
    const std::string folder = MakeTempFolder("trust");
    const std::string regular = folder + "/regular.pkg";
    WriteFile(regular, "package bytes");
    struct Case {
        const char* name;
        // Set for a row whose setup only root can carry out; other users skip that row without a
        // failure.
        bool needsRoot;
        std::function<void(const std::string& path)> make;
        bool opened;
        const char* refusal; // when not opened; empty: nothing there
    } cases[] = {
        {"ownRegularFile", false, [](const std::string& path) { WriteFile(path, "package bytes"); }, true, ""},
        {"nothingThere", false, [](const std::string&) {}, false, ""},
        {"fifo", false, [](const std::string& path) { ASSERT_EQ(mkfifo(path.c_str(), 0600), 0); }, false,
         "not a regular file"},
        {"folder", false, [](const std::string& path) { ASSERT_EQ(mkdir(path.c_str(), 0700), 0); }, false,
         "not a regular file"},
        {"symbolicLinkToOwnFile", false,
         [&](const std::string& path) { ASSERT_EQ(symlink(regular.c_str(), path.c_str()), 0); }, false,
         "a symbolic link"},
        {"anotherUsersFile", true,
         [](const std::string& path) {
             WriteFile(path, "package bytes");
             // Handing a file to another user id needs root, hence needsRoot on this row.
             ASSERT_EQ(chown(path.c_str(), 65534, 65534), 0);
         },
         false, "it belongs to another user"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.needsRoot && geteuid() != 0)
            continue;
        const std::string path = folder + "/" + c.name + ".pkg";
        c.make(path);
        // Preset so that the nothingThere row proves something: OpenTrusted has to empty the
        // string itself when there is no file.
        std::string refusal = "unset";
        // The monotonic clock counts microseconds, so the limit below is 1,000,000 of them, one
        // second.
        const gint64 start = g_get_monotonic_time();
        const int fd = PackageFile::OpenTrusted(path.c_str(), refusal);
        EXPECT_LT(g_get_monotonic_time() - start, G_USEC_PER_SEC) << "the open never waits";
        EXPECT_EQ(fd != -1, c.opened);
        if (fd != -1) {
            // The three calls share one descriptor, so each has to hash from the start of the
            // file, wherever the call before left the offset. A null digest matches whatever the
            // file holds.
            EXPECT_TRUE(PackageFile::Matches(fd, Md5Of("package bytes").c_str()));
            EXPECT_FALSE(PackageFile::Matches(fd, Md5Of("other bytes").c_str()));
            EXPECT_TRUE(PackageFile::Matches(fd, nullptr));
            // O_NONBLOCK lets an open get past a FIFO that has no writer; however the file was
            // opened, the flag must be off in the descriptor handed out.
            EXPECT_EQ(fcntl(fd, F_GETFL) & O_NONBLOCK, 0) << "reads from it block as reads of a file do";
            close(fd);
        } else {
            EXPECT_EQ(refusal, c.refusal);
        }
    }
}

// With the cancel flag already set Hash returns false; once it is cleared, the same descriptor and
// checksum give true. Only these results are checked, not the digest the checksum ends with.
TEST(PackageFile, HashStopsWhenCancelled)
{
    const std::string path = MakeTempFolder("cancel") + "/big.pkg";
    WriteFile(path, std::string(4 * 1024 * 1024, 'z'));
    std::string refusal;
    const int fd = PackageFile::OpenTrusted(path.c_str(), refusal);
    ASSERT_NE(fd, -1);
    std::atomic<bool> cancel(true);
    GChecksum* checksum = g_checksum_new(G_CHECKSUM_MD5);
    EXPECT_FALSE(PackageFile::Hash(fd, checksum, &cancel));
    cancel = false;
    EXPECT_TRUE(PackageFile::Hash(fd, checksum, &cancel));
    g_checksum_free(checksum);
    close(fd);
}

} // namespace
