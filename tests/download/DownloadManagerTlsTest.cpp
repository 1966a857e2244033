// The engine against a real TLS server: nginx on 127.0.0.1, offering HTTP/2,
// with a certificate from a throw-away authority made for the test.
#include "EngineHarness.h"
#include "TestServer.h"
#include "support/TestSupport.h"

#include <glib/gstdio.h>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <map>
#include <memory>
#include <thread>

using namespace engine_harness;
using testing_support::MakeTempFolder;
using testing_support::Md5Of;
using testing_support::ProgramResult;
using testing_support::ProgramRun;
using testing_support::ReadFile;
using testing_support::RunProgram;
using testing_support::WriteFile;

namespace {

// Upper bound for nginx, the proxy and the plain server alike, so a hung test cannot leave them
// running for long.
const int kServerLifetimeSeconds = 120;

// An empty result means that neither place has an executable nginx; SetUp then skips the test.
std::string NginxPath()
{
    for (const char* candidate : {"/usr/sbin/nginx", "/usr/bin/nginx"})
        if (access(candidate, X_OK) == 0)
            return candidate;
    return std::string();
}

// Runs in the given folder, so callers can use bare file names. A failure is recorded with the
// program's error output but does not end the test; the false result lets the caller stop.
bool Run(const std::vector<std::string>& argv, const std::string& folder)
{
    ProgramRun run;
    run.workingDirectory = folder;
    const ProgramResult result = RunProgram(argv, run);
    if (result.exitStatus != 0)
        ADD_FAILURE() << argv[0] << " failed: " << result.err;
    return result.exitStatus == 0;
}

// An authority, and a certificate for 127.0.0.1 signed by it.
bool MakeCertificates(const std::string& folder)
{
    // The tests connect by address, and a client checks that against an IP entry in
    // subjectAltName, so the common name alone would not do.
    WriteFile(folder + "/server.ext", "subjectAltName=IP:127.0.0.1\nbasicConstraints=CA:FALSE\n"
                                      "extendedKeyUsage=serverAuth\n");
    // Each step needs files from the ones before, and && stops at the first failure. The keys are
    // left unencrypted so that nothing asks for a passphrase. The rehash comes after the copy
    // because it creates the hash-named links by which OpenSSL finds an authority in a folder; the
    // SSL_CERT_DIR case depends on them.
    return Run({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                "ec_paramgen_curve:prime256v1", "-nodes", "-keyout", "ca.key", "-out", "ca.pem",
                "-days", "2", "-subj", "/CN=Throw-away test authority", "-addext",
                "basicConstraints=critical,CA:TRUE", "-addext",
                "keyUsage=critical,keyCertSign,cRLSign"},
               folder) &&
           Run({"openssl", "req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                "-nodes", "-keyout", "server.key", "-out", "server.csr", "-subj", "/CN=127.0.0.1"},
               folder) &&
           Run({"openssl", "x509", "-req", "-in", "server.csr", "-CA", "ca.pem", "-CAkey", "ca.key",
                "-CAcreateserial", "-out", "server.pem", "-days", "2", "-extfile", "server.ext"},
               folder) &&
           g_mkdir((folder + "/authorities").c_str(), 0700) == 0 &&
           Run({"cp", "ca.pem", "authorities/"}, folder) &&
           Run({"openssl", "rehash", "authorities"}, folder);
}

// Binding to port 0 lets the kernel choose, and getsockname reads the choice back. The port is
// free only at that moment, as the socket is closed before nginx binds it, which is why SetUp
// makes several attempts. Returns 0 on failure.
uint16_t FreeLoopbackPort()
{
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    struct sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    uint16_t port = 0;
    if (fd >= 0 && bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
        getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0)
        port = ntohs(address.sin_port);
    if (fd >= 0)
        close(fd);
    return port;
}

// The caller owns the returned descriptor and must close it; -1 means that nothing accepted the
// connection.
int ConnectLoopback(uint16_t port)
{
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    struct sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    if (fd >= 0 && connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0)
        return fd;
    if (fd >= 0)
        close(fd);
    return -1;
}

// nginx under `timeout`, so it ends by itself even if this process dies first.
class Nginx {
public:
    // Returns true once the port accepts a connection, so a request made afterwards does not race
    // with nginx starting up. The extra locations are pasted into the server block and must be
    // complete nginx directives.
    bool Start(const std::string& folder, uint16_t port, const std::string& extraLocations)
    {
        const std::string conf = folder + "/nginx.conf";
        // Without daemon and master process, nginx stays a single direct child of timeout, so
        // signals and waiting reach it. The pid file, error log and temporary paths all lie in the
        // test folder, so no rights to system folders are needed.
        WriteFile(conf, "daemon off;\nmaster_process off;\nworker_processes 1;\n"
                        "pid " + folder + "/nginx.pid;\nerror_log " + folder + "/error.log;\n"
                        "events { worker_connections 64; }\n"
                        "http {\n  access_log off;\n"
                        "  client_body_temp_path " + folder + "/body;\n"
                        "  proxy_temp_path " + folder + "/proxy;\n"
                        "  fastcgi_temp_path " + folder + "/fastcgi;\n"
                        "  uwsgi_temp_path " + folder + "/uwsgi;\n"
                        "  scgi_temp_path " + folder + "/scgi;\n"
                        "  server {\n    listen 127.0.0.1:" + std::to_string(port) + " ssl http2;\n"
                        "    ssl_certificate " + folder + "/server.pem;\n"
                        "    ssl_certificate_key " + folder + "/server.key;\n"
                        "    root " + folder + "/www;\n" + extraLocations + "  }\n}\n");
        const std::string lifetime = std::to_string(kServerLifetimeSeconds);
        const std::string nginx = NginxPath();
        pid = fork();
        if (pid == 0) {
            // The death signal survives exec, so timeout gets SIGTERM if the test process dies.
            // The group of its own is what lets Stop kill timeout and nginx together without
            // hitting the tests.
            prctl(PR_SET_PDEATHSIG, SIGTERM);
            setpgid(0, 0);
            execlp("timeout", "timeout", lifetime.c_str(), nginx.c_str(), "-p", folder.c_str(), "-e",
                   (folder + "/error.log").c_str(), "-c", conf.c_str(), static_cast<char*>(nullptr));
            // Reached only if exec failed. _exit skips the exit handlers and buffered output that
            // the child copied from the test process.
            _exit(127);
        }
        // 100 attempts 50 ms apart give nginx about 5 seconds. After a failed fork pid is -1 and
        // the loop does not run.
        for (int attempt = 0; attempt < 100 && pid > 0; ++attempt) {
            int fd = ConnectLoopback(port);
            if (fd >= 0) {
                close(fd);
                return true;
            }
            // The child has already ended, for instance because the port was taken, so more
            // waiting is pointless. It is reaped here, and pid is cleared so that Stop does not
            // signal a number that may since belong to another process.
            if (waitpid(pid, nullptr, WNOHANG) == pid) {
                pid = -1;
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return false;
    }

    void Stop()
    {
        if (pid <= 0)
            return;
        // timeout passes SIGTERM on to nginx and ends after it, so waiting for this one child
        // covers both.
        kill(pid, SIGTERM);
        for (int attempt = 0; attempt < 100; ++attempt) {
            if (waitpid(pid, nullptr, WNOHANG) == pid) {
                pid = -1;
                return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        // After about 5 seconds the whole group is killed, hence the minus sign. SIGKILL cannot be
        // passed on, so killing timeout alone would leave nginx running.
        kill(-pid, SIGKILL);
        waitpid(pid, nullptr, 0);
        pid = -1;
    }

    // Does nothing after an earlier Stop, which leaves pid at -1.
    ~Nginx() { Stop(); }

private:
    pid_t pid = -1;
};

// A forward proxy that tunnels CONNECT requests and answers them with an
// HTTP/1.0 status line, as many proxies do. Bounded in time like the test server.
class ConnectProxy {
public:
    // A failed step returns early with port still 0 and no thread started, so users check Port()
    // before relying on the proxy.
    ConnectProxy()
    {
        listenFd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        struct sockaddr_in address = {};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (listenFd < 0 || bind(listenFd, reinterpret_cast<sockaddr*>(&address), sizeof address) ||
            listen(listenFd, 8) ||
            getsockname(listenFd, reinterpret_cast<sockaddr*>(&address), &length))
            return;
        port = ntohs(address.sin_port);
        // Must be set before the thread starts, because Serve reads it through Running() without a
        // lock.
        deadline = std::chrono::steady_clock::now() + std::chrono::seconds(kServerLifetimeSeconds);
        thread = std::thread([this] { Serve(); });
    }

    ~ConnectProxy()
    {
        // The loops see the flag within one 50 ms poll. The listening socket is closed only after
        // the join, since the thread is still using it until then.
        stopping = true;
        if (thread.joinable())
            thread.join();
        if (listenFd >= 0)
            close(listenFd);
    }

    uint16_t Port() const { return port; }
    // Counts the CONNECT requests for which the target could be reached. Atomic because the
    // proxy's thread adds to it while the test reads.
    int Tunnels() const { return tunnels.load(); }

private:
    // Checked in each of the proxy's loops, whose polls last at most 50 ms, so a silent peer
    // cannot hold up the destructor.
    bool Running() const { return !stopping && std::chrono::steady_clock::now() < deadline; }

    // One client at a time is all the tests need.
    void Serve()
    {
        while (Running()) {
            struct pollfd entry = {listenFd, POLLIN, 0};
            if (poll(&entry, 1, 50) <= 0)
                continue;
            int client = accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
            if (client < 0)
                continue;
            Tunnel(client);
            close(client);
        }
    }

    // Serves one client: read the request head, connect to the target, confirm, then relay. Serve
    // closes the client, this method the target connection.
    void Tunnel(int client)
    {
        std::string head;
        char buffer[65536];
        // The head may arrive in several pieces, so it is collected until the blank line. The
        // client waits for the reply before it begins TLS, so no tunnel data is expected yet.
        while (head.find("\r\n\r\n") == std::string::npos && Running()) {
            struct pollfd entry = {client, POLLIN, 0};
            if (poll(&entry, 1, 50) <= 0)
                continue;
            ssize_t got = recv(client, buffer, sizeof buffer, 0);
            if (got <= 0)
                return;
            head.append(buffer, got);
        }
        unsigned targetPort = 0;
        if (sscanf(head.c_str(), "CONNECT 127.0.0.1:%u ", &targetPort) != 1)
            return;
        int server = ConnectLoopback(static_cast<uint16_t>(targetPort));
        if (server < 0)
            return;
        ++tunnels;
        const char reply[] = "HTTP/1.0 200 Connection established\r\n\r\n";
        // sizeof counts the terminating zero, which must not be sent. MSG_NOSIGNAL turns a closed
        // connection into an error, where SIGPIPE would end the test process.
        if (send(client, reply, sizeof reply - 1, MSG_NOSIGNAL) > 0)
            Relay(client, server, buffer, sizeof buffer);
        close(server);
    }

    // Copies bytes both ways unread, so TLS runs end to end between engine and nginx. The first
    // close, error or incomplete send on either side ends the tunnel.
    void Relay(int client, int server, char* buffer, size_t size)
    {
        while (Running()) {
            struct pollfd entries[2] = {{client, POLLIN, 0}, {server, POLLIN, 0}};
            if (poll(entries, 2, 50) <= 0)
                continue;
            for (int i = 0; i < 2; ++i) {
                // Also set for a hang-up or an error; recv then returns 0 or less once the data is
                // used up, and the relay ends.
                if (!entries[i].revents)
                    continue;
                ssize_t got = recv(entries[i].fd, buffer, size, 0);
                // 1 - i picks the opposite end: what arrives from the client (0) goes to the
                // server (1), and the reverse.
                if (got <= 0 || send(entries[1 - i].fd, buffer, got, MSG_NOSIGNAL) != got)
                    return;
            }
        }
    }

    int listenFd = -1;
    uint16_t port = 0;
    std::chrono::steady_clock::time_point deadline;
    std::atomic<bool> stopping{false};
    std::atomic<int> tunnels{0};
    std::thread thread;
};

// Sets environment variables for the length of a scope (empty value: unset).
class ScopedEnvironment {
public:
    explicit ScopedEnvironment(const std::map<std::string, std::string>& values)
    {
        for (const auto& value : values) {
            const char* old = getenv(value.first.c_str());
            // The old value is copied before setenv or unsetenv can invalidate the pointer. The
            // flag tells an unset variable from one set to an empty string, so that each is
            // restored as it was.
            saved.emplace_back(value.first, old ? std::make_pair(true, std::string(old))
                                                : std::make_pair(false, std::string()));
            if (value.second.empty())
                unsetenv(value.first.c_str());
            else
                setenv(value.first.c_str(), value.second.c_str(), 1);
        }
    }
    // Goes back to the values found at construction. Nested scopes must therefore end innermost
    // first, as they do when a test's own scope lies inside the fixture's.
    ~ScopedEnvironment()
    {
        for (const auto& value : saved) {
            if (value.second.first)
                setenv(value.first.c_str(), value.second.second.c_str(), 1);
            else
                unsetenv(value.first.c_str());
        }
    }

private:
    std::vector<std::pair<std::string, std::pair<bool, std::string>>> saved;
};

// Every variable that could change which authority or proxy a transfer uses.
std::map<std::string, std::string> NeutralNetworkEnvironment()
{
    // The empty values make ScopedEnvironment unset these names. Proxy variables are listed in
    // both spellings because programs differ in which they read.
    std::map<std::string, std::string> values;
    for (const char* name : {"SSL_CERT_FILE", "SSL_CERT_DIR", "CURL_CA_BUNDLE", "https_proxy",
                             "HTTPS_PROXY", "http_proxy", "HTTP_PROXY", "all_proxy", "ALL_PROXY",
                             "no_proxy", "NO_PROXY"})
        values[name] = "";
    return values;
}

// Pairs nginx over HTTPS with a plain HTTP server, so redirects can be tested in both directions.
// Each test starts without a known authority and must name one for its transfers to succeed.
class DownloadEngineTls : public testing::Test {
protected:
    void SetUp() override
    {
        if (NginxPath().empty())
            GTEST_SKIP() << "nginx is not installed; the HTTPS cases need it";
        folder = MakeTempFolder("tls");
        ASSERT_TRUE(MakeCertificates(folder));
        ASSERT_EQ(0, g_mkdir((folder + "/www").c_str(), 0700));
        // 300003 bytes with a distinct ending, so a shortened file does not compare equal.
        payload = std::string(300000, 'h') + "end";
        WriteFile(folder + "/www/package.bin", payload);
        ScriptedReply plain;
        plain.body = "over plain http";
        plainServer.Add("/file", plain);
        // nginx reads its locations at startup, so the plain server's URL must be known before the
        // configuration is written.
        const std::string downgrade =
            "    location = /downgrade { return 302 " + plainServer.Url("/file") + "; }\n";
        bool started = false;
        // Each attempt takes a new port, in case another process claimed the last one before nginx
        // could bind it.
        for (int attempt = 0; attempt < 3 && !started; ++attempt) {
            port = FreeLoopbackPort();
            started = nginx.Start(folder, port, downgrade);
        }
        ASSERT_TRUE(started) << ReadFile(folder + "/error.log");
        destination = folder + "/downloaded.bin";
        // From here to TearDown the variables are unset; tests put their own values on top.
        clean.reset(new ScopedEnvironment(NeutralNetworkEnvironment()));
    }

    void TearDown() override
    {
        // The engine is stopped before the environment changes back and before nginx goes away, so
        // no worker sees either happen. This also works after a skipped SetUp: clean is still null
        // and Stop finds no child.
        DownloadManager::CancelAllDownloads();
        DownloadManager::Cleanup();
        clean.reset();
        nginx.Stop();
    }

    std::string HttpsUrl(const std::string& path) const
    {
        return "https://127.0.0.1:" + std::to_string(port) + path;
    }

    TestServer plainServer{kServerLifetimeSeconds};
    Nginx nginx;
    std::string folder;
    std::string payload;
    std::string destination;
    uint16_t port = 0;
    std::unique_ptr<ScopedEnvironment> clean;
};

TEST_F(DownloadEngineTls, ServerOfferingHttp2IsAskedForHttp11)
{
    // The server does offer HTTP/2 to a client that asks for it.
    ProgramRun run;
    const ProgramResult curl = RunProgram({"curl", "-sS", "--http2", "-o", "/dev/null", "-w",
                                           "%{http_version}", "--cacert", folder + "/ca.pem",
                                           HttpsUrl("/package.bin")},
                                          run);
    // Guards the test itself: if nginx offered only HTTP/1.1, the download below would succeed
    // without proving anything.
    ASSERT_EQ("2", curl.out) << curl.err;

    ScopedEnvironment authority({{"SSL_CERT_FILE", folder + "/ca.pem"}});
    const Outcome outcome = Download(HttpsUrl("/package.bin"), destination, Md5Of(payload).c_str());
    // GET_STATUS reads an HTTP/2 status line as 0, so success here means that the engine settled
    // on HTTP/1.1.
    EXPECT_TRUE(outcome.success);
    EXPECT_EQ("", outcome.out);
    EXPECT_TRUE(ReadFile(destination) == payload);
}

TEST_F(DownloadEngineTls, AuthorityComesFromTheEnvironment)
{
    struct Case {
        const char* name;
        const char* variable; // null: none set
        const char* value;    // below the test folder
        bool success;
    };
    const Case cases[] = {
        {"sslCertFile", "SSL_CERT_FILE", "/ca.pem", true},
        {"sslCertDir", "SSL_CERT_DIR", "/authorities", true},
        {"curlCaBundle", "CURL_CA_BUNDLE", "/ca.pem", true},
        {"unknownAuthority", nullptr, nullptr, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::map<std::string, std::string> values;
        // The last case adds nothing, so the certificate's authority stays unknown and the
        // transfer must fail.
        if (c.variable)
            values[c.variable] = folder + c.value;
        // Ends with each pass, so one case's variable does not reach the next.
        ScopedEnvironment environment(values);
        // Removes the previous case's download; otherwise the check for the file's existence could
        // pass on an old one. Nothing is there to remove the first time.
        remove(destination.c_str());
        const Outcome outcome = Download(HttpsUrl("/package.bin"), destination);
        EXPECT_EQ(c.success, outcome.success);
        EXPECT_EQ("", outcome.out);
        EXPECT_EQ(c.success, testing_support::PathExists(destination));
        EXPECT_TRUE(outcome.leftovers.empty());
    }
}

TEST_F(DownloadEngineTls, RedirectMayGoUpToHttpsButNeverDown)
{
    ScopedEnvironment authority({{"SSL_CERT_FILE", folder + "/ca.pem"}});
    const Outcome down = Download(HttpsUrl("/downgrade"), destination);
    EXPECT_FALSE(down.success);
    // The redirect must be refused before it is followed: a count of 0 shows that the plain server
    // was not even asked.
    EXPECT_EQ(0u, plainServer.RequestCount("/file"));
    EXPECT_FALSE(testing_support::PathExists(destination));
    EXPECT_TRUE(down.leftovers.empty());

    ScriptedReply up;
    up.statusLine = "HTTP/1.1 301 Moved Permanently";
    // The same authority is still in force, so the step up to HTTPS can be verified and the
    // payload fetched.
    up.location = HttpsUrl("/package.bin");
    plainServer.Add("/up", up);
    const Outcome upward = Download(plainServer.Url("/up"), destination);
    EXPECT_TRUE(upward.success);
    EXPECT_TRUE(ReadFile(destination) == payload);
}

TEST_F(DownloadEngineTls, ProxyReplyToConnectIsNotTheStatusLine)
{
    // Declared before the environment that names it, so it is still there when the variable is
    // taken back.
    ConnectProxy proxy;
    ASSERT_NE(0, proxy.Port());
    ScopedEnvironment environment({{"SSL_CERT_FILE", folder + "/ca.pem"},
                                   {"https_proxy", "http://127.0.0.1:" +
                                                       std::to_string(proxy.Port())}});
    const Outcome outcome = Download(HttpsUrl("/package.bin"), destination);
    // Shows that the transfer really went through the proxy; a direct connection would succeed as
    // well and prove nothing.
    EXPECT_EQ(1, proxy.Tunnels());
    // The proxy's own reply is an HTTP/1.0 line, which GET_STATUS reads as 0. Success therefore
    // means that the engine judged the request by nginx's status line, which came later through
    // the tunnel.
    EXPECT_TRUE(outcome.success);
    EXPECT_EQ("", outcome.out);
    EXPECT_TRUE(ReadFile(destination) == payload);
}

} // namespace
