// The package installation tests' fixture: a private install folder in the
// settings record, console mode, packages made by the test (.pkg, bare xar and
// .tar.xz), and the install list installed as a run installs it once every
// package is downloaded, with its output and failure questions captured.
#pragma once

#include <gtest/gtest.h>

#include <unistd.h>

#include <memory>
#include <set>
#include <string>
#include <vector>

#include "SampleRelease.h"
#include "catalogue/ComponentManager.h"
#include "common/MainLoop.h"
#include "install/FolderWalk.h"
#include "install/Installation.h"
#include "install/Locations.h"
#include "install/Receipt.h"
#include "install/StreamingInstall.h"
#include "support/ArchiveFixtures.h"
#include "support/Folders.h"
#include "support/OptionFixtures.h"
#include "support/StdoutCapture.h"
#include "support/TestSupport.h"

namespace testing_support {

inline ComponentManager::Component* DownloadedComponent(const char* title, const std::string& path, bool downloaded = true)
{
    auto* component = new ComponentManager::Component(true, title, const_cast<char*>(title), nullptr, nullptr,
                                                      nullptr, false, 0, 0, false);
    component->path = g_strdup(path.c_str());
    component->downloaded = downloaded;
    return component;
}

// The install list is these records and no others; it owns them.
inline void UseInstallList(const std::vector<ComponentManager::Component*>& records)
{
    ComponentManager::Cleanup();
    for (ComponentManager::Component* record : records)
        ComponentManager::AddToInstallList(record);
}

// A sanitizer's allocator takes no tuning; the run says so and goes on.
inline std::string WithoutAllocatorNotice(std::string out)
{
    const std::string notice = "Could not tune memory allocation; the installation goes on\n";
    if (out.rfind(notice, 0) == 0)
        out.erase(0, notice.size());
    return out;
}

class PackageInstallationTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        UseConsoleMode();
        UseOption(&RunOptions::verbose, FALSE);
        root = MakeTempFolder("packages");
        installFolder = MakeTempFolder("install") + "/Orvex";
        InstallationSettings* settings = GetInstallationSettings();
        savedLocation = settings->installLocation;
        settings->installLocation = g_file_new_for_path(installFolder.c_str());
        HoldInstallFolder();
        ComponentManager::Cleanup();
    }
    void TearDown() override
    {
        ComponentManager::Cleanup();
        InstallationSettings* settings = GetInstallationSettings();
        g_object_unref(settings->installLocation);
        settings->installLocation = savedLocation;
        close(settings->installFolder);
        settings->installFolder = -1;
        UseConsoleMode();
        UseOption(&RunOptions::verbose, FALSE);
        StreamingInstall::Reset();
        Installation::Reset();
    }

    void UseInstallFolder(const std::string& folder)
    {
        installFolder = folder;
        InstallationSettings* settings = GetInstallationSettings();
        g_object_unref(settings->installLocation);
        settings->installLocation = g_file_new_for_path(folder.c_str());
        HoldInstallFolder();
    }

    // Makes the install folder and holds it, as the start of the download does;
    // -1 when it cannot be made.
    void HoldInstallFolder()
    {
        InstallationSettings* settings = GetInstallationSettings();
        if (settings->installFolder != -1)
            close(settings->installFolder);
        settings->installFolder = FolderWalk::Reach(installFolder.c_str(), true).fd;
    }

    // An empty install folder in place of the one held.
    void ReplaceInstallFolder()
    {
        ASSERT_EQ(system(("rm -rf '" + installFolder + "'").c_str()), 0);
        HoldInstallFolder();
    }

    // Installs the install list through the streaming engine as a run does
    // once every package is there: each unpacked on a thread of its own into
    // a staging folder, then moved into place in list order. Output() is the
    // caller's: a failed package is asked about there.
    std::string InstallList()
    {
        StdoutCapture capture;
        StreamingInstall::Begin();
        StreamingInstall::Finish();
        StreamingInstall::Reset();
        FlushEvents();
        return WithoutAllocatorNotice(capture.Finish());
    }

    struct Outcome {
        bool ok = false;  // installed, without a failure asked about
        std::string out;  // standard output
        std::string cause; // of the failure, as asked about
        std::vector<std::string> files; // the component's installedFiles
    };

    // Installs one package alone with failures recorded and skipped; the
    // component's list entry declares installedSize.
    Outcome InstallOne(const char* title, const std::string& path, unsigned long installedSize = 0)
    {
        RecordingOutput::Use(FailureChoice::Skip);
        UseInstallList({DownloadedComponent(title, path)});
        ComponentManager::InstallList()[0]->installedSize = installedSize;
        Outcome outcome;
        outcome.out = InstallList();
        outcome.ok = RecordingOutput::questions.empty();
        if (!outcome.ok)
            outcome.cause = RecordingOutput::questions[0].cause;
        outcome.files = ComponentManager::InstallList()[0]->installedFiles;
        UseConsoleMode();
        return outcome;
    }

    // Every entry below the install folder but the receipt the run wrote.
    std::set<std::string> Left()
    {
        std::set<std::string> left = EntriesBelow(installFolder);
        left.erase(Receipt::kFileName);
        return left;
    }

    // The files below folder but the receipt.
    static std::set<std::string> InstalledFiles(const std::string& folder)
    {
        std::set<std::string> files = FilesBelow(folder);
        files.erase(Receipt::kFileName);
        return files;
    }

    std::string Pkg(const std::string& location, const std::vector<SampleEntry>& payload,
                    PayloadFormat format = PayloadFormat::CpioGzip)
    {
        const std::string path = root + "/package-" + std::to_string(++packages) + ".pkg";
        EXPECT_TRUE(WritePkg(path, location, payload, format));
        return path;
    }

    std::string Xar(const std::vector<SampleEntry>& entries)
    {
        const std::string path = root + "/package-" + std::to_string(++packages) + ".pkg";
        EXPECT_TRUE(WriteXar(path, entries));
        return path;
    }

    std::string TarXz(const std::vector<SampleEntry>& entries)
    {
        const std::string path = root + "/archive-" + std::to_string(++packages) + ".tar.xz";
        EXPECT_TRUE(WriteTarXz(path, entries));
        return path;
    }

    std::string root;
    std::string installFolder;
    GFile* savedLocation = nullptr;
    int packages = 0;
};

} // namespace testing_support
