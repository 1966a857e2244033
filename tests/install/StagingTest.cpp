// Staging folders inside the install folder: made fresh, moved into place over
// an earlier installation, removed without following links.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <glib/gstdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <set>
#include <string>

#include "install/Staging.h"
#include "support/Folders.h"
#include "support/TestSupport.h"

using namespace testing_support;

namespace {

void MakeFile(const std::string& path, const std::string& contents)
{
    g_autofree char* parent = g_path_get_dirname(path.c_str());
    ASSERT_EQ(g_mkdir_with_parents(parent, 0755), 0);
    WriteFile(path, contents);
}

bool IsLink(const std::string& path)
{
    struct stat status;
    return lstat(path.c_str(), &status) == 0 && S_ISLNK(status.st_mode);
}

class StagingTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        install = MakeTempFolder("install");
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
    EXPECT_EQ(first.rfind(kStagingPrefix, 0), 0u);
    struct stat status;
    ASSERT_EQ(stat((install + "/" + first).c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 0777, 0700u);
    close(a);
    close(b);
}

// What a package staged replaces what an earlier package or installation put
// there, as unpacking it in place would have.
TEST_F(StagingTest, StagedEntriesMoveIntoPlace)
{
    struct Case {
        const char* name;
        std::function<void(const std::string& installed)> before;
        std::function<void(const std::string& staged)> staged;
        const char* failure; // null: everything moves
        std::function<void(const std::string& installed)> check;
    } cases[] = {
        {"new files and folders", [](const std::string&) {},
         [](const std::string& s) {
             MakeFile(s + "/a/b.txt", "b");
             MakeFile(s + "/c.txt", "c");
         },
         nullptr,
         [](const std::string& i) {
             EXPECT_EQ(FilesBelow(i), (std::set<std::string>{"a/b.txt", "c.txt"}));
         }},
        {"a later file wins and the folder keeps the rest",
         [](const std::string& i) {
             MakeFile(i + "/a/b.txt", "old");
             MakeFile(i + "/a/keep.txt", "keep");
         },
         [](const std::string& s) { MakeFile(s + "/a/b.txt", "new"); }, nullptr,
         [](const std::string& i) {
             EXPECT_EQ(ReadFile(i + "/a/b.txt"), "new");
             EXPECT_EQ(ReadFile(i + "/a/keep.txt"), "keep");
         }},
        {"a folder where a file was", [](const std::string& i) { MakeFile(i + "/a", "file"); },
         [](const std::string& s) { MakeFile(s + "/a/b.txt", "b"); }, nullptr,
         [](const std::string& i) { EXPECT_EQ(ReadFile(i + "/a/b.txt"), "b"); }},
        {"a link where a folder goes is replaced, not followed",
         [this](const std::string& i) { ASSERT_EQ(symlink(outside.c_str(), (i + "/a").c_str()), 0); },
         [](const std::string& s) { MakeFile(s + "/a/b.txt", "b"); }, nullptr,
         [this](const std::string& i) {
             EXPECT_FALSE(IsLink(i + "/a"));
             EXPECT_EQ(ReadFile(i + "/a/b.txt"), "b");
             EXPECT_TRUE(ListFolder(outside).empty());
         }},
        {"a link replaces a file", [](const std::string& i) { MakeFile(i + "/x", "file"); },
         [](const std::string& s) { ASSERT_EQ(symlink("y", (s + "/x").c_str()), 0); }, nullptr,
         [](const std::string& i) { EXPECT_TRUE(IsLink(i + "/x")); }},
        {"a file where a folder is", [](const std::string& i) { MakeFile(i + "/a/inner.txt", "inner"); },
         [](const std::string& s) { MakeFile(s + "/a", "file"); }, "Error moving a into place: a folder is in the way",
         [](const std::string& i) { EXPECT_EQ(ReadFile(i + "/a/inner.txt"), "inner"); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string target = install + "/" + c.name;
        ASSERT_EQ(g_mkdir_with_parents(target.c_str(), 0755), 0);
        c.before(target);
        std::string name, failure;
        const int staging = Staging::Create(installFd, name, failure);
        ASSERT_NE(staging, -1) << failure;
        close(staging);
        c.staged(install + "/" + name);
        const int targetFd = open(target.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        const bool moved = Staging::MoveIntoPlace(installFd, name, targetFd, failure);
        close(targetFd);
        EXPECT_EQ(moved, c.failure == nullptr) << failure;
        EXPECT_EQ(failure, c.failure ? c.failure : "");
        EXPECT_EQ(PathExists(install + "/" + name), c.failure != nullptr);
        c.check(target);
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
    close(staging);
    const std::string staged = install + "/" + name;
    MakeFile(staged + "/deep/er/file.txt", "x");
    ASSERT_EQ(symlink(outside.c_str(), (staged + "/deep/out").c_str()), 0);
    ASSERT_EQ(symlink((outside + "/precious/file.txt").c_str(), (staged + "/file-link").c_str()), 0);
    MakeFile(install + "/" + kStagingPrefix + "left/from/a/killed/run.txt", "x");
    MakeFile(install + "/Editor/Orvex", "editor");
    MakeFile(install + "/" + kStagingPrefix + "file", "a file, not a staging folder");

    Staging::RemoveLeftovers(installFd);
    EXPECT_EQ(ListFolder(install), (std::set<std::string>{"Editor", std::string(kStagingPrefix) + "file"}));
    EXPECT_EQ(ReadFile(outside + "/precious/file.txt"), "precious");
    EXPECT_EQ(ReadFile(install + "/Editor/Orvex"), "editor");
}

} // namespace
