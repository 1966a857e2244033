// The download queue in-process against the loopback server: reuse and
// replacement in the download folder, the private temporary folder, and the
// end of a console run at a failed download.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include "TestServer.h"
#include "app/Options.h"
#include "app/Lifecycle.h"
#include "app/MainLoop.h"
#include "app/RunOutput.h"
#include "catalogue/ComponentManager.h"
#include "download/ComponentDownloader.h"
#include "download/DownloadManager.h"
#include "install/Locations.h"
#include "support/EventPump.h"
#include "support/ServedRelease.h"
#include "support/StdoutCapture.h"
#include "support/TestSupport.h"
#include "support/QueueFixtures.h"

using namespace testing_support;

using namespace testing_support;

namespace {

class ConsoleQueueTest : public QueueTest {
protected:
    void SetUp() override
    {
        UseConsoleMode();
        QueueTest::SetUp();
    }
};

TEST_F(ConsoleQueueTest, DownloadFolderReusesVerifiedPackagesAndReplacesOthers)
{
    const std::string body = "package body of a release\n";
    struct Case {
        const char* name;
        bool fileExists;
        std::string existing;
        bool withDigest;
        size_t requests;
        const char* secondStatus; // printed between "Verifying" and "Finished"
    } cases[] = {
        {"verifiedFileIsReused", true, body, true, 0, "Using existing"},
        {"fileWithoutDigestIsReused", true, "any bytes at all", false, 0, "Using existing"},
        {"mismatchingFileIsReplaced", true, "stale package", true, 1, "Downloading T"},
        {"missingFileIsFetched", false, "", true, 1, "Downloading T"},
    };
    server.Add("/p/pkg.tar.xz", Reply(body));
    size_t requestsBefore = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string folder = MakeTempFolder(c.name);
        const std::string path = folder + "/pkg.tar.xz";
        if (c.fileExists)
            WriteFile(path, c.existing);
        UseDownloadFolder(folder);
        const std::string url = server.Url("/p/pkg.tar.xz");
        const std::string md5 = Md5Of(body);
        ComponentManager::Component* component = AddComponent("T", url, c.withDigest ? md5.c_str() : nullptr, 27);

        StdoutCapture output;
        RunPass();
        SettleTransfers();
        const std::string out = output.Finish();

        EXPECT_EQ(server.RequestCount("/p/pkg.tar.xz") - requestsBefore, c.requests);
        requestsBefore = server.RequestCount("/p/pkg.tar.xz");
        EXPECT_TRUE(component->downloaded);
        EXPECT_STREQ(component->path, path.c_str());
        std::string expected = "Verifying T\n";
        if (c.requests == 0)
            expected += "Using existing '" + path + "'\n";
        else
            expected += std::string(c.secondStatus) + "\n";
        expected += "Finished downloading '" + url + "' to '" + path + "'\n";
        EXPECT_EQ(out, expected);
        EXPECT_EQ(ReadFile(path), c.fileExists && c.requests == 0 ? c.existing : body);

        // A chosen download folder keeps its packages for later runs.
        ComponentDownloader::Cleanup();
        EXPECT_TRUE(PathExists(path));
        ComponentManager::Cleanup();
    }
}

TEST_F(ConsoleQueueTest, TemporaryChoiceUsesAPrivateFolderThatCleanupRemoves)
{
    const std::string served = MakeTempFolder("served");
    WriteFile(served + "/a.pkg", "first package");
    WriteFile(served + "/b.tar.xz", "second package");
    server.ServeDirectory(served);
    ComponentManager::Component* a = AddComponent("A", server.Url("/a.pkg"), Md5Of("first package").c_str(), 13);
    ComponentManager::Component* b = AddComponent("B", server.Url("/b.tar.xz"), nullptr, 14);

    StdoutCapture output;
    RunPass();
    const std::string folder = ComponentDownloader::temporaryFolder
                                   ? ComponentDownloader::temporaryFolder
                                   : "";
    ASSERT_FALSE(folder.empty());
    char* parent = g_path_get_dirname(folder.c_str());
    EXPECT_STREQ(parent, g_get_tmp_dir());
    g_free(parent);
    struct stat info;
    ASSERT_EQ(stat(folder.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0700u);
    EXPECT_STREQ(a->path, (folder + "/a.pkg").c_str());
    EXPECT_STREQ(b->path, (folder + "/b.tar.xz").c_str());
    EXPECT_EQ(ReadFile(a->path), "first package");
    EXPECT_TRUE(a->downloaded && b->downloaded);

    // A second pass of the same run fetches everything again into the same folder.
    RunPass();
    EXPECT_STREQ(ComponentDownloader::temporaryFolder, folder.c_str());
    EXPECT_EQ(server.RequestCount("/a.pkg"), 2u);
    EXPECT_EQ(server.RequestCount("/b.tar.xz"), 2u);
    const std::string out = output.Finish();
    EXPECT_EQ(CountOf(out, "Downloading A\n"), 2u);
    EXPECT_EQ(CountOf(out, "Verifying"), 0u);

    ComponentDownloader::Cleanup();
    EXPECT_FALSE(PathExists(folder));
    EXPECT_EQ(ComponentDownloader::temporaryFolder, nullptr);
}

// No thread is started in the child: the component fails before any transfer.
TEST_F(ConsoleQueueTest, UnattendedFailureEndsTheRunWithoutLeavingItsPackageFolder)
{
    AddComponent("Nameless", server.Url("/"), nullptr, 1);
    const std::string outPath = MakeTempFolder("child") + "/out";
    fflush(stdout);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // The child must leave the private test folders to its parent.
        setenv("ORVEX_KEEP_TEST_FILES", "1", 1);
        if (!freopen(outPath.c_str(), "w", stdout))
            _exit(3);
        ComponentDownloader::DownloadAllComponents();
        _exit(0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 1);
    const std::string out = ReadFile(outPath);
    EXPECT_NE(out.find("Error downloading '" + server.Url("/") + "' to '"), std::string::npos) << out;
    GDir* temporary = g_dir_open(g_get_tmp_dir(), 0, nullptr);
    ASSERT_NE(temporary, nullptr);
    while (const char* name = g_dir_read_name(temporary))
        EXPECT_FALSE(g_str_has_prefix(name, "orvex-packages-")) << name << " left behind";
    g_dir_close(temporary);
}

} // namespace
