// The install lock in this process: taken in the held folder, only on a
// regular file, and never through a link or by blocking on what was planted
// in the lock file's place.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <string>

#include "install/InstallLock.h"
#include "support/StdoutCapture.h"
#include "support/TestSupport.h"

using namespace testing_support;

namespace {

TEST(InstallLock, TakenOnlyOnARegularFileInTheHeldFolder)
{
    UseConsoleMode();
    const std::string elsewhere = MakeTempFolder("elsewhere");
    WriteFile(elsewhere + "/secret", "secret");
    struct Case {
        const char* name;
        std::function<void(const std::string& lock)> plant; // what is at the lock file's name before
        bool taken;
        std::string reason;
    } cases[] = {
        {"no lock file yet", [](const std::string&) {}, true, ""},
        {"a lock file of an earlier run", [](const std::string& lock) { WriteFile(lock, ""); }, true, ""},
        {"a FIFO", [](const std::string& lock) { ASSERT_EQ(mkfifo(lock.c_str(), 0644), 0); }, false,
         "it is not a regular file"},
        {"a link to a file elsewhere",
         [&](const std::string& lock) { ASSERT_EQ(symlink((elsewhere + "/secret").c_str(), lock.c_str()), 0); },
         false, "Too many levels of symbolic links"},
        {"a folder", [](const std::string& lock) { ASSERT_EQ(mkdir(lock.c_str(), 0755), 0); }, false,
         "Is a directory"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string folder = MakeTempFolder("locked");
        const std::string lock = folder + "/" + InstallLock::kFileName;
        c.plant(lock);
        const int held = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        ASSERT_NE(held, -1);
        // The path names the folder in messages only: the lock goes where the descriptor is.
        const std::string named = folder + "-as-typed";
        StdoutCapture capture;
        const bool taken = InstallLock::Take(held, named.c_str());
        const std::string out = capture.Finish();
        close(held);
        InstallLock::Reset();
        EXPECT_EQ(taken, c.taken);
        if (c.taken) {
            EXPECT_EQ(out, "");
            struct stat status;
            ASSERT_EQ(lstat(lock.c_str(), &status), 0);
            EXPECT_TRUE(S_ISREG(status.st_mode));
        } else {
            EXPECT_EQ(out, "Unable to lock '" + named + "/" + InstallLock::kFileName + "': " + c.reason + "\n");
        }
    }
    EXPECT_EQ(ReadFile(elsewhere + "/secret"), "secret");
}

} // namespace
