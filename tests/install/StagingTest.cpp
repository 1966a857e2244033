// Staging folders inside the install folder: made fresh, moved into place
// (whole where no folder is in the way, else merged with an earlier
// installation), removed without following links.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <glib/gstdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <set>
#include <string>
#include <vector>

#include "install/Staging.h"
#include "support/Folders.h"
#include "support/TestSupport.h"

using namespace testing_support;

namespace {

// Gives each test an install folder and a separate outside folder, and drives the staging calls
// through a descriptor on the first. A staged folder goes from Create, through being filled by
// path, to MoveIntoPlace or Remove, while RemoveLeftovers sweeps up those that remain. Inode
// numbers taken before a move and compared after it tell a renamed entry from a copied one. Links
// into the outside folder show whether a call followed them. Create returns an open descriptor,
// which the caller closes.
void MakeFile(const std::string& path, const std::string& contents)
{
    g_autofree char* parent = g_path_get_dirname(path.c_str());
    // A failure here leaves only this helper; the test that called it runs on.
    ASSERT_EQ(g_mkdir_with_parents(parent, 0755), 0);
    WriteFile(path, contents);
}

bool IsLink(const std::string& path)
{
    // lstat, so that a link counts even when it leads nowhere, as one of the cases below needs.
    struct stat status;
    return lstat(path.c_str(), &status) == 0 && S_ISLNK(status.st_mode);
}

// The entry itself, not what a link leads to; 0 when there is none.
ino_t InodeOf(const std::string& path)
{
    struct stat status;
    return lstat(path.c_str(), &status) == 0 ? status.st_ino : 0;
}

class StagingTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        install = MakeTempFolder("install");
        // A folder of its own, not below the install folder, so that anything appearing or missing
        // in it came through a link.
        outside = MakeTempFolder("outside");
        installFd = open(install.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        ASSERT_NE(installFd, -1);
    }
    void TearDown() override { close(installFd); }

    std::string install;
    std::string outside;
    int installFd = -1;
};

TEST_F(StagingTest, EachStagingFolderIsNewAndPrivate)
{
    std::string first, second, failure;
    const int a = Staging::Create(installFd, first, failure);
    const int b = Staging::Create(installFd, second, failure);
    ASSERT_TRUE(a != -1 && b != -1) << failure;
    EXPECT_NE(first, second);
    // rfind with position 0 can match only at the start, so this says that the name begins with
    // the prefix.
    EXPECT_EQ(first.rfind(kStagingPrefix, 0), 0u);
    struct stat status;
    ASSERT_EQ(stat((install + "/" + first).c_str(), &status), 0);
    // Only the owner may enter while a package is being unpacked. Unlike 0755, this mode is not
    // changed by a umask of 022 or 077.
    EXPECT_EQ(status.st_mode & 0777, 0700u);
    close(a);
    close(b);
}

