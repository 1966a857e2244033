// The fleet section of the README followed for real against the sample release
// on loopback: its play over the orvex role run by Debian's ansible-playbook on
// an inventory of local hosts, and two installations through Debian's squid as
// a caching proxy.
// tools/install-deps.sh installs both; a test whose tool is missing says so and
// is skipped.
#include <gtest/gtest.h>

#include <glib.h>
#include <glib/gstdio.h>

#include <arpa/inet.h>
#include <sys/stat.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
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
#include "support/Folders.h"
#include "support/ServedRelease.h"
#include "support/TestSupport.h"

using namespace testing_support;

namespace {

const char* const kPlaybook = ORVEX_SOURCE_DIR "/tools/fleet/install-orvex.yml";
const char* const kReadme = ORVEX_SOURCE_DIR "/README.md";
const char* const kSquidConfiguration = ORVEX_SOURCE_DIR "/tools/fleet/squid-orvex.conf";
const uid_t kNobody = 65534;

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
    size_t PackageRequests() const
    {
        size_t total = 0;
        for (const SampleComponent& component : release->components)
            total += server.RequestCount("/" + component.fileName);
        return total;
    }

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

// A port on 127.0.0.1 that nobody listened on a moment ago.
int FreeLoopbackPort()
{
    const int probe = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (probe == -1)
        return 0;
    sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    int port = 0;
    if (bind(probe, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
        getsockname(probe, reinterpret_cast<sockaddr*>(&address), &length) == 0)
        port = ntohs(address.sin_port);
    close(probe);
    return port;
}

bool Accepts(int port)
{
    const int client = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (client == -1)
        return false;
    sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<uint16_t>(port));
    const bool connected = connect(client, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    close(client);
    return connected;
}

// The README's squid configuration for a fleet, as the test runs it: the same
// lines, with the disk cache in folder.
std::string FleetConfiguration(const std::string& folder)
{
    std::string configuration;
    for (const std::string& line : SplitLines(ReadFile(kSquidConfiguration))) {
        if (g_str_has_prefix(line.c_str(), "cache_dir "))
            configuration += "cache_dir ufs " + folder + " 64 4 16\n";
        else
            configuration += line + "\n";
    }
    return configuration;
}

// Debian's squid on a free loopback port with the README's fleet configuration
// and a cache folder of the test's own: no logs, no pid file, nothing written
// elsewhere. Started by root, squid runs as nobody, who must reach the cache
// folder. Its shared memory segments carry a service name of this process's
// own, so squids of other tests never meet them, and go when it stops.
// `timeout` stops it by itself after two minutes even if the test dies.
class CachingProxy {
public:
    explicit CachingProxy(const std::string& squid) : m_service("orvextest" + std::to_string(getpid()))
    {
        const std::string folder = MakeTempFolder("squid");
        const std::string cache = folder + "/cache";
        g_mkdir(cache.c_str(), 0700);
        if (geteuid() == 0) {
            for (const std::string& above : {PrivateRoot(), PrivateRoot() + "/tmp", folder})
                chmod(above.c_str(), 0711);
            lchown(cache.c_str(), kNobody, kNobody);
        }
        for (int attempt = 0; attempt < 3 && !m_ready; ++attempt) {
            m_port = FreeLoopbackPort();
            const std::string configuration = folder + "/squid.conf";
            WriteFile(configuration, "http_port 127.0.0.1:" + std::to_string(m_port) +
                                         "\n"
                                         "visible_hostname orvex-test-proxy\n"
                                         "cache_effective_user nobody\n"
                                         "pid_filename none\n"
                                         "cache_log /dev/null\n"
                                         "access_log none\n"
                                         "cache_store_log none\n"
                                         "netdb_filename none\n"
                                         "coredump_dir none\n"
                                         "shutdown_lifetime 0 seconds\n" +
                                         FleetConfiguration(cache) +
                                         "http_access allow localhost\n"
                                         "http_access deny all\n");
            if (attempt == 0) {
                ProgramRun run;
                run.timeoutSeconds = 30;
                m_output = RunProgram({squid, "-N", "-z", "-n", m_service, "-f", configuration}, run).out;
            }
            m_squid.reset(new BackgroundProgram(
                {"/usr/bin/timeout", "-k", "5", "120", squid, "-N", "-d", "1", "-n", m_service, "-f", configuration}, {}));
            for (int wait = 0; wait < 150 && !m_ready && m_squid->Started(); ++wait) {
                m_ready = Accepts(m_port);
                if (!m_ready)
                    g_usleep(100 * 1000);
            }
            if (!m_ready)
                Stop();
            if (NoSharedMemory())
                break;
        }
    }
    ~CachingProxy() { Stop(); }

    bool Ready() const { return m_ready; }
    // squid needs a writable /dev/shm, which a bare chroot may lack; another
    // port would not help.
    bool NoSharedMemory() const { return !m_ready && m_output.find("shm_open") != std::string::npos; }
    std::string Url() const { return "http://127.0.0.1:" + std::to_string(m_port); }
    std::string Output() const { return m_output; }

private:
    void Stop()
    {
        if (!m_squid)
            return;
        m_squid->Signal(SIGTERM);
        m_output += m_squid->Finish(15).out;
        m_squid.reset();
        RemoveSharedMemory();
    }

    // A squid that ends abnormally leaves its segments behind.
    void RemoveSharedMemory() const
    {
        for (const std::string& name : ListFolder("/dev/shm")) {
            if (g_str_has_prefix(name.c_str(), (m_service + "-").c_str()))
                g_unlink(("/dev/shm/" + name).c_str());
        }
    }

    const std::string m_service;
    int m_port = 0;
    bool m_ready = false;
    std::unique_ptr<BackgroundProgram> m_squid;
    std::string m_output;
};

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
    const std::string squid = g_file_test("/usr/sbin/squid", G_FILE_TEST_IS_EXECUTABLE) ? "/usr/sbin/squid" : "";
    if (squid.empty())
        GTEST_SKIP() << "squid is missing; tools/install-deps.sh installs it";
    CachingProxy proxy(squid);
    if (proxy.NoSharedMemory())
        GTEST_SKIP() << "squid cannot use shared memory here: " << proxy.Output();
    ASSERT_TRUE(proxy.Ready()) << proxy.Output();
    const std::map<std::string, std::string> throughProxy = {
        {"http_proxy", proxy.Url()}, {"no_proxy", ""}, {"NO_PROXY", ""}};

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
