// The install and download folders as the real executable reaches and holds
// them, against the sample release on loopback: links of another user on the
// way refused before anything is written, the user's own links followed, a
// folder swapped for a link after it was reached changing nothing, and the
// sweep of staging folders leaving alone what is not its own.
#include <gtest/gtest.h>

#include <glib.h>
#include <glib/gstdio.h>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "SampleRelease.h"
#include "TestServer.h"
#include "install/InstallLock.h"
#include "install/Receipt.h"
#include "install/Staging.h"
#include "support/BackgroundProgram.h"
#include "support/Folders.h"
#include "support/ServedRelease.h"
#include "support/TestSupport.h"

using namespace testing_support;

namespace {

const uid_t kOtherUser = 65534;

// What the default set's packages put into the install folder.
std::set<std::string> DefaultPackageFiles()
{
    return Union({kEditorFiles, kLinuxSupportFiles, kDocumentationFiles});
}

void Link(const std::string& target, const std::string& path, uid_t owner)
{
    ASSERT_EQ(symlink(target.c_str(), path.c_str()), 0) << path;
    ASSERT_EQ(lchown(path.c_str(), owner, owner), 0) << path;
}

std::string LastLine(const std::string& out)
{
    const std::vector<std::string> lines = SplitLines(out);
    return lines.empty() ? "" : lines.back();
}

class HeldFolders : public ServedReleaseTest {
protected:
    std::vector<std::string> Arguments(const std::string& install, const std::vector<std::string>& extra) const
    {
        std::vector<std::string> arguments = {"--unattended", "--accept-license", "--inifile", settings,
                                              "--install-location", install};
        arguments.insert(arguments.end(), extra.begin(), extra.end());
        return arguments;
    }
    ProgramResult Install(const std::string& install, const std::vector<std::string>& extra = {}) const
    {
        ProgramRun run;
        run.arguments = Arguments(install, extra);
        return RunOrvexSetup(run);
    }
};

// Each case links a folder on the way to the run's folders to target.
TEST_F(HeldFolders, LinksOnTheWayAreFollowedOnlyWhenOfRootOrTheRunningUser)
{
    const std::string refusedFormat = "Error: %s location '%s' leads through '%s', a symbolic link of another user, "
                                      "aborting";
    auto refusal = [&](const char* which, const std::string& location, const std::string& link) {
        g_autofree char* text = g_strdup_printf(refusedFormat.c_str(), which, location.c_str(), link.c_str());
        return std::string(text);
    };
    struct Case {
        const char* name;
        std::string link;     // below the case's folder
        uid_t owner;
        std::string install;  // below the case's folder
        std::string download; // below the case's folder; empty: the temporary choice
        bool refused;
        const char* which;    // the refused location
        bool needsRoot;
    } cases[] = {
        {"another user's link as the install folder", "Orvex", kOtherUser, "Orvex", "", true, "Install", true},
        {"another user's link as a parent", "apps", kOtherUser, "apps/Orvex", "", true, "Install", true},
        {"another user's link to the download folder", "packages", kOtherUser, "Orvex", "packages", true,
         "Download", true},
        {"an own link as the install folder", "Orvex", geteuid(), "Orvex", "", false, nullptr, false},
        {"an own link as a parent", "apps", geteuid(), "apps/Orvex", "", false, nullptr, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.needsRoot && geteuid() != 0)
            continue;
        const std::string folder = MakeTempFolder("case");
        const std::string target = MakeTempFolder("target");
        Link(target, folder + "/" + c.link, c.owner);
        const std::string install = folder + "/" + c.install;
        std::vector<std::string> extra;
        if (!c.download.empty())
            extra = {"--download-location", folder + "/" + c.download};
        const size_t requestsBefore = server.TotalRequests();
        const ProgramResult result = Install(install, extra);
        if (c.refused) {
            EXPECT_EQ(result.exitStatus, 1) << result.out;
            const std::string location = folder + "/" + (c.download.empty() ? c.install : c.download);
            EXPECT_EQ(LastLine(result.out), refusal(c.which, location, folder + "/" + c.link)) << result.out;
            EXPECT_TRUE(ListFolder(target).empty()) << "something was written through the link";
            EXPECT_EQ(server.TotalRequests() - requestsBefore, 1u) << "only the component list is fetched";
        } else {
            EXPECT_EQ(result.exitStatus, 0) << result.out;
            const std::string installed = target + install.substr(folder.size() + c.link.size() + 1);
            EXPECT_EQ(FilesBelow(installed),
                      Union({DefaultPackageFiles(), {Receipt::kFileName, InstallLock::kFileName}}));
        }
    }
    if (geteuid() != 0)
        GTEST_SKIP() << "links of another user need root to be made";
}

// Once reached, the install folder is the descriptor the run holds: renamed
// away and replaced by a link while the run waits for the lock or while a
// package arrives, it still receives the packages and the receipt, and the
// link's target receives nothing at all.
TEST_F(HeldFolders, FolderSwappedForALinkAfterItWasReachedChangesNothing)
{
    struct Case {
        const char* name;
        bool holdTheLock;
        bool slowEditor; // the editor's package arrives at 1 kB/s
        const char* swapAfter;
    } cases[] = {
        {"while the run waits for the lock", true, false, "Waiting for another installation into '"},
        {"while a package arrives", false, true, "Downloading Orvex Editor\n"},
    };
    const std::string editorPath = "/" + PackageOf(*release, "Orvex");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string folder = MakeTempFolder("swapped");
        const std::string install = folder + "/Orvex";
        const std::string moved = folder + "/moved";
        const std::string elsewhere = MakeTempFolder("elsewhere");
        ASSERT_EQ(g_mkdir(install.c_str(), 0755), 0);
        int lock = -1;
        if (c.holdTheLock) {
            lock = open((install + "/" + InstallLock::kFileName).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
            ASSERT_EQ(flock(lock, LOCK_EX), 0);
        }
        ScriptedReply slow;
        slow.bodyFile = release->folder + editorPath;
        slow.bytesPerSecond = 1024;
        if (c.slowEditor)
            server.Add(editorPath, slow);
        std::vector<std::string> argv = {ORVEX_SETUP_EXECUTABLE};
        const std::vector<std::string> arguments = Arguments(install, {});
        argv.insert(argv.end(), arguments.begin(), arguments.end());
        BackgroundProgram run(argv, {{"ORVEXSETUP_LOCK_WAIT_SECONDS", "30"}});
        ASSERT_TRUE(run.WaitForOutput(c.swapAfter, 20000)) << run.Output();
        ASSERT_EQ(rename(install.c_str(), moved.c_str()), 0);
        ASSERT_EQ(symlink(elsewhere.c_str(), install.c_str()), 0);
        if (lock != -1)
            close(lock);
        const ProgramResult result = run.Finish(60);
        slow.bytesPerSecond = 0;
        server.Add(editorPath, slow);

        EXPECT_EQ(result.exitStatus, 0) << result.out;
        const std::set<std::string> landed = FilesBelow(elsewhere);
        EXPECT_TRUE(landed.empty()) << "landed in the link's target: " << *landed.begin();
        const std::set<std::string> kept = FilesBelow(moved);
        for (const std::string& file : DefaultPackageFiles()) {
            EXPECT_EQ(kept.count(file), 1u) << file;
        }
        EXPECT_EQ(kept.count(Receipt::kFileName), 1u);
    }
}

// A run sweeps away the staging folder a killed run left, and nothing else
// named like one: the user's own folder and one of another user stay.
TEST_F(HeldFolders, SweepLeavesWhatIsNotItsOwn)
{
    const std::string install = MakeTempFolder("sweep") + "/Orvex";
    const std::string prefix = install + "/" + kStagingPrefix;
    for (const char* suffix : {"mydata", "0badf00d", "deadbeef"}) {
        ASSERT_EQ(g_mkdir_with_parents((prefix + suffix).c_str(), 0700), 0);
        WriteFile(prefix + suffix + "/data.txt", "data");
    }
    const bool asRoot = geteuid() == 0;
    if (asRoot) {
        ASSERT_EQ(lchown((prefix + "deadbeef").c_str(), kOtherUser, kOtherUser), 0);
    }

    const ProgramResult result = Install(install);
    EXPECT_EQ(result.exitStatus, 0) << result.out;
    EXPECT_EQ(ReadFile(prefix + "mydata/data.txt"), "data");
    EXPECT_FALSE(PathExists(prefix + "0badf00d"));
    EXPECT_EQ(PathExists(prefix + "deadbeef"), asRoot) << "another user's folder stays; one of ours goes";
    if (!asRoot)
        GTEST_SKIP() << "a folder of another user needs root to be made";
}

} // namespace
