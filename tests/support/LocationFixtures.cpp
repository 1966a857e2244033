/*
 * Builds the paths the locations tests compare and clears away what earlier tests left, on disk
 * and in the settings record.
 */
#include "support/LocationFixtures.h"

#include <glib/gstdio.h>

#include "OrvexConfig.h"
#include "install/Locations.h"
#include "support/TestSupport.h"

namespace testing_support {

std::string StandIn()
{
    return testing_support::SystemInstallParent();
}

const std::string& DefaultFolderName()
{
    static const std::string name = std::string("Orvex-") + OrvexConfig::OrvexVersion;
    return name;
}

std::string PathOf(GFile* file)
{
    if (!file)
        return std::string();
    char* path = g_file_get_path(file);
    std::string text = path ? path : "";
    g_free(path);
    return text;
}

GFile* NewFile(const std::string& path)
{
    return g_file_new_for_path(path.c_str());
}

bool IsFolder(const std::string& path)
{
    return g_file_test(path.c_str(), G_FILE_TEST_IS_DIR);
}

void RemoveInsidePrivateRoot(const std::string& path)
{
    // rfind from position 0 matches only a prefix, and the added slash refuses the root itself and
    // a sibling such as ROOT-2. A failed assertion returns here, before rm starts.
    ASSERT_EQ(path.rfind(PrivateRoot() + "/", 0), 0u) << path;
    testing_support::RunProgram({"rm", "-rf", "--one-file-system", path}, ProgramRun());
}

void ReleaseSettings()
{
    ResetInstallationSettings();
}


} // namespace testing_support
