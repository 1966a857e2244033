// The walk to a folder from "/": missing folders made, links of root and of
// the running user followed, links of anyone else refused before anything is
// made, and the descriptor is the folder the path led to.
#include <gtest/gtest.h>

#include <glib/gstdio.h>

#include <fcntl.h>
#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <ostream>
#include <string>

#include "install/FolderWalk.h"
#include "support/Folders.h"
#include "support/TestSupport.h"

using namespace testing_support;

namespace {

// Any account that is neither root nor the one running the tests will do. One less stands for a
// third user.
const uid_t kOtherUser = 65534;

} // namespace

// GoogleTest finds this overload through the namespace of its argument, so it stands outside the
// unnamed namespace. Failed comparisons then show a name instead of a bare value.
void PrintTo(WalkEnd end, std::ostream* out)
{
    // Indexed by the enumerator's value: the names must keep the order in which WalkEnd declares
    // its members, and a new member needs a name here.
    static const char* const names[] = {"Reached", "NotAFolder", "ForeignLink", "Failed"};
    *out << names[static_cast<int>(end)];
}

namespace {

bool SameFolder(int fd, const std::string& path)
{
    // Device and inode together identify a folder, whatever path led to it. stat follows links, so
    // path may itself be a link; a descriptor of -1 never matches.
    struct stat held, named;
    return fd != -1 && fstat(fd, &held) == 0 && stat(path.c_str(), &named) == 0 && held.st_dev == named.st_dev &&
           held.st_ino == named.st_ino;
}

void Link(const std::string& target, const std::string& path, uid_t owner = geteuid())
{
    ASSERT_EQ(symlink(target.c_str(), path.c_str()), 0) << path;
    // lchown changes the owner of the link and leaves its target alone. Giving a link to another
    // user takes root, while the default owner needs no privilege.
    ASSERT_EQ(lchown(path.c_str(), owner, owner), 0) << path;
}

class FolderWalkTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        root = MakeTempFolder("walk");
        real = root + "/real";
        ASSERT_EQ(g_mkdir(real.c_str(), 0755), 0);
        ASSERT_EQ(g_mkdir((root + "/dir").c_str(), 0755), 0);
        WriteFile(root + "/file", "in the way");
    }

    std::string root;
    std::string real;
};

