// Console runs that wait for something that does not come, each ended by each
// of SIGINT, SIGTERM and SIGHUP: the real executable against the sample release
// on loopback, with what it waits on (a lock, a FIFO, a silent server, a slow
// hash) made by the test.
#include <gtest/gtest.h>

#include <glib.h>

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <map>
#include <memory>
#include <netinet/in.h>
#include <poll.h>
#include <string>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "install/InstallLock.h"
#include "support/BackgroundProgram.h"
#include "support/ServedRelease.h"
#include "support/TestSupport.h"

using namespace testing_support;

namespace {

// How long a run may take to reach its wait, and to end once signalled.
const int kReachBoundMs = 30000;
const int kEndBoundMs = 10000;
const int kFinishSeconds = 10;
// Far beyond kEndBoundMs: a run that only ended when its wait did would fail.
const int kSilenceMs = 120000;
const off_t kSparsePackageBytes = 64LL * 1024 * 1024 * 1024;
// A loopback address of its own: no resolver of the machine listens there.
const char* const kSilentNameServer = "127.83.1.1";

// Descriptors a case holds while the run waits (a lock, a FIFO's writer).
struct Held {
    std::vector<int> descriptors;
    Held() = default;
    Held(const Held&) = delete;
    Held& operator=(const Held&) = delete;
    ~Held()
    {
        for (int fd : descriptors)
            close(fd);
    }
};

// A run that will wait, and how the test sees that it does.
struct Waiting {
    std::vector<std::string> launcher; // starts the executable, which follows with the arguments; empty: none
    std::vector<std::string> arguments;
    std::string cue;                   // output that shows the wait; empty: none
    std::function<bool()> waits;       // polled after the cue until true; empty: the cue is enough
    std::shared_ptr<Held> held = std::make_shared<Held>();
    std::string unavailable;           // why the case cannot be set up here
};

// A descriptor on path locked the way another run holds it.
int LockedBy(const std::string& path)
{
    const int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (fd != -1 && flock(fd, LOCK_EX | LOCK_NB) != 0) {
        close(fd);
        return -1;
    }
    EXPECT_NE(fd, -1) << path << ": " << strerror(errno);
    return fd;
}

// A FIFO nobody writes to; the run waits at it once it has opened it, which
// is when a writer's non-blocking open succeeds. The writer stays, silent.
Waiting AtSilentFifo(const std::string& option)
{
    const std::string fifo = MakeTempFolder("fifo") + "/settings.ini";
    Waiting waiting;
    waiting.arguments = {"--list-components", option, fifo};
    if (mkfifo(fifo.c_str(), 0600) != 0) {
        ADD_FAILURE() << fifo << ": " << strerror(errno);
        return waiting;
    }
    std::shared_ptr<Held> held = waiting.held;
    waiting.waits = [fifo, held] {
        const int writer = open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        if (writer != -1)
            held->descriptors.push_back(writer);
        return writer != -1;
    };
    return waiting;
}

// Whether a mount namespace of its own can be had here: in a chroot, the
// root is no mount point and its propagation cannot be made private.
bool PrivateMountNamespaceWorks(const char* unshare)
{
    const ProgramResult result = RunProgram({unshare, "--mount", "--propagation", "private", "/bin/true"}, ProgramRun());
    return !result.timedOut && result.exitStatus == 0;
}

// Whether host names are looked up at the name servers of /etc/resolv.conf
// (and no local resolver daemon answers first).
bool LooksUpNamesThroughResolvConf()
{
    for (const std::string& line : SplitLines(ReadFile("/etc/nsswitch.conf"))) {
        if (line.rfind("hosts:", 0) == 0)
            return line.find(" dns") != std::string::npos && line.find("resolve") == std::string::npos &&
                   PathExists("/etc/resolv.conf");
    }
    return false;
}

// A UDP socket on port 53 that takes questions and never answers; -1 when
// it cannot be had.
int SilentNameServer()
{
    const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    struct sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_port = htons(53);
    if (fd == -1 || inet_pton(AF_INET, kSilentNameServer, &address.sin_addr) != 1 ||
        bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        if (fd != -1)
            close(fd);
        return -1;
    }
    return fd;
}

class InterruptedWait;

struct WaitCase {
    const char* name;
    Waiting (InterruptedWait::*prepare)();
};

class InterruptedWait : public ServedReleaseTest, public ::testing::WithParamInterface<WaitCase> {
public:
    Waiting AtLicenseQuestion()
    {
        Waiting waiting;
        waiting.arguments = Unattended({});
        waiting.cue = "(y/n)\n";
        return waiting;
    }

    Waiting ForInstallLock()
    {
        const std::string target = MakeTempFolder("locked") + "/Orvex";
        Waiting waiting;
        waiting.arguments = Unattended({"--accept-license", "--install-location", target});
        waiting.cue = "Waiting for another installation into '";
        g_mkdir_with_parents(target.c_str(), 0755);
        const int lock = LockedBy(target + "/" + InstallLock::kFileName);
        if (lock != -1)
            waiting.held->descriptors.push_back(lock);
        return waiting;
    }

