// Folders of the locations tests: the stand-in for the system install folder,
// the default folder's name, and a fixture that starts each test with a fresh
// record, no default folder anywhere and an empty trash.
#pragma once

#include <gio/gio.h>
#include <gtest/gtest.h>

#include <string>

#include "support/TestSupport.h"

namespace testing_support {

// The private folder that stands in for the system install folder.
std::string StandIn();
// "Orvex-VERSION".
const std::string& DefaultFolderName();
std::string PathOf(GFile* file);
GFile* NewFile(const std::string& path);
bool IsFolder(const std::string& path);
// Removes a tree, which must lie inside the private root.
void RemoveInsidePrivateRoot(const std::string& path);
// The settings record as a new run has it.
void ReleaseSettings();

class Locations : public ::testing::Test {
protected:
    void SetUp() override
    {
        ReleaseSettings();
        RemoveInsidePrivateRoot(StandIn() + "/" + DefaultFolderName());
        RemoveInsidePrivateRoot(HomeFolder() + "/" + DefaultFolderName());
        RemoveInsidePrivateRoot(HomeFolder() + "/.local/share/Trash");
        g_mkdir_with_parents(StandIn().c_str(), 0700);
    }

    void TearDown() override
    {
        ReleaseSettings();
    }

    std::string Trashed(const std::string& name) const { return TrashFilesFolder() + "/" + name; }
};

} // namespace testing_support
