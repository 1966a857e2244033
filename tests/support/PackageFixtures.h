// The package installation tests' fixture: a private install folder in the
// settings record, console mode, packages made by the test (.pkg, bare xar and
// .tar.xz), and one .pkg installed with its output and steps captured.
#pragma once

#include <gtest/gtest.h>

#include <unistd.h>

#include <memory>
#include <set>
#include <string>
#include <vector>

#include "SampleRelease.h"
#include "app/MainLoop.h"
#include "app/Options.h"
#include "catalogue/ComponentManager.h"
#include "install/FolderWalk.h"
#include "install/Installation.h"
#include "install/Locations.h"
#include "support/ArchiveFixtures.h"
#include "support/Folders.h"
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

class PackageInstallationTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        UseConsoleMode();
        g_Verbose = FALSE;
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
        g_Verbose = FALSE;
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

    // The install tables are filled at the start of a run; an empty install
    // list makes the run itself a no-op.
    void StartRun(guint64 stepCount)
    {
        Installation::DoInstallation();
        FlushEvents();
        Installation::stepCount = stepCount;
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

    struct Outcome {
        bool ok = false;
        std::string out;
        guint64 steps = 0;
    };

    // Installs one .pkg and checks that its temporary folder went to the trash.
    Outcome InstallPkg(const char* title, const std::string& path)
    {
        const std::set<std::string> temporaryBefore = ListFolder(g_get_tmp_dir());
        const size_t trashedBefore = ListFolder(TrashFilesFolder()).size();
        const guint64 stepBefore = Installation::currentStep;
        std::unique_ptr<ComponentManager::Component> component(DownloadedComponent(title, path));
        Outcome outcome;
        StdoutCapture capture;
        outcome.ok = Installation::InstallComponentFromPkg(component.get());
        outcome.out = capture.Finish();
        outcome.steps = Installation::currentStep - stepBefore;
        EXPECT_EQ(ListFolder(g_get_tmp_dir()), temporaryBefore) << "temporary folder left behind";
        EXPECT_EQ(ListFolder(TrashFilesFolder()).size(), trashedBefore + 1);
        return outcome;
    }

    std::string root;
    std::string installFolder;
    GFile* savedLocation = nullptr;
    int packages = 0;
};

} // namespace testing_support
