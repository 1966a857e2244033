// The fleet section of the README followed for real against the sample release
// on loopback: its playbook run twice by Debian's ansible-playbook on the local
// connection, and two installations through Debian's squid as a caching proxy.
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

TEST_F(FleetTools, PlaybookReportsChangedOnceThenOkWithoutFetchingAPackage)
{
    const std::string ansible = FindProgram("ansible-playbook");
    if (ansible.empty())
        GTEST_SKIP() << "ansible-playbook is missing; tools/install-deps.sh installs ansible-core";
    const std::string work = MakeTempFolder("ansible");
    const std::string target = work + "/Orvex";
    const std::string variables = work + "/variables.json";
    WriteFile(variables, "{\"orvex_setup\": " + JsonText(ORVEX_SETUP_EXECUTABLE) +
                             ", \"orvex_install_location\": " + JsonText(target) +
                             ", \"orvex_components\": \"Orvex,Documentation\"" +
                             ", \"orvex_options\": [\"--inifile\", " + JsonText(settings) + "]" +
                             ", \"orvex_report\": " + JsonText(work + "/report.json") +
                             ", \"orvex_log\": " + JsonText(work + "/setup.log") +
                             ", \"ansible_python_interpreter\": \"/usr/bin/python3\"}");
    ProgramRun run;
    run.timeoutSeconds = 240;
    run.environment = {{"ANSIBLE_NOCOLOR", "1"},
                       {"ANSIBLE_FORCE_COLOR", ""},
                       {"ANSIBLE_CONFIG", ""},
                       {"ANSIBLE_RETRY_FILES_ENABLED", "0"},
                       {"ANSIBLE_LOCAL_TEMP", work + "/ansible-local"},
                       {"ANSIBLE_REMOTE_TEMP", work + "/ansible-remote"},
                       {"ANSIBLE_HOME", work + "/ansible-home"}};
    const std::vector<std::string> argv = {ansible, "-i", "localhost,", "-c", "local", kPlaybook,
                                           "-e", "@" + variables};
    struct Pass {
        const char* name;
        const char* recap;
        std::set<std::string> files;
    } passes[] = {
        {"first", "changed=1", EditorAndDocumentation()},
        {"second", "changed=0", EditorAndDocumentation()},
    };
    size_t requestsAfterFirst = 0;
    for (const Pass& pass : passes) {
        SCOPED_TRACE(pass.name);
        ProgramResult result = RunProgram(argv, run);
        ASSERT_FALSE(result.timedOut);
        EXPECT_EQ(result.exitStatus, 0) << result.out << result.err << ReadFile(work + "/setup.log");
        EXPECT_NE(result.out.find("ok=1"), std::string::npos) << result.out;
        EXPECT_NE(result.out.find(pass.recap), std::string::npos) << result.out;
        EXPECT_NE(result.out.find("failed=0"), std::string::npos) << result.out;
        EXPECT_EQ(FilesBelow(target), pass.files);
        if (requestsAfterFirst == 0)
            requestsAfterFirst = PackageRequests();
    }
    EXPECT_EQ(requestsAfterFirst, 2u);
    // The server saw no package request during the second run.
    EXPECT_EQ(PackageRequests(), requestsAfterFirst);
    EXPECT_NE(ReadFile(work + "/setup.log").find("Orvex Editor is already installed\n"), std::string::npos);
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
