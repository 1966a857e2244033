// Downloads a generated file from the loopback test server with the engine (MD5
// checked on the way) and with `curl -o` followed by `md5sum`, at two sizes, and
// prints one line: the best of three times for each, their ratio, and the
// engine's peak resident memory at each size.
//
//   bench_download [SMALL_MB LARGE_MB]     (default 100 400)
//
// The engine runs in a child process of its own, so its peak memory is its own.
// Everything is made in a private temporary folder that is removed at the end.
// Exits 0 when the ratio meets the target of 0.9, 3 when it does not.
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

const int kRepeats = 3;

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

// A file of pseudo-random bytes; returns its MD5.
std::string MakeFile(const std::string& path, long long megabytes)
{
    FILE* file = fopen(path.c_str(), "wb");
    if (!file) {
        perror(path.c_str());
        exit(1);
    }
    GChecksum* checksum = g_checksum_new(G_CHECKSUM_MD5);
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
        if (fwrite(block.data(), 1, bytes, file) != bytes) {
            perror(path.c_str());
            exit(1);
        }
    }
    if (fclose(file) != 0) {
        perror(path.c_str());
        exit(1);
    }
    std::string md5 = g_checksum_get_string(checksum);
    g_checksum_free(checksum);
    return md5;
}

bool g_engineDone = false;
bool g_engineSuccess = false;

void EngineCompleted(DownloadResult& result)
{
    g_engineDone = true;
    g_engineSuccess = result.success;
}

// The child side: one download with the engine, as the installer runs it.
int RunEngine(char* url, char* destination, char* md5)
{
    DownloadManager::Initialize();
    DownloadManager::DownloadFile(url, destination, md5, EngineCompleted, nullptr);
    while (!g_engineDone)
        g_main_context_iteration(nullptr, TRUE);
    DownloadManager::Cleanup();
    return g_engineSuccess ? 0 : 1;
}

struct Measurement {
    double engineSeconds = 1e9;
    double curlSeconds = 1e9;
    long engineRssKb = 0;
};

Measurement Measure(const std::string& self, const std::string& folder, TestServer& server,
                    long long megabytes)
{
    const std::string name = "/payload-" + std::to_string(megabytes) + ".bin";
    const std::string md5 = MakeFile(folder + "/served" + name, megabytes);
    const std::string url = server.Url(name);
    const std::string target = folder + "/received.bin";
    const std::string sums = folder + "/md5sum.txt";
    Measurement best;
    for (int repeat = 0; repeat < kRepeats; ++repeat) {
        g_remove(target.c_str());
        ChildRun engine = RunChild({self, "--engine", url, target, md5});
        if (!engine.ok) {
            fprintf(stderr, "engine download of %s failed\n", url.c_str());
            exit(1);
        }
        best.engineSeconds = std::min(best.engineSeconds, engine.seconds);
        best.engineRssKb = std::max(best.engineRssKb, engine.maxRssKb);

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
    if (argc == 5 && !strcmp(argv[1], "--engine"))
        return RunEngine(argv[2], argv[3], argv[4]);
    long long small = 100, large = 400;
    if (argc == 3) {
        small = atoll(argv[1]);
        large = atoll(argv[2]);
    }
    if (argc != 1 && argc != 3) {
        fputs("usage: bench_download [SMALL_MB LARGE_MB]\n", stderr);
        return 2;
    }
    if (small <= 0 || large <= 0) {
        fputs("sizes are positive numbers of MB\n", stderr);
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
        const Measurement atSmall = Measure(self, folder, server, small);
        const Measurement atLarge = Measure(self, folder, server, large);
        printf("download of %lld MB over loopback: engine with MD5 %.2f s, curl -o + md5sum %.2f s, "
               "ratio %.2f (target <= 0.90); engine peak RSS %.1f MB at %lld MB, %.1f MB at %lld MB\n",
               large, atLarge.engineSeconds, atLarge.curlSeconds,
               atLarge.engineSeconds / atLarge.curlSeconds, atLarge.engineRssKb / 1024.0, large,
               atSmall.engineRssKb / 1024.0, small);
        status = atLarge.engineSeconds / atLarge.curlSeconds <= 0.9 ? 0 : 3;
    }
    g_rmdir(served.c_str());
    g_rmdir(folder);
    g_free(self);
    g_free(folder);
    return status;
}
