#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <glib/gstdio.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "SampleRelease.h"
#include "app/Options.h"
#include "app/Lifecycle.h"
#include "app/MainLoop.h"
#include "app/RunOutput.h"
#include "catalogue/ComponentManager.h"
#include "download/ComponentDownloader.h"
#include "install/Installation.h"
#include "install/Locations.h"
#include "support/EventPump.h"
#include "support/Folders.h"
#include "support/StdoutCapture.h"
#include "support/TestSupport.h"
#include "support/PackageFixtures.h"

using namespace testing_support;
using testing_support::ListFolder;
using testing_support::MakeTempFolder;
using testing_support::PathExists;
using testing_support::ReadFile;
using testing_support::StdoutCapture;
using testing_support::TrashFilesFolder;
using testing_support::WriteFile;

namespace {

TEST_F(PackageInstallationTest, RemapTables)
{
    StartRun(2);
    struct Case {
        const char* name;
        const char* path;        // for RemapInstallationPath; null skips
        const char* title;       // for RemapTitle; null skips
        const char* expected;    // null: no match
    } cases[] = {
        {"playback engines", "PlaybackEngines/X", nullptr, "Editor/Data/PlaybackEngines/X"},
        {"shared folder", "/Users/Shared/Orvex/Y", nullptr, "/Y"},
        {"shared folder itself", "/Users/Shared/Orvex", nullptr, ""},
        {"other folder", "Documentation/Z", nullptr, nullptr},
        {"key must be a prefix", "x/PlaybackEngines", nullptr, nullptr},
        {"empty location", "", nullptr, nullptr},
        {"documentation title", nullptr, "Documentation", "Editor/Data"},
        {"title is case-sensitive", nullptr, "documentation", nullptr},
        {"title must match exactly", nullptr, "Documentation 2", nullptr},
        {"empty title", nullptr, "", nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        char* result = c.path ? Installation::RemapInstallationPath(const_cast<char*>(c.path))
                              : Installation::RemapTitle(const_cast<char*>(c.title));
        if (c.expected)
            EXPECT_STREQ(result, c.expected);
        else
            EXPECT_EQ(result, nullptr);
        g_free(result);
    }
    EXPECT_EQ(Installation::RemapInstallationPath(nullptr), nullptr);
    EXPECT_EQ(Installation::RemapTitle(nullptr), nullptr);

    StartRun(2);
    EXPECT_EQ(Installation::osxPathMap.size(), 2u);
    EXPECT_EQ(Installation::osxTitleMap.size(), 1u);
}

// The payload's folder from the title and the PackageInfo text alone.
TEST_F(PackageInstallationTest, PayloadTargetFromTitleAndPackageInfo)
{
    StartRun(2);
    const std::string info = "<pkg-info install-location=\"";
    struct Case {
        const char* name;
        const char* title;
        std::string packageInfo; // "-": no PackageInfo text
        const char* expected;    // null: refused
    } cases[] = {
        {"titleRemapWins", "Documentation", info + "/Applications/Orvex/Other\"/>", "/i/Editor/Data"},
        {"editorFolderIsDropped", "T", info + "/Applications/Orvex/Sub/Dir\"/>", "/i/Sub/Dir"},
        {"playbackEnginesAreRemapped", "T", info + "/Applications/Orvex/PlaybackEngines/L\"/>",
         "/i/Editor/Data/PlaybackEngines/L"},
        {"sharedFolderIsTheInstallFolder", "T", info + "/Users/Shared/Orvex/Samples\"/>", "/i//Samples"},
        {"noLocationAttribute", "T", "<pkg-info/>", "/i"},
        {"noPackageInfo", "T", "-", "/i"},
        {"emptyLocation", "T", info + "\"/>", "/i"},
        {"parentFolderIsRefused", "T", info + "/Applications/Orvex/../../etc\"/>", nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        StdoutCapture capture;
        const char* packageInfo = c.packageInfo == "-" ? nullptr : c.packageInfo.c_str();
        g_autofree char* target = Installation::ChoosePayloadTarget(c.title, packageInfo, "/i");
        const std::string out = capture.Finish();
        if (c.expected) {
            EXPECT_STREQ(target, c.expected);
            EXPECT_EQ(out, "");
        } else {
            EXPECT_EQ(target, nullptr);
            EXPECT_EQ(out.rfind("Error: Install location '", 0), 0u) << out;
        }
    }
}

TEST_F(PackageInstallationTest, InstallLocationDecidesTheTargetFolder)
{
    struct Case {
        const char* name;
        const char* title;
        const char* location;
        const char* target; // below the install folder; null: the package is refused
    } cases[] = {
        {"playback engine", "Linux", "/Applications/Orvex/PlaybackEngines/X", "/Editor/Data/PlaybackEngines/X"},
        {"exactly the editor folder", "Editor Extra", "/Applications/Orvex", ""},
        {"shared folder", "Samples", "/Users/Shared/Orvex/Y", "//Y"},
        {"similar prefix", "Similar", "/Applications/OrvexZ/w", "//w"},
        {"no attribute", "Plain", "", ""},
        {"other macOS folder", "Library", "/Library/Orvex", "//Library/Orvex"},
        {"documentation title wins", "Documentation", "/Applications/Orvex/Elsewhere", "/Editor/Data"},
        {"parent folder", "Escape", "/Applications/Orvex/../../escape", nullptr},
        {"parent folder after remapping", "Escape", "/Users/Shared/Orvex/../escape", nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string installParent = MakeTempFolder("install");
        UseInstallFolder(installParent + "/Orvex");
        StartRun(4);
        Installation::currentStep = 0;
        Outcome outcome = InstallPkg(c.title, Pkg(c.location, {File("./marker.txt", c.name)}));
        if (c.target) {
            EXPECT_TRUE(outcome.ok);
            EXPECT_EQ(ReadFile(installFolder + c.target + "/marker.txt"), c.name);
            EXPECT_EQ(outcome.steps, 2u);
            EXPECT_EQ(outcome.out, std::string("Preparing ") + c.title + "\nInstalling " + c.title + "\n");
        } else {
            EXPECT_FALSE(outcome.ok);
            EXPECT_TRUE(ListFolder(installParent).empty()) << "something was written";
            EXPECT_NE(outcome.out.find("Error: Install location '"), std::string::npos) << outcome.out;
            EXPECT_NE(outcome.out.find("' leads outside the install folder\n"), std::string::npos) << outcome.out;
        }
    }
}

TEST_F(PackageInstallationTest, EveryPayloadFormatInstalls)
{
    for (PayloadFormat format :
         {PayloadFormat::CpioGzip, PayloadFormat::CpioXz, PayloadFormat::TarGzip, PayloadFormat::TarXz}) {
        StartRun(2);
        const std::string name = "format-" + std::to_string(static_cast<int>(format));
        Outcome outcome = InstallPkg("Formats", Pkg("/Users/Shared/Orvex/" + name, {File("./a/b.txt", name)}, format));
        EXPECT_TRUE(outcome.ok) << name;
        EXPECT_EQ(ReadFile(installFolder + "//" + name + "/a/b.txt"), name);
    }
}

TEST_F(PackageInstallationTest, PackagesMissingAPart)
{
    const std::string payload = root + "/payload.cpio.gz";
    ASSERT_TRUE(WriteArchive(payload, PayloadFormat::CpioGzip, {File("./inside.txt", "x")}));
    const std::string payloadBytes = ReadFile(payload);
    const std::string info = "<pkg-info install-location=\"/Applications/Orvex\"/>";
    const std::string notXar = root + "/broken.pkg";
    WriteFile(notXar, "not a xar");
    struct Case {
        const char* name;
        std::string path;
        const char* lastLine;
    } cases[] = {
        {"empty xar", Xar({}), "Error: Missing payload in package"},
        {"not a xar", notXar, "Error: Missing payload in package"},
        {"package info only", Xar({File("PackageInfo", info)}), "Error: Missing payload in package"},
        {"payload only", Xar({File("Payload", payloadBytes)}), "Error: Missing package info in package"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        StartRun(2);
        Installation::currentStep = 0;
        Outcome outcome = InstallPkg("Broken", c.path);
        EXPECT_FALSE(outcome.ok);
        EXPECT_EQ(outcome.steps, 1u) << "the second step never begins";
        std::vector<std::string> lines = testing_support::SplitLines(outcome.out);
        ASSERT_FALSE(lines.empty());
        EXPECT_EQ(lines.front(), "Preparing Broken");
        EXPECT_EQ(lines.back(), c.lastLine);
        EXPECT_FALSE(PathExists(installFolder + "/inside.txt"));
    }
}

TEST_F(PackageInstallationTest, LastPayloadInArchiveOrderIsUsed)
{
    const std::string first = root + "/first.cpio.gz";
    const std::string second = root + "/second.cpio.gz";
    ASSERT_TRUE(WriteArchive(first, PayloadFormat::CpioGzip, {File("./first.txt", "1")}));
    ASSERT_TRUE(WriteArchive(second, PayloadFormat::CpioGzip, {File("./second.txt", "2")}));
    StartRun(2);
    Outcome outcome = InstallPkg("Twice", Xar({File("Payload", ReadFile(first)), File("PackageInfo", "<pkg-info/>"),
                                               File("Scripts.Payload", ReadFile(second))}));
    EXPECT_TRUE(outcome.ok);
    EXPECT_TRUE(PathExists(installFolder + "/second.txt"));
    EXPECT_FALSE(PathExists(installFolder + "/first.txt"));
}

TEST_F(PackageInstallationTest, TargetFolderThatCannotBeMade)
{
    WriteFile(root + "/file", "in the way");
    const std::string blocked = root + "/file/Orvex";
    UseInstallFolder(blocked);
    const std::string expected = "Error creating extraction directory '" + blocked + "'\n";

    StartRun(4);
    Outcome pkg = InstallPkg("Blocked", Pkg("/Applications/Orvex", {File("./a.txt", "a")}));
    EXPECT_FALSE(pkg.ok);
    EXPECT_EQ(pkg.out, "Preparing Blocked\nInstalling Blocked\n" + expected);

    std::unique_ptr<ComponentManager::Component> archive(DownloadedComponent("Blocked", TarXz({File("a.txt", "a")})));
    Installation::currentStep = 0;
    StdoutCapture capture;
    const bool ok = Installation::InstallComponentFromArchive(archive.get());
    const std::string out = capture.Finish();
    EXPECT_FALSE(ok);
    EXPECT_EQ(out, "Installing Blocked\n" + expected);
    EXPECT_EQ(Installation::currentStep, 2u);
}

// A whole unattended run over one list: status lines, skips, unsupported kinds.
TEST_F(PackageInstallationTest, UnattendedRunPrintsStatusAndDetailsWhenVerbose)
{
    const std::string editor = TarXz({File("Editor/Orvex", "editor"), File("Editor/Data/a.txt", "a")});
    const std::string docs = Pkg("/Applications/Orvex/Documentation", {File("./manual.html", "manual")});
    const std::string zip = root + "/Other.zip";
    WriteFile(zip, "zip");
    const std::string statusOnly = "Installing Editor\nPreparing Documentation\nInstalling Documentation\n"
                                   "Skipping package Later\nUnsupported package type: " + zip + "\n";
    const std::string rule = "========================\n";
    const std::string verbose = "Installing Editor\n"
                                "Extracting " + editor + "\n" + rule + "\n"
                                "Editor/Orvex\n\nEditor/Data/a.txt\n\n\n\n\n"
                                "Preparing Documentation\n"
                                "Extracting " + docs + "\n" + rule + "\n"
                                "Installing Documentation\n"
                                "./manual.html\n\n\n\n\n"
                                "Skipping package Later\nUnsupported package type: " + zip + "\n";
    struct Case {
        const char* name;
        bool verbose;
        std::string expected;
    } cases[] = {
        {"quiet", false, statusOnly},
        {"verbose", true, verbose},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        g_Verbose = c.verbose;
        ComponentManager::Cleanup();
        ComponentManager::components = {
            DownloadedComponent("Editor", editor), DownloadedComponent("Documentation", docs),
            DownloadedComponent("Later", root + "/never.pkg", false), DownloadedComponent("Other", zip),
        };
        StdoutCapture capture;
        Installation::DoInstallation();
        FlushEvents();
        const std::string out = capture.Finish();
        EXPECT_EQ(out, c.expected);
        EXPECT_EQ(Installation::stepCount, 8u);
        EXPECT_EQ(Installation::currentStep, 8u);
        EXPECT_EQ(ReadFile(installFolder + "/Editor/Orvex"), "editor");
        EXPECT_EQ(ReadFile(installFolder + "/Editor/Data/manual.html"), "manual");
    }
}

// Groups of a component list need not have a title.
TEST_F(PackageInstallationTest, ComponentWithoutTitleIsNamedByItsGroup)
{
    const std::string archive = TarXz({File("untitled.txt", "u")});
    auto* untitled = new ComponentManager::Component(true, "untitled-group", nullptr, nullptr, nullptr, nullptr,
                                                     false, 0, 0, false);
    untitled->path = g_strdup(archive.c_str());
    untitled->downloaded = true;
    auto* skipped = new ComponentManager::Component(true, "skipped-group", nullptr, nullptr, nullptr, nullptr,
                                                    false, 0, 0, false);
    ComponentManager::components = {untitled, skipped};
    StdoutCapture capture;
    Installation::DoInstallation();
    FlushEvents();
    EXPECT_EQ(capture.Finish(), "Installing untitled-group\nSkipping package skipped-group\n");
    EXPECT_EQ(ReadFile(installFolder + "/untitled.txt"), "u");
}

TEST_F(PackageInstallationTest, UnattendedFailureEndsTheProcess)
{
    const std::string broken = root + "/Broken.tar.xz";
    WriteFile(broken, "not an archive");
    const std::string good = TarXz({File("good.txt", "good")});
    const std::string outPath = root + "/child-out";
    // The run's private package folder, as the download queue leaves it.
    char* packageFolder = g_dir_make_tmp("orvex-packages-XXXXXX", nullptr);
    ASSERT_NE(packageFolder, nullptr);
    const std::string packages = packageFolder;
    WriteFile(packages + "/fetched.pkg", "package");
    ComponentDownloader::temporaryFolder = packageFolder;
    fflush(stdout);
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // The child must leave the private test folders to its parent.
        setenv("ORVEX_KEEP_TEST_FILES", "1", 1);
        FILE* out = freopen(outPath.c_str(), "w", stdout);
        if (!out)
            _exit(3);
        ComponentManager::components = {DownloadedComponent("Broken", broken), DownloadedComponent("Good", good)};
        Installation::DoInstallation();
        FlushEvents();
        _exit(0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 1);
    std::vector<std::string> lines = testing_support::SplitLines(ReadFile(outPath));
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.front(), "Installing Broken");
    EXPECT_EQ(lines.back(), "Installation failed, aborting");
    EXPECT_FALSE(PathExists(installFolder + "/good.txt"));
    EXPECT_FALSE(PathExists(packages)) << "the run's packages were left in the temporary directory";
    g_free(ComponentDownloader::temporaryFolder);
    ComponentDownloader::temporaryFolder = nullptr;
}

} // namespace
