/*
 * Runs squid on a loopback port for a test and clears up after it. The constructor does all the
 * work: it prepares the cache folder, then up to three times picks a port, writes the
 * configuration, starts squid and polls until a connection succeeds. Stop ends an attempt and adds
 * squid's output to m_output, where NoSharedMemory looks for the failure that makes Start give a
 * reason to skip. Stop runs after a failed attempt and again from the destructor.
 */
#include "support/CachingProxy.h"

#include <glib.h>
#include <glib/gstdio.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>

#include "support/Folders.h"

namespace testing_support {

namespace {

const char* const kSquidConfiguration = ORVEX_SOURCE_DIR "/tools/fleet/squid-orvex.conf";
const char* const kSquid = "/usr/sbin/squid";
const uid_t kNobody = 65534;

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
    // The port in address is still 0, so bind lets the kernel choose one and getsockname tells
    // which.
    if (bind(probe, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
        getsockname(probe, reinterpret_cast<sockaddr*>(&address), &length) == 0)
        port = ntohs(address.sin_port);
    // From here until squid binds the port, another process can take it, which is why the
    // constructor tries more than one.
    close(probe);
    return port;
}

// Sends no request: a completed connect is enough to show that something listens.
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

// The README's squid configuration for a fleet, as the tests run it: the same
// lines, with the disk cache in folder.
std::string FleetConfiguration(const std::string& folder)
{
    std::string configuration;
    for (const std::string& line : SplitLines(ReadFile(kSquidConfiguration))) {
        // The replaced line gives squid 64 MB in 4 folders of 16 subfolders each.
        if (g_str_has_prefix(line.c_str(), "cache_dir "))
            configuration += "cache_dir ufs " + folder + " 64 4 16\n";
        else
            configuration += line + "\n";
    }
    return configuration;
}

} // namespace

std::string CachingProxy::Program()
{
    return g_file_test(kSquid, G_FILE_TEST_IS_EXECUTABLE) ? kSquid : "";
}

std::unique_ptr<CachingProxy> CachingProxy::Start(std::string& skipReason)
{
    const std::string squid = Program();
    if (squid.empty()) {
        skipReason = "squid is missing; tools/install-deps.sh installs it";
        return nullptr;
    }
    std::unique_ptr<CachingProxy> proxy(new CachingProxy(squid));
    if (proxy->NoSharedMemory()) {
        skipReason = "squid cannot use shared memory here: " + proxy->Output();
        return nullptr;
    }
    return proxy;
}

CachingProxy::CachingProxy(const std::string& squid) : m_service("orvextest" + std::to_string(getpid()))
{
    const std::string folder = MakeTempFolder("squid");
    const std::string cache = folder + "/cache";
    g_mkdir(cache.c_str(), 0700);
    // nobody needs search permission on each folder above the cache; 0711 lets it pass through
    // without listing them. Only the cache itself changes owner.
    if (geteuid() == 0) {
        for (const std::string& above : {PrivateRoot(), PrivateRoot() + "/tmp", folder})
            chmod(above.c_str(), 0711);
        lchown(cache.c_str(), kNobody, kNobody);
    }
    for (int attempt = 0; attempt < 3 && !m_ready; ++attempt) {
        m_port = FreeLoopbackPort();
        const std::string configuration = folder + "/squid.conf";
        // Written anew for each attempt because the port changes. squid takes the first
        // http_access line that matches, so the closing deny applies to requests that no earlier
        // line has settled.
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
        // With -z squid only creates the cache's folders, which later attempts reuse. The output
        // is kept because a shared memory failure can already show here.
        if (attempt == 0) {
            ProgramRun run;
            run.timeoutSeconds = 30;
            m_output = RunProgram({squid, "-N", "-z", "-n", m_service, "-f", configuration}, run).out;
        }
        // -N keeps squid in the foreground as the child of timeout, and -d 1 sends its messages to
        // standard error, which BackgroundProgram collects.
        m_squid.reset(new BackgroundProgram(
            {"/usr/bin/timeout", "-k", "5", "120", squid, "-N", "-d", "1", "-n", m_service, "-f", configuration}, {}));
        // 150 waits of 100 ms give squid about 15 seconds for each attempt.
        for (int wait = 0; wait < 150 && !m_ready && m_squid->Started(); ++wait) {
            m_ready = Accepts(m_port);
            if (!m_ready)
                g_usleep(100 * 1000);
        }
        // Has to come before the check below, which searches m_output: Stop is what moves this
        // attempt's messages there.
        if (!m_ready)
            Stop();
        if (NoSharedMemory())
            break;
    }
}

CachingProxy::~CachingProxy()
{
    Stop();
}

void CachingProxy::Stop()
{
    if (!m_squid)
        return;
    // The signal reaches timeout, which passes it on to squid; with shutdown_lifetime at 0 squid
    // does not wait for open connections.
    m_squid->Signal(SIGTERM);
    m_output += m_squid->Finish(15).out;
    // An empty m_squid makes the next Stop return at once.
    m_squid.reset();
    RemoveSharedMemory();
}

// A squid that ends abnormally leaves its segments behind.
void CachingProxy::RemoveSharedMemory() const
{
    // The dash matters: process 432 removes names starting "orvextest432-" and so leaves those of
    // process 4321 alone.
    for (const std::string& name : ListFolder("/dev/shm")) {
        if (g_str_has_prefix(name.c_str(), (m_service + "-").c_str()))
            g_unlink(("/dev/shm/" + name).c_str());
    }
}

} // namespace testing_support