    Waiting ForSilentListServer()
    {
        ScriptedReply silent = Reply("[Editor]\ntitle=Editor\n");
        silent.delayBeforeStatusMs = kSilenceMs;
        server.Add("/silent.ini", silent);
        const std::string silentSettings = MakeTempFolder("silent") + "/settings.ini";
        WriteFile(silentSettings, "[settings]\nsilent=" + server.Url("/silent.ini") + "\n");
        Waiting waiting;
        waiting.arguments = {"--list-components", "--inifile", silentSettings};
        waiting.waits = RequestedAgain("/silent.ini");
        return waiting;
    }

    Waiting AtSettingsFifo() { return AtSilentFifo("--inifile"); }

    Waiting AtComponentListFifo() { return AtSilentFifo("--use-component-list"); }

    Waiting ForPartLockedByAnotherRun()
    {
        const std::string downloads = MakeTempFolder("shared");
        Waiting waiting;
        waiting.arguments = Unattended({"--accept-license", "--download-location", downloads});
        waiting.cue = "Waiting for another installation to finish downloading '";
        const int lock = LockedBy(downloads + "/" + PackageOf(*release, "Orvex") + ".part");
        if (lock != -1)
            waiting.held->descriptors.push_back(lock);
        return waiting;
    }

    Waiting ForRetryDelay()
    {
        ScriptedReply busy = Reply("busy", "HTTP/1.1 503 Service Unavailable");
        busy.headers = {"Retry-After: 50"};
        server.Add(EditorPackagePath(), busy);
        Waiting waiting;
        waiting.arguments = Unattended({"--accept-license"});
        waiting.cue = "Retrying '";
        return waiting;
    }

    Waiting ForStalledTransfer()
    {
        ScriptedReply stalled = Reply(ReadFile(release->folder + EditorPackagePath()));
        stalled.delayAfterHeadersMs = kSilenceMs;
        server.Add(EditorPackagePath(), stalled);
        Waiting waiting;
        waiting.arguments = Unattended({"--accept-license"});
        waiting.cue = "Downloading Orvex Editor\n";
        waiting.waits = RequestedAgain(EditorPackagePath());
        return waiting;
    }

    Waiting WhileHashingReusedPackage() { return WithSparsePackageIn(MakeTempFolder("reused")); }

    // A download folder the run cannot write to is used only when it holds
    // every package, which it hashes before anything is fetched. Read-only
    // for root too: bound read-only in a mount namespace of the run's own.
    Waiting WhileHashingPackageOfReadOnlyFolder()
    {
        const std::string downloads = MakeTempFolder("read-only");
        Waiting waiting = WithSparsePackageIn(downloads);
        waiting.cue = "Available space: ";
        g_autofree char* unshare = g_find_program_in_path("unshare");
        if (geteuid() != 0 || !unshare || !PrivateMountNamespaceWorks(unshare)) {
            waiting.unavailable = "a read-only bind mount needs root, unshare and a private mount namespace";
            return waiting;
        }
        waiting.launcher = {unshare, "--mount", "--propagation", "private", "/bin/sh", "-c",
                            "mount --bind \"$0\" \"$0\" && mount -o remount,bind,ro \"$0\" && exec \"$@\"",
                            downloads};
        return waiting;
    }

