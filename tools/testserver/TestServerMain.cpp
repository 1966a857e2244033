// orvex-test-server: serves a folder on 127.0.0.1 for a bounded time.
//   --root DIR          folder to serve (default: the current folder)
//   --lifetime SECONDS  stop after this long (default 300)
//   --port-file FILE    write the port number there once listening
//   --pace RATE         send files at RATE bytes per second
//   --drop-after BYTES  hang up every connection once it has sent BYTES of body
//   --log FILE          on the way out, write there a line per request: status,
//                       body bytes, method, target, Range, If-Range, User-Agent
// RATE and BYTES take a K, M or G suffix (powers of 1024). SIGTERM and SIGINT
// stop it early; the log is written then too.
#include "TestServer.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

static void Usage()
{
    fputs("usage: orvex-test-server [--root DIR] [--lifetime SECONDS] [--port-file FILE] [--pace RATE]\n"
          "                         [--drop-after BYTES] [--log FILE]\n",
          stderr);
    exit(2);
}

// A positive count of bytes, "20M" for 20 MiB; 0 when the text is not one.
static long long ParseBytes(const char* text)
{
    char* end = nullptr;
    long long value = strtoll(text, &end, 10);
    const char* const suffixes = "KMG";
    const char* suffix = *end ? strchr(suffixes, *end) : nullptr;
    if (suffix) {
        for (const char* step = suffixes; step <= suffix; ++step)
            value *= 1024;
        ++end;
    }
    return end == text || *end || value <= 0 ? 0 : value;
}

// Tabs and line ends inside a field would break the line up; they become blanks.
static std::string Field(std::string text)
{
    for (char& c : text)
        if (c == '\t' || c == '\n' || c == '\r')
            c = ' ';
    return text;
}

static bool WriteLog(const std::string& path, const std::vector<RequestRecord>& requests)
{
    FILE* file = fopen(path.c_str(), "w");
    if (!file) {
        perror(path.c_str());
        return false;
    }
    fputs("# status\tbody-bytes\tmethod\ttarget\trange\tif-range\tuser-agent\n", file);
    for (const RequestRecord& request : requests)
        fprintf(file, "%d\t%lld\t%s\t%s\t%s\t%s\t%s\n", request.status, request.bodyBytes,
                Field(request.method).c_str(), Field(request.target).c_str(), Field(request.range).c_str(),
                Field(request.ifRange).c_str(), Field(request.userAgent).c_str());
    if (fclose(file) != 0) {
        perror(path.c_str());
        return false;
    }
    return true;
}

// Written beside the target and renamed, so a reader never sees a partial number.
static bool WritePortFile(const std::string& path, unsigned port)
{
    std::string partial = path + ".partial";
    FILE* file = fopen(partial.c_str(), "w");
    if (!file) {
        perror(partial.c_str());
        return false;
    }
    bool written = fprintf(file, "%u\n", port) > 0;
    if (fclose(file) != 0 || !written || rename(partial.c_str(), path.c_str()) != 0) {
        perror(path.c_str());
        return false;
    }
    return true;
}

int main(int argc, char** argv)
{
    std::string root = ".";
    std::string portFile;
    std::string logFile;
    long lifetime = 300;
    long long pace = 0;
    long long dropAfter = -1;
    for (int i = 1; i < argc; ++i) {
        if (i + 1 >= argc)
            Usage();
        if (!strcmp(argv[i], "--root")) {
            root = argv[++i];
        } else if (!strcmp(argv[i], "--lifetime")) {
            char* end = nullptr;
            lifetime = strtol(argv[++i], &end, 10);
            if (*end || lifetime <= 0)
                Usage();
        } else if (!strcmp(argv[i], "--port-file")) {
            portFile = argv[++i];
        } else if (!strcmp(argv[i], "--pace")) {
            if ((pace = ParseBytes(argv[++i])) == 0)
                Usage();
        } else if (!strcmp(argv[i], "--drop-after")) {
            if ((dropAfter = ParseBytes(argv[++i])) == 0)
                Usage();
        } else if (!strcmp(argv[i], "--log")) {
            logFile = argv[++i];
        } else {
            Usage();
        }
    }

    // Blocked before the server's threads start, so only sigtimedwait below sees them.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGTERM);
    sigaddset(&stopSignals, SIGINT);
    if (pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr) != 0) {
        perror("pthread_sigmask");
        return 1;
    }

    TestServer server(static_cast<int>(lifetime));
    if (server.Port() == 0)
        return 1;
    server.ServeDirectory(root);
    server.PaceServedContent(pace);
    server.DropEveryConnectionAfter(dropAfter);
    if (!portFile.empty() && !WritePortFile(portFile, server.Port()))
        return 1;

    const time_t end = time(nullptr) + lifetime;
    for (time_t now = time(nullptr); now < end; now = time(nullptr)) {
        struct timespec wait = {end - now, 0};
        if (sigtimedwait(&stopSignals, nullptr, &wait) > 0 || errno == EAGAIN)
            break;
    }
    server.Stop();
    return logFile.empty() || WriteLog(logFile, server.Requests()) ? 0 : 1;
}
