// orvex-test-server: serves a folder on 127.0.0.1 for a bounded time.
//   --root DIR          folder to serve (default: the current folder)
//   --lifetime SECONDS  stop after this long (default 300)
//   --port-file FILE    write the port number there once listening
// SIGTERM and SIGINT stop it early.
#include "TestServer.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

static void Usage()
{
    fputs("usage: orvex-test-server [--root DIR] [--lifetime SECONDS] [--port-file FILE]\n", stderr);
    exit(2);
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
    long lifetime = 300;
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
    if (!portFile.empty() && !WritePortFile(portFile, server.Port()))
        return 1;

    const time_t end = time(nullptr) + lifetime;
    for (time_t now = time(nullptr); now < end; now = time(nullptr)) {
        struct timespec wait = {end - now, 0};
        if (sigtimedwait(&stopSignals, nullptr, &wait) > 0 || errno == EAGAIN)
            break;
    }
    server.Stop();
    return 0;
}
