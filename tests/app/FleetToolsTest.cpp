// The fleet section of the README followed for real against the sample release
// on loopback: its play over the orvex role run by Debian's ansible-playbook on
// an inventory of local hosts, and two installations through Debian's squid as
// a caching proxy.
// tools/install-deps.sh installs both; a test whose tool is missing says so and
// is skipped.
#include <gtest/gtest.h>

#include <glib.h>
#include <glib/gstdio.h>

#include <unistd.h>

#include <algorithm>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "SampleRelease.h"
#include "TestServer.h"
#include "install/InstallLock.h"
#include "install/Receipt.h"
#include "support/BackgroundProgram.h"
#include "support/CachingProxy.h"
#include "support/Folders.h"
#include "support/ServedRelease.h"
#include "support/TestSupport.h"

using namespace testing_support;

namespace {

const char* const kPlaybook = ORVEX_SOURCE_DIR "/tools/fleet/install-orvex.yml";
const char* const kReadme = ORVEX_SOURCE_DIR "/README.md";
const char* const kSquidConfiguration = ORVEX_SOURCE_DIR "/tools/fleet/squid-orvex.conf";

std::set<std::string> EditorAndDocumentation()
{
    return Union({kEditorFiles, kDocumentationFiles, {Receipt::kFileName, InstallLock::kFileName}});
}

std::string FindProgram(const char* name)
{
    g_autofree char* path = g_find_program_in_path(name);
    return path ? path : "";
}

class FleetTools : public ServedReleaseTest {
protected:
    FleetTools() : ServedReleaseTest(180) {}
};

// The README shows the very playbook that the next test runs.
TEST_F(FleetTools, ReadmeShowsThePlaybookThatIsTested)
{
    const std::string playbook = ReadFile(kPlaybook);
    ASSERT_FALSE(playbook.empty());
    EXPECT_NE(ReadFile(kReadme).find("```yaml\n" + playbook + "```\n"), std::string::npos);
}

std::string JsonText(const std::string& text)
{
    g_autofree char* escaped = g_strescape(text.c_str(), nullptr);
    return std::string("\"") + escaped + "\"";
}

// The role's play on an inventory of local hosts, each with its own install
// folder in its host variables, the way an administrator's inventory sets
// them. Ansible writes nothing outside the test's folder.
class FleetRole : public FleetTools {
protected:
    void SetUp() override
    {
        FleetTools::SetUp();
        ansible = FindProgram("ansible-playbook");
        work = MakeTempFolder("ansible");
    }
    std::string InstallFolderOf(const std::string& host) const { return work + "/hosts/" + host + "/Orvex"; }
    // The inventory as JSON, which Ansible's YAML inventory reads; group
    // variables name the installer and the served list, and more may follow
    // (members of the vars object, each after a comma).
    std::string WriteInventory(const std::vector<std::string>& hosts, const std::string& setup,
                               const std::string& moreVariables = "") const
    {
        std::string hostEntries;
        for (const std::string& host : hosts)
            hostEntries += std::string(hostEntries.empty() ? "" : ", ") + JsonText(host) +
                           ": {\"orvex_install_location\": " + JsonText(InstallFolderOf(host)) + "}";
        const std::string path = work + "/hosts.json";
        WriteFile(path, "{\"all\": {\"vars\": {\"ansible_connection\": \"local\","
                        " \"ansible_python_interpreter\": \"/usr/bin/python3\","
                        " \"orvex_setup\": " + JsonText(setup) +
                            ", \"orvex_options\": [\"--inifile\", " + JsonText(settings) + "]" + moreVariables + "},"
                            " \"hosts\": {" + hostEntries + "}}}");
        return path;
    }
    ProgramResult RunPlay(const std::string& inventory, const std::vector<std::string>& extra) const
    {
        ProgramRun run;
        run.timeoutSeconds = 240;
        run.workingDirectory = work;
        run.environment = {{"ANSIBLE_NOCOLOR", "1"},
                           {"ANSIBLE_FORCE_COLOR", ""},
                           {"ANSIBLE_CONFIG", ""},
                           {"ANSIBLE_RETRY_FILES_ENABLED", "0"},
                           {"ANSIBLE_LOCAL_TEMP", work + "/ansible-local"},
                           {"ANSIBLE_REMOTE_TEMP", work + "/ansible-remote"},
                           {"ANSIBLE_HOME", work + "/ansible-home"}};
        std::vector<std::string> argv = {ansible, "-i", inventory, kPlaybook};
        argv.insert(argv.end(), extra.begin(), extra.end());
        return RunProgram(argv, run);
    }
    std::string ansible;
    std::string work;
};

const std::vector<std::string> kHosts = {"alpha", "beta", "gamma"};

TEST_F(FleetRole, ChangedOnceOnEachHostThenOkAndCheckModePredictsIt)
{
    if (ansible.empty())
        GTEST_SKIP() << "ansible-playbook is missing; tools/install-deps.sh installs ansible-core";
    const std::string inventory = WriteInventory(kHosts, ORVEX_SETUP_EXECUTABLE);
    struct Pass {
        const char* name;
        std::vector<std::string> arguments;
        const char* recap;   // on every host
        bool installed;      // the host's folder holds the editor afterwards
        size_t packages;     // requests to the origin during the pass
        const char* diffLine;
    } passes[] = {
        {"checkOnEmptyHosts", {"--check", "--diff"}, "changed=1", false, 0, "\n+Orvex\n"},
        {"first", {}, "changed=1", true, 2 * kHosts.size(), nullptr},
        {"second", {}, "changed=0", true, 0, nullptr},
        {"checkOnInstalledHosts", {"--check", "--diff"}, "changed=0", true, 0, nullptr},
    };
    for (const Pass& pass : passes) {
        SCOPED_TRACE(pass.name);
        const size_t requestsBefore = PackageRequests();
        ProgramResult result = RunPlay(inventory, pass.arguments);
        ASSERT_FALSE(result.timedOut);
        EXPECT_EQ(result.exitStatus, 0) << result.out << result.err;
        EXPECT_EQ(CountOf(result.out, std::string(pass.recap) + " "), kHosts.size()) << result.out;
        EXPECT_EQ(CountOf(result.out, "failed=0"), kHosts.size()) << result.out;
        if (pass.diffLine) {
            EXPECT_EQ(CountOf(result.out, pass.diffLine), kHosts.size()) << result.out;
        }
        // A check makes no folder on an empty host.
        if (!pass.installed) {
            EXPECT_FALSE(PathExists(work + "/hosts"));
        }
        for (const std::string& host : kHosts) {
            if (pass.installed) {
                EXPECT_EQ(FilesBelow(InstallFolderOf(host)), EditorAndDocumentation()) << host;
            }
        }
        EXPECT_EQ(PackageRequests() - requestsBefore, pass.packages);
    }
    // Each run's private report went with its folder.
    for (const std::string& name : ListFolder(g_get_tmp_dir()))
        EXPECT_FALSE(g_str_has_prefix(name.c_str(), "orvex-install-")) << name;
}

// A task that cannot run, or whose run says nothing, fails on every host with
// a message naming why; it never reads an older report. A failed run fails
// the task with its own last line.
TEST_F(FleetRole, FailsNamingAMissingInstallerOrAMissingReport)
{
    if (ansible.empty())
        GTEST_SKIP() << "ansible-playbook is missing; tools/install-deps.sh installs ansible-core";
    struct Case {
        const char* name;
        std::string setup;
        std::vector<std::string> arguments;
        std::string message;
    } cases[] = {
        {"missingPath", work + "/nowhere/OrvexSetup", {},
         "OrvexSetup was not found at '" + work + "/nowhere/OrvexSetup' (executable)"},
        {"missingOnPath", "OrvexSetup-not-installed", {},
         "OrvexSetup 'OrvexSetup-not-installed' was not found on the PATH of the host (executable)"},
        {"writesNoReport", "/bin/false", {}, "OrvexSetup at '/bin/false' wrote no report (status 1)"},
        {"failedRun", ORVEX_SETUP_EXECUTABLE, {"-e", "{\"orvex_components\": [\"Orvex\", \"Nonexistent\"]}"},
         "\"msg\": \"Unknown components requested, aborting\", \"outcome\": \"failed\""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ProgramResult result = RunPlay(WriteInventory(kHosts, c.setup), c.arguments);
        ASSERT_FALSE(result.timedOut);
        EXPECT_EQ(result.exitStatus, 2) << result.out << result.err;
        EXPECT_EQ(CountOf(result.out, "failed=1"), kHosts.size()) << result.out;
        EXPECT_EQ(CountOf(result.out, c.message), kHosts.size()) << result.out;
        EXPECT_FALSE(PathExists(work + "/hosts"));
    }
}

// orvex_environment reaches OrvexSetup: the proxy it names, here a stand-in
// that refuses everything, is asked for the list, and the origin never is.
TEST_F(FleetRole, EnvironmentCarriesTheProxyToTheInstaller)
{
    if (ansible.empty())
        GTEST_SKIP() << "ansible-playbook is missing; tools/install-deps.sh installs ansible-core";
    TestServer proxy(120);
    const std::string environment = ", \"orvex_environment\": {\"http_proxy\": " + JsonText(proxy.Url("")) +
                                    ", \"no_proxy\": \"\", \"NO_PROXY\": \"\"}";
    ProgramResult result = RunPlay(WriteInventory({"alpha"}, ORVEX_SETUP_EXECUTABLE, environment), {});
    EXPECT_EQ(result.exitStatus, 2) << result.out;
    EXPECT_EQ(server.TotalRequests(), 0u);
    const std::vector<RequestRecord> requests = proxy.Requests();
    ASSERT_FALSE(requests.empty()) << result.out;
    EXPECT_EQ(requests[0].target.rfind(server.Url("/"), 0), 0u) << requests[0].target;
}

bool InstallerCanUninstall()
{
    ProgramRun run;
    run.arguments = {"--help"};
    return RunOrvexSetup(run).out.find("--uninstall") != std::string::npos;
}

TEST_F(FleetRole, AbsentRemovesTheEditorAndLeavesTheUsersFiles)
{
    if (ansible.empty())
        GTEST_SKIP() << "ansible-playbook is missing; tools/install-deps.sh installs ansible-core";
    if (!InstallerCanUninstall())
        GTEST_SKIP() << "this OrvexSetup has no --uninstall yet; state: absent passes it through";
    const std::string inventory = WriteInventory(kHosts, ORVEX_SETUP_EXECUTABLE);
    ProgramResult installed = RunPlay(inventory, {});
    ASSERT_EQ(installed.exitStatus, 0) << installed.out;
    for (const std::string& host : kHosts)
        WriteFile(InstallFolderOf(host) + "/Editor/notes.txt", "the user's own\n");
    struct Pass {
        const char* name;
        std::vector<std::string> arguments;
        const char* recap;
        bool installed; // the editor's files are still there afterwards
    } passes[] = {
        {"check", {"--check", "-e", "orvex_state=absent"}, "changed=1", true},
        {"remove", {"-e", "orvex_state=absent"}, "changed=1", false},
        {"again", {"-e", "orvex_state=absent"}, "changed=0", false},
    };
    for (const Pass& pass : passes) {
        SCOPED_TRACE(pass.name);
        ProgramResult result = RunPlay(inventory, pass.arguments);
        EXPECT_EQ(result.exitStatus, 0) << result.out << result.err;
        EXPECT_EQ(CountOf(result.out, std::string(pass.recap) + " "), kHosts.size()) << result.out;
        for (const std::string& host : kHosts) {
            EXPECT_EQ(ReadFile(InstallFolderOf(host) + "/Editor/notes.txt"), "the user's own\n") << host;
            EXPECT_EQ(PathExists(InstallFolderOf(host) + "/Editor/Orvex"), pass.installed) << host;
        }
    }
}

// The README shows the squid configuration that the next test runs.
TEST_F(FleetTools, ReadmeShowsTheSquidConfigurationThatIsTested)
{
    const std::string configuration = ReadFile(kSquidConfiguration);
    ASSERT_FALSE(configuration.empty());
    EXPECT_NE(ReadFile(kReadme).find("```\n" + configuration + "```\n"), std::string::npos);
}

// Hosts that install at once through the cache fetch each package from the
// origin once between them, and every run asks the origin whether the list
// changed, so a newer list at the same URL reaches the next run at once.
TEST_F(FleetTools, HostsBehindACachingProxyShareEachPackageAndSeeANewListAtOnce)
{
    std::string skipReason;
    const std::unique_ptr<CachingProxy> proxy = CachingProxy::Start(skipReason);
    if (!proxy)
        GTEST_SKIP() << skipReason;
    ASSERT_TRUE(proxy->Ready()) << proxy->Output();
    const std::map<std::string, std::string> throughProxy = {
        {"http_proxy", proxy->Url()}, {"no_proxy", ""}, {"NO_PROXY", ""}};

    // Each package takes about a second, so the hosts ask for it while the
    // first fetch is still on its way.
    size_t largest = 0;
    for (const SampleComponent& component : release->components)
        largest = std::max(largest, ReadFile(release->folder + "/" + component.fileName).size());
    server.PaceServedContent(static_cast<long long>(largest));
    const int hosts = 4;
    std::vector<std::string> targets;
    std::vector<std::unique_ptr<BackgroundProgram>> runs;
    for (int host = 0; host < hosts; ++host) {
        targets.push_back(MakeTempFolder("host") + "/Orvex");
        runs.emplace_back(new BackgroundProgram({ORVEX_SETUP_EXECUTABLE, "--unattended", "--accept-license",
                                                 "--inifile", settings, "--install-location", targets.back(),
                                                 "--components", "Orvex,Documentation"},
                                                throughProxy));
    }
    for (int host = 0; host < hosts; ++host) {
        SCOPED_TRACE(host);
        ProgramResult result = runs[host]->Finish(90);
        ASSERT_FALSE(result.timedOut) << result.out;
        EXPECT_EQ(result.exitStatus, 0) << result.out;
        EXPECT_EQ(FilesBelow(targets[host]), EditorAndDocumentation());
    }
    g_autofree char* listName = g_path_get_basename(release->componentListPath.c_str());
    const std::string listPath = std::string("/") + listName;
    EXPECT_EQ(server.RequestCount(listPath), static_cast<size_t>(hosts));
    for (const char* group : {"Orvex", "Documentation"}) {
        SCOPED_TRACE(group);
        EXPECT_EQ(server.RequestCount("/" + PackageOf(*release, group)), 1u);
    }

    // A newer list at the same URL: the cache asks the origin and passes it on.
    std::string newer = ReadFile(release->componentListPath);
    const std::string title = "title=Documentation";
    newer.replace(newer.find(title), title.size(), "title=Documentation, second edition");
    server.ServeSequence(listPath, {{newer, ""}});
    ProgramRun listing;
    listing.arguments = {"--list-components", "--json", "--inifile", settings};
    listing.environment = throughProxy;
    ProgramResult listed = RunOrvexSetup(listing);
    EXPECT_EQ(listed.exitStatus, 0) << listed.err;
    EXPECT_NE(listed.out.find("\"Documentation, second edition\""), std::string::npos) << listed.out;
    EXPECT_EQ(server.RequestCount(listPath), static_cast<size_t>(hosts) + 1);
}

} // namespace
