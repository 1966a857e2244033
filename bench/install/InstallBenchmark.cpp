// Installs a release of about 300 MB (--extra-mb N to change it) from the
// loopback server with OrvexSetup in unattended mode, then does the same work
// with curl -o, md5sum and tar -xJf one package after the other (bsdtar opens
// the xar of a .pkg first), and times xz -dc alone over the same streams.
// The packages hold editor-like content at xz's default preset. Each side runs
// --runs R times (default 3), alternating, and the best time of each counts,
// so a busy machine disturbs the comparison less.
// Prints one line: both times, their ratio, the decoding floor, the packages'
// compression, and the installer's peak resident memory at full and at a
// quarter of the size. At a quarter every payload still fills the xz
// dictionary (8 MiB) and every download the digest's buffer, so a difference
// between the two peaks is growth with package size, not buffers filling up.
#include <glib.h>
#include <glib/gstdio.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <map>
#include <utility>
#include <string>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "SampleRelease.h"

extern char** environ;

namespace {

const int kServerLifetimeSeconds = 1800;
const char* const kSelf = "/proc/self/exe";
const char* const kLaunchOption = "--launch";

struct Outcome {
    double seconds = 0;
    long peakKilobytes = 0;
    bool ok = false;
};

double Now()
{
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

[[noreturn]] void Fail(const std::string& what)
{
    fprintf(stderr, "bench_install: %s\n", what.c_str());
    exit(1);
}

struct Command {
    std::vector<std::string> argv;
    std::string input;                             // a file for standard input; empty: /dev/null
    std::string output = "/dev/null";              // standard output and error
    std::map<std::string, std::string> environment; // set on top of ours; empty value unsets
};

Command Program(std::vector<std::string> argv)
{
    Command command;
    command.argv = std::move(argv);
    return command;
}

pid_t Start(const Command& command)
{
    pid_t child = fork();
    if (child < 0)
        Fail("fork failed");
    if (child > 0)
        return child;
    for (const auto& variable : command.environment) {
        if (variable.second.empty())
            unsetenv(variable.first.c_str());
        else
            setenv(variable.first.c_str(), variable.second.c_str(), 1);
    }
    const int in = open(command.input.empty() ? "/dev/null" : command.input.c_str(), O_RDONLY);
    const int out = open(command.output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (in < 0 || out < 0 || dup2(in, 0) < 0 || dup2(out, 1) < 0 || dup2(out, 2) < 0)
        _exit(126);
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
    const double start = Now();
    const pid_t child = Start(command);
    int status = 0;
    rusage usage;
    if (wait4(child, &status, 0, &usage) != child)
        Fail("wait4 failed for " + command.argv[0]);
    outcome.seconds = Now() - start;
    outcome.peakKilobytes = usage.ru_maxrss;
    outcome.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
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

std::string ReadText(const std::string& path)
{
    char* text = nullptr;
    if (!g_file_get_contents(path.c_str(), &text, nullptr, nullptr))
        return std::string();
    std::string result = text;
    g_free(text);
    return result;
}

class Server {
public:
    Server(const std::string& root, const std::string& portFile)
    {
        Command command;
        command.argv = {ORVEX_TEST_SERVER_EXECUTABLE, "--root", root, "--lifetime",
                        std::to_string(kServerLifetimeSeconds), "--port-file", portFile};
        m_pid = Start(command);
        for (int tries = 0; tries < 100 && m_port.empty(); ++tries) {
            usleep(100 * 1000);
            m_port = ReadText(portFile);
            while (!m_port.empty() && (m_port.back() == '\n'))
                m_port.pop_back();
        }
        if (m_port.empty())
            Fail("the test server did not start");
    }
    ~Server()
    {
        if (kill(m_pid, SIGTERM) == 0)
            waitpid(m_pid, nullptr, 0);
    }
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    std::string Url(const std::string& path) const { return "http://127.0.0.1:" + m_port + "/" + path; }

private:
    pid_t m_pid = -1;
    std::string m_port;
};

struct Measurement {
    Outcome installer;
    double pipeline = 0;
    double decodeOnly = 0;
    uint64_t packageBytes = 0;
    uint64_t installedBytes = 0;
};

// The installer's run: its own HOME, XDG folders and TMPDIR inside work, no display.
Outcome InstallWithOrvexSetup(const std::string& work, const Server& server, const SampleRelease& release)
{
    const std::string settings = work + "/settings.ini";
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
    command.argv = {kSelf, kLaunchOption, peakFile, ORVEX_SETUP_EXECUTABLE, "-u", "--inifile", settings,
                    "-l", work + "/installed", "--components", "All"};
    command.input = answer;
    command.output = work + "/installer.log";
    command.environment = {{"HOME", home},
                           {"XDG_DATA_HOME", home + "/.local/share"},
                           {"XDG_CONFIG_HOME", home + "/.config"},
                           {"XDG_CACHE_HOME", home + "/.cache"},
                           {"TMPDIR", work + "/tmp"},
                           {"DISPLAY", ""},
                           {"WAYLAND_DISPLAY", ""}};
    Outcome outcome = Run(command);
    if (!outcome.ok || access((work + "/installed/Editor/Orvex").c_str(), X_OK) != 0)
        Fail("OrvexSetup did not install the release; see " + command.output);
    outcome.peakKilobytes = strtol(ReadText(peakFile).c_str(), nullptr, 10);
    if (outcome.peakKilobytes <= 0)
        Fail("no peak memory recorded in " + peakFile);
    return outcome;
}

// The same work by hand: fetch, check, unpack, package after package.
void InstallByHand(const std::string& work, const Server& server, const SampleRelease& release,
                   Measurement& measurement)
{
    const std::string downloads = work + "/pipeline-downloads";
    const std::string installed = work + "/pipeline-installed";
    MakeFolder(downloads);
    MakeFolder(installed);
    std::vector<std::string> streams; // the xz streams, for the decoding floor
    int index = 0;
    for (const SampleComponent& component : release.components) {
        const std::string package = downloads + "/" + component.fileName;
        MustRun(Program({"curl", "-s", "-f", "-o", package, server.Url(component.fileName)}), measurement.pipeline);
        MustRun(Program({"md5sum", package}), measurement.pipeline);
        if (!g_str_has_suffix(package.c_str(), ".pkg")) {
            MustRun(Program({"tar", "-xJf", package, "-C", installed}), measurement.pipeline);
            streams.push_back(package);
            continue;
        }
        const std::string opened = work + "/pipeline-pkg-" + std::to_string(++index);
        const std::string target = installed + "/pkg-" + std::to_string(index);
        MakeFolder(opened);
        MakeFolder(target);
        MustRun(Program({"bsdtar", "-xf", package, "-C", opened}), measurement.pipeline);
        MustRun(Program({"tar", "-xJf", opened + "/Payload", "-C", target}), measurement.pipeline);
        streams.push_back(opened + "/Payload");
    }
    for (const std::string& stream : streams)
        MustRun(Program({"xz", "-dc", stream}), measurement.decodeOnly);
}

void RemoveTree(const std::string& path)
{
    Run(Program({"rm", "-rf", "--one-file-system", path}));
}

// Best times over the runs; the highest peak, since memory should not depend on luck.
Measurement Measure(const std::string& work, uint64_t extraBytes, int runs)
{
    MakeFolder(work);
    SampleReleaseOptions options;
    options.extraBytes = extraBytes;
    SampleRelease release = BuildSampleRelease(work + "/release", options);
    if (release.componentListPath.empty())
        Fail("cannot build the sample release in " + work);
    Server server(release.folder, work + "/port");
    Measurement best;
    for (const SampleComponent& component : release.components) {
        best.packageBytes += SizeOfFile(release.folder + "/" + component.fileName);
        best.installedBytes += component.installedSize;
    }
    for (int run = 0; run < runs; ++run) {
        const std::string folder = work + "/run";
        Measurement measurement;
        MakeFolder(folder);
        measurement.installer = InstallWithOrvexSetup(folder, server, release);
        InstallByHand(folder, server, release, measurement);
        RemoveTree(folder);
        if (run == 0 || measurement.installer.seconds < best.installer.seconds)
            best.installer.seconds = measurement.installer.seconds;
        if (run == 0 || measurement.pipeline < best.pipeline)
            best.pipeline = measurement.pipeline;
        if (run == 0 || measurement.decodeOnly < best.decodeOnly)
            best.decodeOnly = measurement.decodeOnly;
        if (measurement.installer.peakKilobytes > best.installer.peakKilobytes)
            best.installer.peakKilobytes = measurement.installer.peakKilobytes;
    }
    return best;
}

// bench_install --launch PEAK-FILE PROGRAM ARGUMENTS...: runs the program and
// writes its peak resident size in kB to PEAK-FILE. A process's peak starts at
// its parent's resident size when it was forked (exec keeps the high-water
// mark of the image it replaces), and this process is large once it has
// written a release; a launcher fresh from exec is small, so the peak of its
// child is the installer's own.
int Launch(int argc, char** argv)
{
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
    if (!g_file_set_contents(argv[2], peak.c_str(), -1, nullptr))
        return 126;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 126;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc > 1 && strcmp(argv[1], kLaunchOption) == 0)
        return Launch(argc, argv);
    unsigned long long megabytes = 300;
    long runs = 3;
    bool usable = true;
    for (int i = 1; i < argc; ++i) {
        if (strcmp(argv[i], "--extra-mb") == 0 && i + 1 < argc)
            megabytes = strtoull(argv[++i], nullptr, 10);
        else if (strcmp(argv[i], "--runs") == 0 && i + 1 < argc)
            runs = strtol(argv[++i], nullptr, 10);
        else
            usable = false;
    }
    // Below 10 MB the small run would carry too little extra data to tell
    // anything, and with none at all the payloads are not tar.xz.
    if (!usable || megabytes < 10 || runs < 1 || runs > 100) {
        fprintf(stderr, "usage: bench_install [--extra-mb N] [--runs R], N at least 10 (default 300), "
                        "R from 1 to 100 (default 3)\n");
        return 2;
    }
    char* work = g_dir_make_tmp("orvex-bench-XXXXXX", nullptr);
    if (!work)
        Fail("cannot create a work folder");
    const uint64_t bytes = megabytes * 1024 * 1024;
    const Measurement small = Measure(std::string(work) + "/small", bytes / 4, static_cast<int>(runs));
    RemoveTree(std::string(work) + "/small");
    const Measurement full = Measure(std::string(work) + "/full", bytes, static_cast<int>(runs));
    RemoveTree(work);
    g_free(work);

    const double ratio = full.installer.seconds / full.pipeline;
    printf("install of %llu MB (packages %.1f MB, xz %.1fx), best of %ld: OrvexSetup -u %.2f s, "
           "curl+md5sum+tar %.2f s, ratio %.2f (target <= 1.0); xz -dc alone %.2f s (%.0f%% of the pipeline); "
           "OrvexSetup peak RSS %.1f MB (%.1f MB at %llu MB; target < 40 MB)\n",
           megabytes, full.packageBytes / 1048576.0,
           static_cast<double>(full.installedBytes) / static_cast<double>(full.packageBytes), runs,
           full.installer.seconds, full.pipeline, ratio, full.decodeOnly, 100.0 * full.decodeOnly / full.pipeline,
           full.installer.peakKilobytes / 1024.0, small.installer.peakKilobytes / 1024.0, megabytes / 4);
    return 0;
}
