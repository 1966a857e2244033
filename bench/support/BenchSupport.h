// What the benchmarks share: running programs and timing them, a loopback
// orvex-test-server of their own, and unattended OrvexSetup installations with
// the installer's own peak resident memory. For single-threaded programs (Start
// forks) whose main hands "--launch" to Launch first; Fail ends the program
// with a message, and nothing else here exits.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "SampleRelease.h"

namespace bench_support {

struct Outcome {
    double seconds = 0;
    long peakKilobytes = 0;
    bool ok = false;       // exited with status 0
    bool timedOut = false; // killed at the command's time limit
    int exitStatus = -1;   // -1 when a signal ended it
};

double Now(); // seconds on the monotonic clock
[[noreturn]] void Fail(const std::string& what);

struct Command {
    std::vector<std::string> argv;
    std::string input;                              // a file for standard input; empty: /dev/null
    std::string output = "/dev/null";               // standard output and error
    std::map<std::string, std::string> environment; // set on top of ours; empty value unsets
    double timeLimitSeconds = 0;                    // then its process group is killed (0: none)
};

Command Program(std::vector<std::string> argv);
pid_t Start(const Command& command);
Outcome Run(const Command& command);
void MustRun(const Command& command, double& seconds); // adds its time; Fail when it fails
void MakeFolder(const std::string& path);
std::string ReadText(const std::string& path); // empty when unreadable
void RemoveTree(const std::string& path);

struct ServerOptions {
    long long bytesPerSecond = 0; // pace served files (0: as fast as possible)
    long long dropAfterBytes = -1; // hang up each connection after this much body (-1: never)
    std::string logFile;          // the server's request log, complete once it stopped
};

// orvex-test-server serving root; Fail when it does not start within ten seconds.
class Server {
public:
    Server(const std::string& root, const std::string& portFile, const ServerOptions& options = {});
    ~Server();
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    std::string Url(const std::string& path) const; // path without a leading slash
    void Stop();                                    // waits for it to exit

private:
    pid_t m_pid = -1;
    std::string m_port;
};

// Body bytes a server log shows sent for the release's packages.
uint64_t PackageBytesSent(const std::string& logFile, const SampleRelease& release);
uint64_t PackageBytes(const SampleRelease& release); // the packages' total size

// OrvexSetup -u installing every component from the server into work/installed,
// with its own HOME, XDG folders and TMPDIR inside work and no display; ok only
// when it exits 0 with the editor in place. Its output goes to InstallerLog(work).
// cores > 0 keeps it on that many cores (taskset), and so to as many decoders.
Outcome InstallWithOrvexSetup(const std::string& work, const Server& server, const SampleRelease& release,
                              double timeLimitSeconds = 0, unsigned cores = 0);
std::string InstallerLog(const std::string& work);

// A new private folder in the temporary directory for a benchmark's files;
// fails the benchmark when none can be made.
std::string MakeWorkFolder(const char* pattern = "orvex-bench-XXXXXX");

// The options most benchmarks take, over the defaults megabytes and runs hold:
// --extra-mb N, at least 10 (with no extra content the payloads are not tar.xz,
// and below 10 MB there is little to time), and --runs R, from 1 to 100. False,
// after a usage line on standard error that ends with note, for anything else.
bool ReadSizeAndRuns(int argc, char** argv, unsigned long long& megabytes, int& runs, const char* note = "");

// PROGRAM --launch PEAK-FILE COMMAND ARGUMENTS...: runs the command and writes
// its peak resident size in kB to PEAK-FILE (see InstallWithOrvexSetup).
bool IsLaunch(int argc, char** argv);
int Launch(int argc, char** argv);

} // namespace bench_support
