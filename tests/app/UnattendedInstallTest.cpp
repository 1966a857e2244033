// Whole unattended installations by the real executable: a sample release
// served on loopback, a settings file naming its component list, and the tree
// that ends up in the install folder.
#include <gtest/gtest.h>

#include <glib.h>
#include <glib/gstdio.h>
#include <sys/stat.h>

#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "SampleRelease.h"
#include "TestServer.h"
#include "install/InstallLock.h"
#include "install/Receipt.h"
#include "support/Folders.h"
#include "support/ServedRelease.h"
#include "support/TestSupport.h"

using namespace testing_support;

namespace {

// What every installation leaves in its folder beside the components' files.
const std::set<std::string> kRunFiles = {Receipt::kFileName, InstallLock::kFileName};

// Package folders of the temporary choice left in this process's temporary directory.
std::vector<std::string> LeftoverPackageFolders()
{
    std::vector<std::string> left;
    // Looks at names only, so a leftover counts even if it is empty.
    for (const std::string& name : ListFolder(g_get_tmp_dir())) {
        if (g_str_has_prefix(name.c_str(), "orvex-packages-"))
            left.push_back(name);
    }
    return left;
}

class UnattendedInstall : public ServedReleaseTest {
protected:
    std::string PackageOf(const std::string& group) const { return testing_support::PackageOf(*release, group); }
    ProgramResult Install(const std::string& installFolder, std::vector<std::string> extra)
    {
        ProgramRun run;
        run.arguments = {"--unattended", "--inifile", settings, "--install-location", installFolder};
        run.arguments.insert(run.arguments.end(), extra.begin(), extra.end());
        run.input = "y\n";
        return RunOrvexSetup(run);
    }

};


TEST_F(UnattendedInstall, InstallsTheChosenComponents)
{
    struct Case {
        const char* name;
        std::vector<std::string> arguments;
        std::set<std::string> files;
        size_t packages;
        bool verbose;
    } cases[] = {
        {"defaultSet", {}, Union({kEditorFiles, kLinuxSupportFiles, kDocumentationFiles, kRunFiles}), 3, false},
        {"all", {"--components=All"},
         Union({kEditorFiles, kLinuxSupportFiles, kSamplesFiles, kDocumentationFiles, kRunFiles}), 4, false},
        {"namedComponents", {"--components=Orvex,Samples"}, Union({kEditorFiles, kSamplesFiles, kRunFiles}), 2, false},
        {"verbose", {"--verbose", "--components=Orvex"}, Union({kEditorFiles, kRunFiles}), 1, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string target = MakeTempFolder(c.name) + "/Orvex";
        const size_t requestsBefore = PackageRequests();
        ProgramResult result = Install(target, c.arguments);

        EXPECT_EQ(result.exitStatus, 0) << result.out;
        EXPECT_EQ(FilesBelow(target), c.files);
        struct stat info;
        ASSERT_EQ(stat((target + "/Editor/Orvex").c_str(), &info), 0);
        EXPECT_TRUE(info.st_mode & S_IXUSR);
        EXPECT_EQ(ReadFile(target + "/Editor/Data/Resources/startup.txt"), "Welcome to Orvex\n");
        // The receipt keeps the SHA-256 that the package was checked against.
        g_autoptr(GKeyFile) receipt = g_key_file_new();
        ASSERT_TRUE(g_key_file_load_from_file(receipt, (target + "/" + Receipt::kFileName).c_str(), G_KEY_FILE_NONE,
                                              nullptr));
        g_autofree char* sha256 = g_key_file_get_string(receipt, "Component Orvex", "sha256", nullptr);
        EXPECT_STREQ(sha256, Sha256OfFile(release->folder + "/" + PackageOf("Orvex")).c_str());
        EXPECT_NE(result.out.find("Installation succeeded! Run 'cd " + target + "/Editor; ./Orvex'\n"),
                  std::string::npos)
            << result.out;
        // Every package of the temporary choice is fetched, and none is left behind.
        EXPECT_EQ(PackageRequests() - requestsBefore, c.packages);
        EXPECT_EQ(CountOf(result.out, "Finished downloading '"), c.packages);
        EXPECT_TRUE(LeftoverPackageFolders().empty());
        EXPECT_EQ(result.out.find("Extracting ") != std::string::npos, c.verbose) << result.out;
        if (c.verbose) {
            EXPECT_NE(result.out.find("Editor/Data/Resources/version.txt"), std::string::npos);
        }
    }
}

// Messages name the folders as the user typed them, the command to paste
// quoting what a shell would split; only the work uses the expanded paths.
TEST_F(UnattendedInstall, MessagesShowTheLocationsAsTyped)
{
    ASSERT_EQ(g_mkdir_with_parents((HomeFolder() + "/TypedDownloads").c_str(), 0755), 0);
    struct Case {
        const char* name;
        std::string installLocation;
        std::vector<std::string> extra;
        const char* downloadsShown;
        std::string editorFolderShown; // in the command to paste
    } cases[] = {
        {"temporaryDownloads", "~/TypedTemporary", {}, "<temporary location>", "~/TypedTemporary/Editor"},
        {"typedDownloadFolder", "~/TypedKept", {"--download-location", "~/TypedDownloads"}, "~/TypedDownloads",
         "~/TypedKept/Editor"},
        {"homeFolderWithASpace", "~/Typed Space", {}, "<temporary location>", "~/\"Typed Space/Editor\""},
        {"absoluteFolderWithASpace", HomeFolder() + "/Absolute Space", {}, "<temporary location>",
         "\"" + HomeFolder() + "/Absolute Space/Editor\""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ProgramResult result = Install(c.installLocation, c.extra);
        EXPECT_EQ(result.exitStatus, 0) << result.out;
        const std::string typed = c.installLocation;
        EXPECT_NE(result.out.find("\nBeginning unattended installation to '" + typed + "', downloading packages to '" +
                                  c.downloadsShown + "'\n"),
                  std::string::npos)
            << result.out;
        EXPECT_NE(result.out.find("Installation succeeded! Run 'cd " + c.editorFolderShown +
                                  "; ./Orvex'\n"),
                  std::string::npos)
            << result.out;
        EXPECT_EQ(FilesBelow(typed[0] == '~' ? HomeFolder() + typed.substr(1) : typed),
                  Union({kEditorFiles, kLinuxSupportFiles, kDocumentationFiles, kRunFiles}));
    }
    EXPECT_TRUE(PathExists(HomeFolder() + "/TypedDownloads/" + PackageOf("Orvex")));
}

TEST_F(UnattendedInstall, DownloadFolderIsReusedOnTheNextRun)
{
    const std::string downloads = MakeTempFolder("downloads");
    const std::string first = MakeTempFolder("first") + "/Orvex";
    ProgramResult firstRun = Install(first, {"--download-location", downloads});
    ASSERT_EQ(firstRun.exitStatus, 0) << firstRun.out;
    const size_t requestsAfterFirst = PackageRequests();
    EXPECT_EQ(requestsAfterFirst, 3u);

    const std::string second = MakeTempFolder("second") + "/Orvex";
    ProgramResult secondRun = Install(second, {"--download-location", downloads});
    EXPECT_EQ(secondRun.exitStatus, 0) << secondRun.out;
    EXPECT_EQ(PackageRequests(), requestsAfterFirst);
    const std::string editorPackage = downloads + "/" + PackageOf("Orvex");
    // Packages are checked side by side: each says it is verified before it is used.
    const size_t verifying = secondRun.out.find("Verifying Orvex Editor\n");
    const size_t used = secondRun.out.find("Using existing '" + editorPackage + "'\n");
    ASSERT_NE(verifying, std::string::npos) << secondRun.out;
    ASSERT_NE(used, std::string::npos) << secondRun.out;
    EXPECT_LT(verifying, used) << secondRun.out;
    EXPECT_EQ(CountOf(secondRun.out, "Using existing '"), 3u);
    EXPECT_EQ(FilesBelow(second), Union({kEditorFiles, kLinuxSupportFiles, kDocumentationFiles, kRunFiles}));
    // The download folder keeps its packages for later runs.
    EXPECT_TRUE(PathExists(editorPackage));
}

// A component list whose digest for the editor package is wrong: its MD5, or
// its SHA-256 while the MD5 still matches (as a package made to collide would).
TEST_F(UnattendedInstall, DigestMismatchEndsTheRunWithStatusOne)
{
    struct Case {
        const char* key;
        size_t digits;
    };
    for (const Case& c : {Case{"md5=", 32}, Case{"sha256=", 64}}) {
        SCOPED_TRACE(c.key);
        const std::string listName = "mismatch.ini";
        std::string list = ReadFile(release->componentListPath);
        const size_t at = list.find(std::string("\n") + c.key);
        ASSERT_NE(at, std::string::npos);
        const std::string wrong(c.digits, '0');
        list.replace(at + 1 + strlen(c.key), c.digits, wrong);
        WriteFile(release->folder + "/" + listName, list);
        WriteFile(settings, "[settings]\nsample=" + server.Url("/" + listName) + "\n");

        const std::string target = MakeTempFolder("mismatch") + "/Orvex";
        ProgramResult result = Install(target, {});
        g_unlink((release->folder + "/" + listName).c_str());

        EXPECT_EQ(result.exitStatus, 1) << result.out;
        EXPECT_NE(result.out.find("doesn't match expectation (" + wrong + ")"), std::string::npos) << result.out;
        EXPECT_NE(result.out.find("Error downloading '" + server.Url("/" + PackageOf("Orvex")) + "' to '"),
                  std::string::npos);
        EXPECT_EQ(result.out.find("Installation succeeded!"), std::string::npos);
        // Only the lock: a run that installed nothing writes no receipt.
        EXPECT_EQ(FilesBelow(target), std::set<std::string>{InstallLock::kFileName});
    }
}

// A run that stops its transfers for a reason of its own says that reason;
// the transfers it stops are not said to be cancelled by the user. The other
// packages come slowly, so that they are still arriving when the run stops.
TEST_F(UnattendedInstall, TransfersTheRunStopsAreNotSaidCancelledByUser)
{
    const std::string garbage = "this is not an archive\n";
    g_autoptr(GKeyFile) list = g_key_file_new();
    ASSERT_TRUE(g_key_file_load_from_file(list, release->componentListPath.c_str(), G_KEY_FILE_KEEP_COMMENTS, nullptr));
    g_key_file_set_string(list, "Orvex", "md5", Md5Of(garbage).c_str());
    g_key_file_remove_key(list, "Orvex", "sha256", nullptr);
    gsize length = 0;
    g_autofree char* garbageList = g_key_file_to_data(list, &length, nullptr);
    server.Add("/garbage/list.ini", Reply(garbageList));
    server.Add("/garbage/" + PackageOf("Orvex"), Reply(garbage));
    ScriptedReply slowList = Reply(ReadFile(release->componentListPath));
    slowList.bytesPerSecond = 50;
    server.Add("/slow.ini", slowList);
    server.Add("/missing/list.ini", Reply(ReadFile(release->componentListPath)));
    server.Add("/missing/" + PackageOf("Orvex"), Reply("", "HTTP/1.1 404 Not Found"));
    for (const SampleComponent& component : release->components) {
        if (component.group == "Orvex")
            continue;
        ScriptedReply slow = Reply(ReadFile(release->folder + "/" + component.fileName));
        slow.bytesPerSecond = 100;
        server.Add("/missing/" + component.fileName, slow);
        server.Add("/garbage/" + component.fileName, slow);
    }
    struct Case {
        const char* name;
        const char* list;
        const char* answer;
        const char* said; // the line that says why the run ended
    } cases[] = {
        {"licenseRefusedWhileTheListDownloads", "/slow.ini", "n\n", "License agreement rejected, quitting"},
        {"packageFailedWhileOthersDownload", "/missing/list.ini", "y\n", "Error downloading '"},
        {"installationFailedWhileOthersDownload", "/garbage/list.ini", "y\n", "Installation failed, aborting"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        WriteFile(settings, "[settings]\nsample=" + server.Url(c.list) + "\n");
        const std::string target = MakeTempFolder(c.name) + "/Orvex";
        ProgramRun run;
        run.arguments = {"--unattended", "--inifile", settings, "--install-location", target};
        run.input = c.answer;
        ProgramResult result = RunOrvexSetup(run);
        EXPECT_EQ(result.exitStatus, 1) << result.out;
        EXPECT_NE(result.out.find(c.said), std::string::npos) << result.out;
        EXPECT_EQ(result.out.find("cancelled by user"), std::string::npos) << result.out;
        EXPECT_EQ(result.out.find("Installation succeeded!"), std::string::npos) << result.out;
    }
}

TEST_F(UnattendedInstall, LocalListTakesPackagesOnlyFromTheDownloadFolder)
{
    struct Case {
        const char* name;
        bool withEditorPackage;
        int exitStatus;
    } cases[] = {{"allPackagesPresent", true, 0}, {"editorPackageMissing", false, 1}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string downloads = MakeTempFolder(c.name);
        for (const SampleComponent& component : release->components) {
            if (component.group == "Orvex" && !c.withEditorPackage)
                continue;
            WriteFile(downloads + "/" + component.fileName, ReadFile(release->folder + "/" + component.fileName));
        }
        const std::string target = MakeTempFolder(c.name) + "/Orvex";
        ProgramRun run;
        run.arguments = {"--unattended", "--use-component-list", release->componentListPath,
                         "--download-location", downloads, "--install-location", target};
        run.input = "y\n";
        ProgramResult result = RunOrvexSetup(run);

        EXPECT_EQ(result.exitStatus, c.exitStatus) << result.out;
        EXPECT_EQ(server.TotalRequests(), 0u);
        const std::string editorPackage = downloads + "/" + PackageOf("Orvex");
        if (c.withEditorPackage) {
            EXPECT_EQ(FilesBelow(target), Union({kEditorFiles, kLinuxSupportFiles, kDocumentationFiles, kRunFiles}));
        } else {
            EXPECT_NE(result.out.find("Checksum failed for '" + editorPackage + "', skipping\nError downloading '/" +
                                      PackageOf("Orvex") + "' to '" + editorPackage + "'\n"),
                      std::string::npos)
                << result.out;
            EXPECT_EQ(FilesBelow(target), std::set<std::string>{InstallLock::kFileName});
        }
    }
}

} // namespace
