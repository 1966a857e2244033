// Downloads a generated file from the loopback test server with the engine (MD5
// checked on the way), with the engine checking a SHA-256 beside the MD5, and
// with `curl -o` followed by `md5sum`, at two sizes, and prints two lines: the
// best of the runs for each, the engine's ratio to curl and its peak resident
// memory at each size, and the SHA-256 run's ratio to the MD5-only run.
//
//   bench_download [--runs R] [SMALL_MB LARGE_MB]     (default 3 runs, 100 400)
//
// The engine runs in a child process of its own, so its peak memory is its own.
// Everything is made in a private temporary folder that is removed at the end.
// Exits 0 when both ratios meet their targets (0.9 against curl, 1.05 for
// SHA-256 beside MD5), 3 when one does not.
#include "TestServer.h"
#include "download/DownloadManager.h"

#include <glib.h>
#include <glib/gstdio.h>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

const double kCurlTarget = 0.90;
const double kSha256Target = 1.05;

struct ChildRun {
    bool ok = false;
    double seconds = 0;
    long maxRssKb = 0;
};

// Runs a program to its end; with `out` set, its standard output is written there.
ChildRun RunChild(const std::vector<std::string>& argv, const char* out = nullptr)
{
    ChildRun run;
    std::vector<char*> pointers;
    for (const std::string& argument : argv)
        pointers.push_back(const_cast<char*>(argument.c_str()));
    pointers.push_back(nullptr);
    const gint64 start = g_get_monotonic_time();
    pid_t child = fork();
    if (child < 0) {
        perror("fork");
        return run;
    }
    if (child == 0) {
        if (out && !freopen(out, "w", stdout))
            _exit(126);
        execvp(pointers[0], pointers.data());
        _exit(127);
    }
    int status = 0;
    struct rusage usage;
    if (wait4(child, &status, 0, &usage) != child) {
        perror("wait4");
        return run;
    }
    run.seconds = (g_get_monotonic_time() - start) / 1e6;
    run.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
    run.maxRssKb = usage.ru_maxrss;
    return run;
}

struct Digests {
    std::string md5;
    std::string sha256;
};

// A file of pseudo-random bytes; returns its digests.
Digests MakeFile(const std::string& path, long long megabytes)
{
    FILE* file = fopen(path.c_str(), "wb");
    if (!file) {
        perror(path.c_str());
        exit(1);
    }
    GChecksum* checksum = g_checksum_new(G_CHECKSUM_MD5);
    GChecksum* strong = g_checksum_new(G_CHECKSUM_SHA256);
    std::vector<guint64> block(1 << 17); // 1 MiB
    guint64 state = 0x9e3779b97f4a7c15ull;
    for (long long i = 0; i < megabytes; ++i) {
        for (guint64& word : block) {
            state ^= state << 13;
            state ^= state >> 7;
            state ^= state << 17;
            word = state;
        }
        const size_t bytes = block.size() * sizeof block[0];
        g_checksum_update(checksum, reinterpret_cast<const guchar*>(block.data()), bytes);
        g_checksum_update(strong, reinterpret_cast<const guchar*>(block.data()), bytes);
        if (fwrite(block.data(), 1, bytes, file) != bytes) {
            perror(path.c_str());
            exit(1);
        }
    }
    if (fclose(file) != 0) {
        perror(path.c_str());
        exit(1);
    }
    Digests digests{g_checksum_get_string(checksum), g_checksum_get_string(strong)};
    g_checksum_free(checksum);
    g_checksum_free(strong);
    return digests;
}

bool g_engineDone = false;
bool g_engineSuccess = false;

void EngineCompleted(DownloadResult& result)
{
    g_engineDone = true;
    g_engineSuccess = result.success;
}

// The child side: one download with the engine, as the installer runs it; a
// SHA-256 of "-" checks the MD5 alone.
int RunEngine(char* url, char* destination, char* md5, const char* sha256)
{
    RequestBounds bounds;
    if (strcmp(sha256, "-") != 0)
        bounds.sha256 = sha256;
    DownloadManager::Initialize();
    DownloadManager::DownloadFile(url, destination, md5, EngineCompleted, nullptr, bounds);
    while (!g_engineDone)
        g_main_context_iteration(nullptr, TRUE);
    DownloadManager::Cleanup();
    return g_engineSuccess ? 0 : 1;
}

struct Measurement {
    double engineSeconds = 1e9;
    double sha256Seconds = 1e9; // the engine with SHA-256 beside MD5
    double curlSeconds = 1e9;
    long engineRssKb = 0;
};

ChildRun RunEngineChild(const std::string& self, const std::string& url, const std::string& target,
                        const std::string& md5, const std::string& sha256)
{
    g_remove(target.c_str());
    ChildRun engine = RunChild({self, "--engine", url, target, md5, sha256});
    if (!engine.ok) {
        fprintf(stderr, "engine download of %s failed\n", url.c_str());
        exit(1);
    }
    return engine;
}

