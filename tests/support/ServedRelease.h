// What tests serve on loopback: scripted replies, and the standard sample
// release as whole-installation tests use it: the files each of its components
// puts into the install folder, and the release served with a settings file
// that names its component list, the way --inifile takes it.
#pragma once

#include <gtest/gtest.h>

#include <initializer_list>
#include <set>
#include <string>

#include "SampleRelease.h"
#include "TestServer.h"

namespace testing_support {

// A reply with this body after this status line.
ScriptedReply Reply(const std::string& body, const std::string& statusLine = "HTTP/1.1 200 OK");

// Paths relative to the install folder, one set per component group.
extern const std::set<std::string> kEditorFiles;        // "Orvex"
extern const std::set<std::string> kLinuxSupportFiles;  // "LinuxSupport"
extern const std::set<std::string> kSamplesFiles;       // "Samples"
extern const std::set<std::string> kDocumentationFiles; // "Documentation"

std::set<std::string> Union(std::initializer_list<std::set<std::string>> parts);

// Serves the release's folder on server and writes a new settings file whose
// one key names the served component list; returns the settings file's path.
std::string ServeRelease(TestServer& server, const SampleRelease& release);

// The package file name of a group; empty when the release has no such group.
std::string PackageOf(const SampleRelease& release, const std::string& group);

// Tests of whole installations by the real executable: the suite builds one
// sample release (the standard one unless it calls BuildRelease with options
// of its own), and each test serves it on a server of its own that stops by
// itself after serverSeconds, with `settings` naming the served list.
class ServedReleaseTest : public ::testing::Test {
protected:
    explicit ServedReleaseTest(unsigned serverSeconds = 120) : server(serverSeconds) {}
    static void SetUpTestSuite() { BuildRelease(SampleReleaseOptions()); }
    static void TearDownTestSuite();
    static void BuildRelease(const SampleReleaseOptions& options);
    void SetUp() override;
    // The requests the server had for any of the release's packages.
    size_t PackageRequests() const;

    static SampleRelease* release;
    TestServer server;
    std::string settings;
};

} // namespace testing_support