// What a package staged replaces what an earlier package or installation put
// there, as unpacking it in place would have. A staged folder with no folder
// in its place is moved there whole (the very folder staged, by its inode),
// one that meets a folder is merged with it (which keeps its inode).
TEST_F(StagingTest, StagedEntriesMoveIntoPlace)
{
    struct Case {
        const char* name;
        std::function<void(const std::string& installed)> before;
        std::function<void(const std::string& staged)> staged;
        const char* failure; // null: everything moves
        // Paths here are relative to both the staging folder and the target, since the same entry
        // is looked up in one before the move and in the other after it.
        std::vector<std::string> movedWhole; // the staged entry is what is there now
        std::vector<std::string> kept;       // what was there is still there
        std::function<void(const std::string& installed)> check;
    } cases[] = {
        {"a first install moves each folder whole", [](const std::string&) {},
         [](const std::string& s) {
             MakeFile(s + "/a/b/c.txt", "c");
             MakeFile(s + "/d/e.txt", "e");
             MakeFile(s + "/f.txt", "f");
         },
         nullptr, {"a", "d", "f.txt"}, {},
         [](const std::string& i) {
             EXPECT_EQ(FilesBelow(i), (std::set<std::string>{"a/b/c.txt", "d/e.txt", "f.txt"}));
         }},
        {"a later file wins, the folder keeps the rest and gains new folders whole",
         [](const std::string& i) {
             // The folders a and a/deeper are on both sides, so they are merged and keep their
             // inodes; a/sub is only staged, so it moves as one piece, and the staged b.txt takes
             // the place of the old one.
             MakeFile(i + "/a/b.txt", "old");
             MakeFile(i + "/a/keep.txt", "keep");
             MakeFile(i + "/a/deeper/keep.txt", "keep");
         },
         [](const std::string& s) {
             MakeFile(s + "/a/b.txt", "new");
             MakeFile(s + "/a/deeper/new.txt", "new");
             MakeFile(s + "/a/sub/c.txt", "c");
         },
         nullptr, {"a/sub", "a/b.txt", "a/deeper/new.txt"}, {"a", "a/deeper", "a/keep.txt", "a/deeper/keep.txt"},
         [](const std::string& i) {
             EXPECT_EQ(ReadFile(i + "/a/b.txt"), "new");
             EXPECT_EQ(FilesBelow(i), (std::set<std::string>{"a/b.txt", "a/keep.txt", "a/deeper/keep.txt",
                                                             "a/deeper/new.txt", "a/sub/c.txt"}));
         }},
        {"a folder where a file was", [](const std::string& i) { MakeFile(i + "/a", "file"); },
         [](const std::string& s) { MakeFile(s + "/a/b.txt", "b"); }, nullptr, {"a"}, {},
         [](const std::string& i) { EXPECT_EQ(ReadFile(i + "/a/b.txt"), "b"); }},
        {"a link where a folder goes is replaced, not followed",
         [this](const std::string& i) { ASSERT_EQ(symlink(outside.c_str(), (i + "/a").c_str()), 0); },
         [](const std::string& s) { MakeFile(s + "/a/b.txt", "b"); }, nullptr, {"a"}, {},
         [this](const std::string& i) {
             EXPECT_FALSE(IsLink(i + "/a"));
             EXPECT_EQ(ReadFile(i + "/a/b.txt"), "b");
             // Had the link been followed, b.txt would have landed in the outside folder.
             EXPECT_TRUE(ListFolder(outside).empty());
         }},
        {"a link deeper down where a folder goes is replaced, not followed",
         [this](const std::string& i) {
             // The real folder a makes the move descend into it, so the link is met one level
             // down, during a merge.
             MakeFile(i + "/a/keep.txt", "keep");
             ASSERT_EQ(symlink(outside.c_str(), (i + "/a/b").c_str()), 0);
         },
         [](const std::string& s) { MakeFile(s + "/a/b/c.txt", "c"); }, nullptr, {"a/b"}, {"a", "a/keep.txt"},
         [this](const std::string& i) {
             EXPECT_FALSE(IsLink(i + "/a/b"));
             EXPECT_EQ(ReadFile(i + "/a/b/c.txt"), "c");
             EXPECT_TRUE(ListFolder(outside).empty());
         }},
        {"a link replaces a file", [](const std::string& i) { MakeFile(i + "/x", "file"); },
         [](const std::string& s) { ASSERT_EQ(symlink("y", (s + "/x").c_str()), 0); }, nullptr, {"x"}, {},
         [](const std::string& i) { EXPECT_TRUE(IsLink(i + "/x")); }},
        {"a file where a folder is, beside a folder that could move",
         [](const std::string& i) { MakeFile(i + "/a/inner.txt", "inner"); },
         [](const std::string& s) {
             MakeFile(s + "/a", "file");
             // Nothing is in the way of b, so it could move by itself; the listing below shows
             // that it did not, and that a refused move leaves the target as it was.
             MakeFile(s + "/b/new.txt", "new");
         },
         "Error moving a into place: a folder is in the way", {}, {"a", "a/inner.txt"},
         [](const std::string& i) {
             EXPECT_EQ(ReadFile(i + "/a/inner.txt"), "inner");
             EXPECT_EQ(FilesBelow(i), std::set<std::string>{"a/inner.txt"});
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case has its own target below the install folder, while the staging folder is made
        // directly in the install folder. Both are therefore in the same tree, where a rename can
        // move whole folders.
        const std::string target = install + "/" + c.name;
        ASSERT_EQ(g_mkdir_with_parents(target.c_str(), 0755), 0);
        c.before(target);
        std::string name, failure;
        const int staging = Staging::Create(installFd, name, failure);
        ASSERT_NE(staging, -1) << failure;
        close(staging);
        c.staged(install + "/" + name);
        // Both sets of inodes must be read before the move, because afterwards the staged paths
        // are gone. InodeOf gives 0 for a missing entry and two zeros compare equal, so the lists
        // must name entries that exist.
        std::vector<ino_t> staged, there;
        for (const std::string& path : c.movedWhole)
            staged.push_back(InodeOf(install + "/" + name + "/" + path));
        for (const std::string& path : c.kept)
            there.push_back(InodeOf(target + "/" + path));
        const int targetFd = open(target.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        const bool moved = Staging::MoveIntoPlace(installFd, name, targetFd, failure);
        close(targetFd);
        EXPECT_EQ(moved, c.failure == nullptr) << failure;
        EXPECT_EQ(failure, c.failure ? c.failure : "");
        // A successful move takes the emptied staging folder away as well; a refused one leaves it
        // for Remove.
        EXPECT_EQ(PathExists(install + "/" + name), c.failure != nullptr);
        for (size_t index = 0; index < c.movedWhole.size(); ++index)
            EXPECT_EQ(InodeOf(target + "/" + c.movedWhole[index]), staged[index]) << c.movedWhole[index];
        for (size_t index = 0; index < c.kept.size(); ++index)
            EXPECT_EQ(InodeOf(target + "/" + c.kept[index]), there[index]) << c.kept[index];
        c.check(target);
        // After a successful move the folder is already gone, so Remove must also return true when
        // there is nothing to remove.
        EXPECT_TRUE(Staging::Remove(installFd, name));
        EXPECT_FALSE(PathExists(install + "/" + name));
    }
}

// A staging folder is removed with everything in it, but what its links point
// to stays, and so does anything in the install folder not named like one.
TEST_F(StagingTest, RemovalNeverFollowsLinks)
{
    MakeFile(outside + "/precious/file.txt", "precious");
    std::string name, failure;
    const int staging = Staging::Create(installFd, name, failure);
    ASSERT_NE(staging, -1) << failure;
    // Closed before the sweep, since a folder that is still locked through an open descriptor is
    // left alone, as the next test shows.
    close(staging);
    const std::string staged = install + "/" + name;
    MakeFile(staged + "/deep/er/file.txt", "x");
    // One link to a folder, below another folder, and one to a file at the top, so both kinds are
    // met while the tree is being removed.
    ASSERT_EQ(symlink(outside.c_str(), (staged + "/deep/out").c_str()), 0);
    ASSERT_EQ(symlink((outside + "/precious/file.txt").c_str(), (staged + "/file-link").c_str()), 0);
    // This one was not made by Create, and its nested folders have to go too.
    MakeFile(install + "/" + kStagingPrefix + "0badf00d/from/a/killed/run.txt", "x");
    MakeFile(install + "/Editor/Orvex", "editor");

    Staging::RemoveLeftovers(installFd);
    EXPECT_EQ(ListFolder(install), std::set<std::string>{"Editor"});
    EXPECT_EQ(ReadFile(outside + "/precious/file.txt"), "precious");
    EXPECT_EQ(ReadFile(install + "/Editor/Orvex"), "editor");
}

// The sweep removes only what a run of ours left: the prefix and exactly the
// eight lowercase hexadecimal digits it makes, a folder of the effective user
// that no run still holds. Everything else so named is somebody's own.
TEST_F(StagingTest, SweepRemovesOnlyItsOwn)
{
    // The locks last as long as these descriptors are open, so they are closed only after the
    // sweep and its checks.
    std::vector<int> held;
    auto folderWithFile = [](const std::string& path) { MakeFile(path + "/data.txt", "data"); };
    struct Case {
        const char* name;
        std::string suffix; // after the prefix
        std::function<void(const std::string& path)> make;
        bool removed;
        bool needsRoot;
    } cases[] = {
        {"a leftover of a killed run", "0badf00d", folderWithFile, true, false},
        {"an empty leftover", "12345678", [](const std::string& p) { ASSERT_EQ(g_mkdir(p.c_str(), 0700), 0); },
         true, false},
        {"the user's own folder", "mydata", folderWithFile, false, false},
        {"uppercase digits", "0BADF00D", folderWithFile, false, false},
        {"seven digits", "0badf00", folderWithFile, false, false},
        {"nine digits", "0badf00d0", folderWithFile, false, false},
        {"a file so named", "feedface", [](const std::string& p) { WriteFile(p, "file"); }, false, false},
        {"a link so named", "c0ffee00",
         [this](const std::string& p) { ASSERT_EQ(symlink(outside.c_str(), p.c_str()), 0); }, false, false},
        {"a run still unpacking", "cafebabe",
         [&](const std::string& p) {
             folderWithFile(p);
             const int fd = open(p.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
             // A flock belongs to the open file, not to the process, so the lock taken here also
             // stands against a descriptor the sweep opens in this same process. LOCK_NB makes a
             // lock that cannot be had fail at once instead of waiting.
             ASSERT_EQ(flock(fd, LOCK_EX | LOCK_NB), 0);
             held.push_back(fd);
         },
         false, false},
        {"another user's", "deadbeef",
         [&](const std::string& p) {
             folderWithFile(p);
             // Only the folder changes owner; the file inside remains ours, so it is the owner of
             // the folder itself that has to keep it from the sweep.
             ASSERT_EQ(lchown(p.c_str(), 65534, 65534), 0);
         },
         false, true},
    };
    MakeFile(outside + "/kept.txt", "kept");
    // Everything is planted first and swept in one call, so the entries to be kept stand beside
    // those to be removed.
    for (const Case& c : cases) {
        if (c.needsRoot && geteuid() != 0)
            continue;
        SCOPED_TRACE(c.name);
        c.make(install + "/" + kStagingPrefix + c.suffix);
    }
    Staging::RemoveLeftovers(installFd);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The same condition as in the planting loop. Without it a folder that was not made would
        // be taken for one wrongly removed.
        if (c.needsRoot && geteuid() != 0)
            continue;
        EXPECT_EQ(PathExists(install + "/" + kStagingPrefix + c.suffix), !c.removed);
    }
    // The link named like a staging folder leads here, so the file shows that the sweep did not go
    // through it.
    EXPECT_EQ(ReadFile(outside + "/kept.txt"), "kept");
    for (int fd : held)
        close(fd);
    // Comes last, so that the other cases have been checked before the test reports the one it had
    // to leave out.
    if (geteuid() != 0)
        GTEST_SKIP() << "another user's folder needs root to be made";
}

} // namespace