    // The list's host is looked up at a name server that never answers: a
    // socket of the test's own, which the run's resolv.conf names (bound over
    // the system's in a mount namespace of the run's own).
    Waiting ForNameLookupThatNeverEnds()
    {
        Waiting waiting;
        const std::string folder = MakeTempFolder("lookup");
        const std::string lookupSettings = folder + "/settings.ini";
        const std::string resolver = folder + "/resolv.conf";
        WriteFile(lookupSettings, "[settings]\nlist=http://orvex-list.example.net/components.ini\n");
        WriteFile(resolver, std::string("nameserver ") + kSilentNameServer + "\noptions timeout:30 attempts:3\n");
        waiting.arguments = {"--list-components", "--inifile", lookupSettings};
        g_autofree char* unshare = g_find_program_in_path("unshare");
        const int nameServer = geteuid() == 0 && unshare && PrivateMountNamespaceWorks(unshare) &&
                                       LooksUpNamesThroughResolvConf()
                                   ? SilentNameServer()
                                   : -1;
        if (nameServer == -1) {
            waiting.unavailable = "a name server of the test's own needs root, unshare, a private mount namespace, "
                                  "lookups through /etc/resolv.conf and a free port 53";
            return waiting;
        }
        waiting.held->descriptors.push_back(nameServer);
        waiting.launcher = {unshare, "--mount", "--propagation", "private", "/bin/sh", "-c",
                            "mount --bind \"$0\" /etc/resolv.conf && exec \"$@\"", resolver};
        // Once the question has come, the run waits for its answer.
        waiting.waits = [nameServer] {
            struct pollfd question = {nameServer, POLLIN, 0};
            return poll(&question, 1, 0) == 1;
        };
        return waiting;
    }

private:
    // A package in the download folder whose digest takes far longer than the
    // bound to compute: a sparse file of zeros.
    Waiting WithSparsePackageIn(const std::string& downloads)
    {
        Waiting waiting;
        waiting.arguments = Unattended({"--accept-license", "--download-location", downloads});
        waiting.cue = "Verifying Orvex Editor\n";
        const std::string package = downloads + EditorPackagePath();
        const int fd = open(package.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
        EXPECT_EQ(ftruncate(fd, kSparsePackageBytes), 0) << strerror(errno);
        close(fd);
        return waiting;
    }

    std::string EditorPackagePath() const { return "/" + PackageOf(*release, "Orvex"); }

    std::vector<std::string> Unattended(std::vector<std::string> extra) const
    {
        std::vector<std::string> arguments = {"--unattended", "--inifile", settings};
        if (std::find(extra.begin(), extra.end(), "--install-location") == extra.end())
            extra.insert(extra.end(), {"--install-location", MakeTempFolder("target") + "/Orvex"});
        arguments.insert(arguments.end(), extra.begin(), extra.end());
        return arguments;
    }

    size_t RequestsFor(const std::string& path) const
    {
        size_t count = 0;
        for (const RequestRecord& request : server.Requests())
            count += request.target == path;
        return count;
    }

    // True once path is asked for again: by the run that is now starting.
    std::function<bool()> RequestedAgain(const std::string& path) const
    {
        const size_t before = RequestsFor(path);
        return [this, path, before] { return RequestsFor(path) > before; };
    }
};

const WaitCase kWaits[] = {
    {"LicenseQuestionWithSilentInput", &InterruptedWait::AtLicenseQuestion},
    {"InstallLockHeldByAnotherRun", &InterruptedWait::ForInstallLock},
    {"ListServerThatNeverAnswers", &InterruptedWait::ForSilentListServer},
    {"NameLookupThatNeverEnds", &InterruptedWait::ForNameLookupThatNeverEnds},
    {"SettingsFileThatIsASilentFifo", &InterruptedWait::AtSettingsFifo},
    {"ComponentListThatIsASilentFifo", &InterruptedWait::AtComponentListFifo},
    {"PartFileLockedByAnotherRun", &InterruptedWait::ForPartLockedByAnotherRun},
    {"RetryDelayAServerAskedFor", &InterruptedWait::ForRetryDelay},
    {"PackageTransferThatStalls", &InterruptedWait::ForStalledTransfer},
    {"HashOfALargeReusedPackage", &InterruptedWait::WhileHashingReusedPackage},
    {"HashOfAPackageInAReadOnlyDownloadFolder", &InterruptedWait::WhileHashingPackageOfReadOnlyFolder},
};

bool ReachesItsWait(BackgroundProgram& run, const Waiting& waiting)
{
    if (!waiting.cue.empty() && !run.WaitForOutput(waiting.cue, kReachBoundMs))
        return false;
    const gint64 deadline = g_get_monotonic_time() + kReachBoundMs * 1000LL;
    while (waiting.waits && !waiting.waits()) {
        if (g_get_monotonic_time() > deadline)
            return false;
        g_usleep(20 * 1000);
    }
    return true;
}

} // namespace

// Whatever the run waits for, the signal ends it: its last line says so and
// it exits with 128 plus the signal's number.
TEST_P(InterruptedWait, EachSignalEndsTheRun)
{
    const struct {
        int number;
        int exitStatus;
    } signals[] = {{SIGINT, 130}, {SIGTERM, 143}, {SIGHUP, 129}};
    for (const auto& signal : signals) {
        SCOPED_TRACE(strsignal(signal.number));
        Waiting waiting = (this->*GetParam().prepare)();
        if (!waiting.unavailable.empty())
            GTEST_SKIP() << waiting.unavailable;
        std::vector<std::string> argv = waiting.launcher;
        argv.push_back(ORVEX_SETUP_EXECUTABLE);
        argv.insert(argv.end(), waiting.arguments.begin(), waiting.arguments.end());
        BackgroundProgram run(argv, {});
        ASSERT_TRUE(run.Started());
        ASSERT_TRUE(ReachesItsWait(run, waiting)) << run.Output();
        run.Signal(signal.number);
        // Standard input stays open until the run has ended: its end would be an answer.
        EXPECT_TRUE(run.WaitForOutput("Installation interrupted\n", kEndBoundMs)) << run.Output();
        const ProgramResult result = run.Finish(kFinishSeconds);
        ASSERT_FALSE(result.timedOut) << result.out;
        EXPECT_EQ(result.exitStatus, signal.exitStatus) << result.out;
        const std::vector<std::string> lines = SplitLines(result.out);
        ASSERT_FALSE(lines.empty());
        EXPECT_EQ(lines.back(), "Installation interrupted");
    }
}

INSTANTIATE_TEST_SUITE_P(Waits, InterruptedWait, ::testing::ValuesIn(kWaits),
                         [](const ::testing::TestParamInfo<WaitCase>& info) { return std::string(info.param.name); });
