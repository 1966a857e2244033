/*
 * Puts a sample release on a loopback server and tells tests what to expect from it. BuildRelease
 * makes the release once for a suite and stores it in a static pointer; SetUp then serves that
 * same release anew for each test, with its own server and settings file. The file sets name paths
 * to compare with an install folder, joined by Union when several components are installed.
 */
#include "support/ServedRelease.h"

#include <glib.h>

#include "support/TestSupport.h"

namespace testing_support {

ScriptedReply Reply(const std::string& body, const std::string& statusLine)
{
    ScriptedReply reply;
    reply.statusLine = statusLine;
    reply.body = body;
    return reply;
}

const std::set<std::string> kEditorFiles = {"Editor/Orvex", "Editor/Data/Resources/version.txt",
                                            "Editor/Data/Resources/startup.txt"};
const std::set<std::string> kLinuxSupportFiles = {
    "Editor/Data/PlaybackEngines/LinuxSupport/LinuxPlayer",
    "Editor/Data/PlaybackEngines/LinuxSupport/Variations/linux64/info.txt"};
const std::set<std::string> kSamplesFiles = {"Samples/Starter/Assets/scene.txt"};
const std::set<std::string> kDocumentationFiles = {"Editor/Data/Documentation/index.html"};

std::set<std::string> Union(std::initializer_list<std::set<std::string>> parts)
{
    std::set<std::string> all;
    for (const auto& part : parts)
        all.insert(part.begin(), part.end());
    return all;
}

std::string ServeRelease(TestServer& server, const SampleRelease& release)
{
    server.ServeDirectory(release.folder);
    const std::string settings = MakeTempFolder("settings") + "/settings.ini";
    // The release's folder is the server's root, so a list at FOLDER/list.ini is named in the
    // settings as /list.ini. The name is a new string, freed below.
    char* listName = g_path_get_basename(release.componentListPath.c_str());
    WriteFile(settings, "[settings]\nsample=" + server.Url(std::string("/") + listName) + "\n");
    g_free(listName);
    return settings;
}

std::string PackageOf(const SampleRelease& release, const std::string& group)
{
    for (const SampleComponent& component : release.components) {
        if (component.group == group)
            return component.fileName;
    }
    return "";
}

SampleRelease* ServedReleaseTest::release = nullptr;

void ServedReleaseTest::BuildRelease(const SampleReleaseOptions& options)
{
    // Call this once per suite: TearDownTestSuite deletes only the release stored last.
    release = new SampleRelease(BuildSampleRelease(MakeTempFolder("release") + "/release", options));
}

void ServedReleaseTest::TearDownTestSuite()
{
    delete release;
    release = nullptr;
}

void ServedReleaseTest::SetUp()
{
    // Without a component list there is nothing to serve, and a fatal failure in SetUp keeps the
    // test body from running.
    ASSERT_FALSE(release->componentListPath.empty());
    settings = ServeRelease(server, *release);
}

size_t ServedReleaseTest::PackageRequests() const
{
    size_t total = 0;
    // Repeats count too: one package asked for once and another twice give 3.
    for (const SampleComponent& component : release->components)
        total += server.RequestCount("/" + component.fileName);
    return total;
}

} // namespace testing_support