Measurement Measure(const std::string& self, const std::string& folder, TestServer& server,
                    long long megabytes, int runs)
{
    const std::string name = "/payload-" + std::to_string(megabytes) + ".bin";
    const Digests digests = MakeFile(folder + "/served" + name, megabytes);
    const std::string& md5 = digests.md5;
    const std::string url = server.Url(name);
    const std::string target = folder + "/received.bin";
    const std::string sums = folder + "/md5sum.txt";
    Measurement best;
    for (int repeat = 0; repeat < runs; ++repeat) {
        // The two engine runs alternate, so a load that comes and goes on the
        // machine weighs on both alike.
        const ChildRun engine = RunEngineChild(self, url, target, md5, "-");
        best.engineSeconds = std::min(best.engineSeconds, engine.seconds);
        best.engineRssKb = std::max(best.engineRssKb, engine.maxRssKb);
        const ChildRun withSha256 = RunEngineChild(self, url, target, md5, digests.sha256);
        best.sha256Seconds = std::min(best.sha256Seconds, withSha256.seconds);
        best.engineRssKb = std::max(best.engineRssKb, withSha256.maxRssKb);

        g_remove(target.c_str());
        ChildRun curl = RunChild({"curl", "-s", "-S", "-f", "-o", target, url});
        ChildRun sum = RunChild({"md5sum", target}, sums.c_str());
        gchar* printed = nullptr;
        if (!curl.ok || !sum.ok || !g_file_get_contents(sums.c_str(), &printed, nullptr, nullptr) ||
            strncmp(printed, md5.c_str(), md5.size()) != 0) {
            fprintf(stderr, "curl download of %s failed or differs\n", url.c_str());
            exit(1);
        }
        g_free(printed);
        best.curlSeconds = std::min(best.curlSeconds, curl.seconds + sum.seconds);
    }
    g_remove(target.c_str());
    g_remove(sums.c_str());
    g_remove((folder + "/served" + name).c_str());
    return best;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc == 6 && !strcmp(argv[1], "--engine"))
        return RunEngine(argv[2], argv[3], argv[4], argv[5]);
    int runs = 3;
    int first = 1;
    if (argc >= 3 && !strcmp(argv[1], "--runs")) {
        runs = atoi(argv[2]);
        first = 3;
    }
    long long small = 100, large = 400;
    if (argc - first == 2) {
        small = atoll(argv[first]);
        large = atoll(argv[first + 1]);
    }
    if (argc - first != 0 && argc - first != 2) {
        fputs("usage: bench_download [--runs R] [SMALL_MB LARGE_MB]\n", stderr);
        return 2;
    }
    if (small <= 0 || large <= 0 || runs <= 0) {
        fputs("sizes are positive numbers of MB, runs a positive number\n", stderr);
        return 2;
    }

    GError* error = nullptr;
    gchar* folder = g_dir_make_tmp("orvex-bench-XXXXXX", &error);
    if (!folder) {
        fprintf(stderr, "%s\n", error->message);
        return 1;
    }
    const std::string served = std::string(folder) + "/served";
    g_mkdir(served.c_str(), 0700);
    // The engine's temporary file then lies beside its destination, as a move
    // within one file system, the way the installer's default layout has it.
    g_setenv("TMPDIR", folder, TRUE);

    gchar* self = g_file_read_link("/proc/self/exe", nullptr);
    int status = 0;
    {
        TestServer server(600);
        server.ServeDirectory(served);
        const Measurement atSmall = Measure(self, folder, server, small, runs);
        const Measurement atLarge = Measure(self, folder, server, large, runs);
        const double againstCurl = atLarge.engineSeconds / atLarge.curlSeconds;
        const double sha256Ratio = atLarge.sha256Seconds / atLarge.engineSeconds;
        printf("download of %lld MB over loopback: engine with MD5 %.2f s, curl -o + md5sum %.2f s, "
               "ratio %.2f (target <= %.2f); engine peak RSS %.1f MB at %lld MB, %.1f MB at %lld MB\n",
               large, atLarge.engineSeconds, atLarge.curlSeconds, againstCurl, kCurlTarget,
               atLarge.engineRssKb / 1024.0, large, atSmall.engineRssKb / 1024.0, small);
        printf("download of %lld MB over loopback: engine with MD5 and SHA-256 %.2f s, with MD5 alone %.2f s, "
               "ratio %.3f (target <= %.2f); best of %d runs\n",
               large, atLarge.sha256Seconds, atLarge.engineSeconds, sha256Ratio, kSha256Target, runs);
        status = againstCurl <= kCurlTarget && sha256Ratio <= kSha256Target ? 0 : 3;
    }
    g_rmdir(served.c_str());
    g_rmdir(folder);
    g_free(self);
    g_free(folder);
    return status;
}
