/*
 * Forks and execs commands with redirected streams and an adjusted environment, waits for them and
 * turns the wait status into an Outcome. Run and Server both build on Start: Run reaps the child
 * itself, while Server keeps its pid until Stop. InstallWithOrvexSetup has Run start this same
 * executable with the launch option, so that Launch, in a fresh process, starts the installer and
 * leaves its peak memory in a file. The parent reads that file back once Run returns, so the two
 * processes share nothing but the file and the exit status.
 */
#include "BenchSupport.h"

#include <glib.h>
#include <glib/gstdio.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <sstream>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <utility>

namespace bench_support {

namespace {

const int kServerLifetimeSeconds = 1800;
const char* const kSelf = "/proc/self/exe";
const char* const kLaunchOption = "--launch";

} // namespace

// Differences between two calls stay valid when the wall clock is set, which is why durations and
// time limits here are taken from it.
double Now()
{
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

void Fail(const std::string& what)
{
    fprintf(stderr, "%s: %s\n", program_invocation_short_name, what.c_str());
    exit(1);
}

Command Program(std::vector<std::string> argv)
{
    Command command;
    command.argv = std::move(argv);
    return command;
}

// Returns in the parent at once, and the caller must reap the pid. The child never returns: failed
// redirection shows up as exit status 126 and a failed exec as 127, so callers learn of both only
// by waiting.
pid_t Start(const Command& command)
{
    pid_t child = fork();
    if (child < 0)
        Fail("fork failed");
    if (child > 0)
        return child;
    // A group of its own, so that a time limit ends whatever it started too.
    if (command.timeLimitSeconds > 0)
        setpgid(0, 0);
    // This runs after the fork, so the changes reach the child alone and the benchmark's own
    // environment stays as it was.
    for (const auto& variable : command.environment) {
        if (variable.second.empty())
            unsetenv(variable.first.c_str());
        else
            setenv(variable.first.c_str(), variable.second.c_str(), 1);
    }
    const int in = open(command.input.empty() ? "/dev/null" : command.input.c_str(), O_RDONLY);
    const int out = open(command.output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    // _exit rather than exit, because the child holds copies of the parent's unflushed stdio
    // buffers and exit handlers, which must not run twice.
    if (in < 0 || out < 0 || dup2(in, 0) < 0 || dup2(out, 1) < 0 || dup2(out, 2) < 0)
        _exit(126);
    // The pointers borrow the command's strings, which outlive the exec call; execvp needs the
    // null entry at the end.
    std::vector<char*> argv;
    for (const std::string& argument : command.argv)
        argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);
    execvp(argv[0], argv.data());
    _exit(127);
}

Outcome Run(const Command& command)
{
    Outcome outcome;
    // What the run before left to write out would otherwise be written out
    // during this one, and slow whichever side comes next.
    sync();
    const double start = Now();
    const pid_t child = Start(command);
    const bool limited = command.timeLimitSeconds > 0;
    int status = 0;
    rusage usage;
    for (;;) {
        // With a limit the wait polls; without one it blocks. After a timeout it blocks too, since
        // the killed child still has to be reaped and its usage collected. An interrupted wait
        // returns -1 with EINTR, matches no branch below and is simply retried.
        const pid_t done = wait4(child, &status, limited && !outcome.timedOut ? WNOHANG : 0, &usage);
        if (done == child)
            break;
        if (done < 0 && errno != EINTR)
            Fail("wait4 failed for " + command.argv[0]);
        if (done == 0 && Now() - start > command.timeLimitSeconds) {
            // The negative pid addresses the whole process group, which exists because Start calls
            // setpgid whenever a limit is set.
            kill(-child, SIGKILL);
            outcome.timedOut = true;
        } else if (done == 0) {
            usleep(20 * 1000);
        }
    }
    outcome.seconds = Now() - start;
    outcome.peakKilobytes = usage.ru_maxrss;
    // A command that exits with 3 gives 3; one ended by a signal gives -1, so it can't pass for
    // success.
    outcome.exitStatus = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    outcome.ok = outcome.exitStatus == 0 && !outcome.timedOut;
    return outcome;
}

void MustRun(const Command& command, double& seconds)
{
    Outcome outcome = Run(command);
    if (!outcome.ok)
        Fail(command.argv[0] + " failed: " + command.argv.back());
    seconds += outcome.seconds;
}

void MakeFolder(const std::string& path)
{
    if (g_mkdir_with_parents(path.c_str(), 0755) != 0)
        Fail("cannot create " + path);
}

// An absent file and an empty one both give an empty string, which the wait for the server's port
// relies on. The text ends at the first zero byte, as it is copied from a C string.
std::string ReadText(const std::string& path)
{
    char* text = nullptr;
    if (!g_file_get_contents(path.c_str(), &text, nullptr, nullptr))
        return std::string();
    std::string result = text;
    g_free(text);
    return result;
}

void RemoveTree(const std::string& path)
{
    Run(Program({"rm", "-rf", "--one-file-system", path}));
}

Server::Server(const std::string& root, const std::string& portFile, const ServerOptions& options)
{
    Command command;
    command.argv = {ORVEX_TEST_SERVER_EXECUTABLE, "--root", root, "--lifetime",
                    std::to_string(kServerLifetimeSeconds), "--port-file", portFile};
    if (options.bytesPerSecond > 0)
        command.argv.insert(command.argv.end(), {"--pace", std::to_string(options.bytesPerSecond)});
    if (options.dropAfterBytes > 0)
        command.argv.insert(command.argv.end(), {"--drop-after", std::to_string(options.dropAfterBytes)});
    if (!options.logFile.empty())
        command.argv.insert(command.argv.end(), {"--log", options.logFile});
    // A port file left by an earlier server would be read as this one's port, so it has to go
    // before the start.
    g_unlink(portFile.c_str());
    m_pid = Start(command);
    // 100 tries of 100 ms make up the ten seconds. The trailing newline is stripped because the
    // port goes straight into Url: "8080\n" becomes "8080".
    for (int tries = 0; tries < 100 && m_port.empty(); ++tries) {
        usleep(100 * 1000);
        m_port = ReadText(portFile);
        while (!m_port.empty() && (m_port.back() == '\n'))
            m_port.pop_back();
    }
    if (m_port.empty())
        Fail("the test server did not start");
}

Server::~Server()
{
    Stop();
}

void Server::Stop()
{
    // The pid test matters: kill with -1 would signal every process the user may signal. Resetting
    // m_pid below makes a second call harmless, so the destructor can follow an explicit Stop.
    if (m_pid > 0 && kill(m_pid, SIGTERM) == 0)
        waitpid(m_pid, nullptr, 0);
    m_pid = -1;
}

std::string Server::Url(const std::string& path) const
{
    return "http://127.0.0.1:" + m_port + "/" + path;
}

// Expects tab-separated lines of status, bytes, method and target. Repeated requests for one
// package add up, so the total can exceed PackageBytes; status and method are read only to reach
// the target.
uint64_t PackageBytesSent(const std::string& logFile, const SampleRelease& release)
{
    std::istringstream log(ReadText(logFile));
    uint64_t total = 0;
    std::string line;
    while (std::getline(log, line)) {
        std::istringstream fields(line);
        std::string status, bytes, method, target;
        if (line.empty() || line[0] == '#' || !std::getline(fields, status, '\t') ||
            !std::getline(fields, bytes, '\t') || !std::getline(fields, method, '\t') ||
            !std::getline(fields, target, '\t'))
            continue;
        for (const SampleComponent& component : release.components)
            if (target == "/" + component.fileName)
                total += strtoull(bytes.c_str(), nullptr, 10);
    }
    return total;
}

uint64_t PackageBytes(const SampleRelease& release)
{
    uint64_t total = 0;
    for (const SampleComponent& component : release.components)
        total += SizeOfFile(release.folder + "/" + component.fileName);
    return total;
}

std::string InstallerLog(const std::string& work)
{
    return work + "/installer.log";
}

Outcome InstallWithOrvexSetup(const std::string& work, const Server& server, const SampleRelease& release,
                              double timeLimitSeconds, unsigned cores)
{
    const std::string settings = work + "/settings.ini";
    // Cuts the folder and its slash: with folder "/w/release", "/w/release/a/list" becomes
    // "a/list", the form Url takes. The list must therefore lie inside the release folder.
    const std::string list = release.componentListPath.substr(release.folder.size() + 1);
    const std::string text = "[settings]\nlist=" + server.Url(list) + "\n";
    const std::string answer = work + "/answer";
    if (!g_file_set_contents(settings.c_str(), text.c_str(), -1, nullptr) ||
        !g_file_set_contents(answer.c_str(), "y\n", -1, nullptr))
        Fail("cannot write into " + work);
    const std::string home = work + "/home";
    for (const char* folder : {"/home/.local/share", "/home/.config", "/home/.cache", "/tmp"})
        MakeFolder(work + folder);

    const std::string peakFile = work + "/installer.peak";
    Command command;
    // Everything after the peak file is the command Launch executes. With cores at 4 it begins
    // with "taskset -c 0-3".
    command.argv = {kSelf, kLaunchOption, peakFile};
    // taskset execs the installer in its own process, so the peak is still the installer's.
    if (cores > 0)
        command.argv.insert(command.argv.end(), {"taskset", "-c", "0-" + std::to_string(cores - 1)});
    command.argv.insert(command.argv.end(), {ORVEX_SETUP_EXECUTABLE, "-u", "--inifile", settings, "-l",
                                             work + "/installed", "--components", "All"});
    command.input = answer;
    command.output = InstallerLog(work);
    command.environment = {{"HOME", home},
                           {"XDG_DATA_HOME", home + "/.local/share"},
                           {"XDG_CONFIG_HOME", home + "/.config"},
                           {"XDG_CACHE_HOME", home + "/.cache"},
                           {"TMPDIR", work + "/tmp"},
                           {"DISPLAY", ""},
                           {"WAYLAND_DISPLAY", ""}};
    command.timeLimitSeconds = timeLimitSeconds;
    Outcome outcome = Run(command);
    outcome.ok = outcome.ok && access((work + "/installed/Editor/Orvex").c_str(), X_OK) == 0;
    // Replaces the figure from Run, which covers the launcher as well. At a timeout the group kill
    // takes the launcher too, so the file may be missing and a peak of 0 is accepted; otherwise
    // that is fatal.
    outcome.peakKilobytes = strtol(ReadText(peakFile).c_str(), nullptr, 10);
    if (outcome.peakKilobytes <= 0 && !outcome.timedOut)
        Fail("no peak memory recorded in " + peakFile);
    return outcome;
}

std::string MakeWorkFolder(const char* pattern)
{
    char* made = g_dir_make_tmp(pattern, nullptr);
    if (!made)
        Fail("cannot create a work folder");
    const std::string folder = made;
    g_free(made);
    return folder;
}

bool ReadSizeAndRuns(int argc, char** argv, unsigned long long& megabytes, int& runs, const char* note)
{
    // Parsing overwrites megabytes, so the default is saved for the usage line. runs is assigned
    // only on success and still holds its own default there.
    const unsigned long long defaultMegabytes = megabytes;
    // Kept as long until the range check, so a huge number is rejected instead of being narrowed
    // to an int that might look valid.
    long wanted = runs;
    bool usable = true;
    for (int i = 1; i < argc; ++i) {
        // An option given last, without a value, falls through to unusable. A value without digits
        // parses as 0 and fails the range check below.
        if (strcmp(argv[i], "--extra-mb") == 0 && i + 1 < argc)
            megabytes = strtoull(argv[++i], nullptr, 10);
        else if (strcmp(argv[i], "--runs") == 0 && i + 1 < argc)
            wanted = strtol(argv[++i], nullptr, 10);
        else
            usable = false;
    }
    if (usable && megabytes >= 10 && wanted >= 1 && wanted <= 100) {
        runs = static_cast<int>(wanted);
        return true;
    }
    fprintf(stderr, "usage: %s [--extra-mb N] [--runs R], N at least 10 (default %llu), R from 1 to 100 (default %d)%s\n",
            program_invocation_short_name, defaultMegabytes, runs, note);
    return false;
}

bool IsLaunch(int argc, char** argv)
{
    return argc > 1 && strcmp(argv[1], kLaunchOption) == 0;
}

// A process's peak starts at its parent's resident size when it was forked
// (exec keeps the high-water mark of the image it replaces), and a benchmark
// is large once it has written a release; a launcher fresh from exec is small,
// so the peak of its child is the installer's own.
int Launch(int argc, char** argv)
{
    // The smallest valid call has the program, the option, the peak file and a command, hence four
    // arguments.
    if (argc < 4)
        return 2;
    const pid_t child = fork();
    if (child < 0)
        return 126;
    if (child == 0) {
        execvp(argv[3], argv + 3);
        _exit(127);
    }
    int status = 0;
    rusage usage;
    if (wait4(child, &status, 0, &usage) != child)
        return 126;
    const std::string peak = std::to_string(usage.ru_maxrss) + "\n";
    // Written before the status is looked at, so a command that fails still leaves its peak.
    if (!g_file_set_contents(argv[2], peak.c_str(), -1, nullptr))
        return 126;
    // Passes the command's own status on, so Run sees 3 when the installer exits with 3. Death by
    // a signal becomes 126, since the launcher itself exits normally.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 126;
}

} // namespace bench_support