TEST_F(FolderWalkTest, ReachesMakesFollowsAndRefuses)
{
    struct Case {
        const char* name;
        std::function<void()> arrange;
        std::string path;
        bool make;
        WalkEnd end;
        std::string at;      // where the walk ended, links resolved
        std::string reached; // the folder the descriptor must be; empty: none
        // The errno of the step that stopped the walk. It stays 0 for a foreign link, which is a
        // refusal and not a failed call.
        int error;
        bool made;
        bool needsRoot;
    } cases[] = {
        {"an existing folder", [] {}, real, false, WalkEnd::Reached, real, real, 0, false, false},
        {"missing parents are made", [] {}, root + "/new/a/b", true, WalkEnd::Reached, root + "/new/a/b",
         root + "/new/a/b", 0, true, false},
        {"missing without making", [] {}, root + "/none/a", false, WalkEnd::Failed, root + "/none", "", ENOENT,
         false, false},
        {"a link of the running user as the last element", [&] { Link(real, root + "/own"); }, root + "/own", false,
         WalkEnd::Reached, real, real, 0, false, false},
        {"a relative link as a parent, the rest made below its target", [&] { Link("real", root + "/rel"); },
         root + "/rel/sub", true, WalkEnd::Reached, real + "/sub", real + "/sub", 0, true, false},
        {"a link up and over, then a link of root", [&] {
             // The ".." applies to the folder the link led to: dir/up is real, its parent is root,
             // and from there dir/root-link leads to real again. Striking out "up/.." as text
             // would look for dir/dir/root-link, which does not exist.
             Link("../real", root + "/dir/up");
             Link(real, root + "/dir/root-link", 0);
         },
         root + "/dir/up/../dir/root-link", false, WalkEnd::Reached, real, real, 0, false, true},
        {"a link ending in dot", [&] { Link(".", root + "/dir/here"); }, root + "/dir/here", false, WalkEnd::Reached,
         root + "/dir", root + "/dir", 0, false, false},
        {"a link of another user as the last element", [&] { Link(real, root + "/foreign", kOtherUser); },
         root + "/foreign", true, WalkEnd::ForeignLink, root + "/foreign", "", 0, false, true},
        {"a link of another user as a parent", [&] { Link(real, root + "/foreign-parent", kOtherUser); },
         root + "/foreign-parent/x/y", true, WalkEnd::ForeignLink, root + "/foreign-parent", "", 0, false, true},
        {"a foreign link met through an own one", [&] {
             // outer belongs to the running user and may be followed, but its target inner is
             // foreign. The walk must end at inner, so ownership has to be checked for each link
             // on the way and not just for the one in the path.
             Link(root + "/dir/inner", root + "/outer");
             Link(real, root + "/dir/inner", kOtherUser);
         },
         root + "/outer/x", true, WalkEnd::ForeignLink, root + "/dir/inner", "", 0, false, true},
        {"a file as the last element", [] {}, root + "/file", true, WalkEnd::NotAFolder, root + "/file", "", ENOTDIR,
         false, false},
        {"a file as a parent", [] {}, root + "/file/x/y", true, WalkEnd::Failed, root + "/file/x", "", ENOTDIR, false,
         false},
        {"a FIFO as the last element, never waited on", [&] { ASSERT_EQ(mkfifo((root + "/fifo").c_str(), 0644), 0); },
         root + "/fifo", true, WalkEnd::NotAFolder, root + "/fifo", "", ENOTDIR, false, false},
        {"links in a loop", [&] {
             // Each link names the other, relative to the folder they share, so following them has
             // no end. The walk gives up with ELOOP and names loop-a, the link the path itself
             // went through.
             Link("loop-b", root + "/loop-a");
             Link("loop-a", root + "/loop-b");
         },
         root + "/loop-a/x", true, WalkEnd::Failed, root + "/loop-a", "", ELOOP, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.needsRoot && geteuid() != 0)
            continue;
        c.arrange();
        const WalkedFolder walked = FolderWalk::Reach(c.path.c_str(), c.make);
        EXPECT_EQ(walked.end, c.end);
        EXPECT_EQ(walked.at, c.at);
        EXPECT_EQ(walked.error, c.error);
        EXPECT_EQ(walked.made, c.made);
        if (c.reached.empty()) {
            EXPECT_EQ(walked.fd, -1);
        } else {
            EXPECT_TRUE(SameFolder(walked.fd, c.reached));
            // The descriptor must not leak into programs started later, and it must allow reading:
            // one opened with O_PATH could not list the folder.
            EXPECT_EQ(fcntl(walked.fd, F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
            EXPECT_EQ(fcntl(walked.fd, F_GETFL) & O_PATH, 0) << "open only for looking";
        }
        if (walked.fd != -1)
            close(walked.fd);
    }
    // A refused walk makes nothing, wherever the link led.
    EXPECT_EQ(ListFolder(real).count("x"), 0u);
    EXPECT_FALSE(PathExists(root + "/file/x"));
    if (geteuid() != 0)
        GTEST_SKIP() << "links of root and of another user need root to be made";
}

// What a run of another account meets: links of root and its own are
// followed, a third user's is not. Walked in a child that has become that
// account, as `setpriv --reuid` would run the program.
TEST_F(FolderWalkTest, AnotherAccountFollowsRootsAndItsOwnLinksOnly)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "becoming another account needs root";
    // The account must be able to search its way down to the links.
    for (const std::string& folder : {PrivateRoot(), PrivateRoot() + "/tmp", root})
        ASSERT_EQ(chmod(folder.c_str(), 0755), 0);
    Link(real, root + "/of-root", 0);
    Link(real, root + "/of-the-account", kOtherUser);
    Link(real, root + "/of-a-third-user", kOtherUser - 1);
    struct Case {
        const char* link;
        WalkEnd end;
    } cases[] = {
        {"of-root", WalkEnd::Reached},
        {"of-the-account", WalkEnd::Reached},
        {"of-a-third-user", WalkEnd::ForeignLink},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.link);
        const std::string path = root + "/" + c.link;
        const pid_t child = fork();
        if (child == 0) {
            // Groups go first and the user last, because the right to change groups is lost with
            // user 0. Real, effective and saved ids are all set. Status 100 lies outside the
            // values of WalkEnd, so a failed change cannot pass for a result.
            if (setgroups(0, nullptr) != 0 || setresgid(kOtherUser, kOtherUser, kOtherUser) != 0 ||
                setresuid(kOtherUser, kOtherUser, kOtherUser) != 0)
                _exit(100);
            // The exit status carries the result to the parent. _exit leaves out the exit handlers
            // and destructors of the test process copied by fork.
            _exit(static_cast<int>(FolderWalk::Reach(path.c_str(), false).end));
        }
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), static_cast<int>(c.end));
    }
    for (const std::string& folder : {PrivateRoot(), PrivateRoot() + "/tmp", root})
        chmod(folder.c_str(), 0700);
}

} // namespace
