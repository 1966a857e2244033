// orvex-sample-release --out DIR [--extra-mb N] [--assets] [--xz-blocks]
// [--small-files N]: builds the standard sample release in DIR and prints the
// path of its component list. --assets makes the extra bytes half already
// compressed assets (xz shrinks them about 1.7-fold instead of fourfold);
// --xz-blocks writes every xz stream in independent 2 MiB blocks, as
// `xz -T0 --block-size=2MiB` does; --small-files N makes the extra bytes
// exactly N files of about the same size. The list is signed with minisign
// (a test key without a password, DIR-signing.key and DIR-signing.pub beside
// DIR, never served) as DIR/LIST.minisig.
#include <glib.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "SampleRelease.h"

static int Usage()
{
    fprintf(stderr, "usage: orvex-sample-release --out DIR [--extra-mb N] [--assets] [--xz-blocks]\n"
                    "                            [--small-files N]\n");
    return 2;
}

static bool Run(const std::vector<std::string>& arguments)
{
    std::vector<char*> argv;
    for (const std::string& argument : arguments)
        argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);
    gint status = 0;
    GError* error = nullptr;
    // Standard output carries only the list's path, for the scripts that read it.
    const GSpawnFlags flags = static_cast<GSpawnFlags>(G_SPAWN_SEARCH_PATH | G_SPAWN_STDOUT_TO_DEV_NULL);
    const bool ran = g_spawn_sync(nullptr, argv.data(), nullptr, flags, nullptr, nullptr, nullptr, nullptr, &status,
                                  &error);
    if (!ran) {
        fprintf(stderr, "orvex-sample-release: %s\n", error->message);
        g_error_free(error);
    }
    return ran && g_spawn_check_wait_status(status, nullptr);
}

// A fresh key pair for each release, so that only this release verifies with it.
static bool SignList(const std::string& out, const std::string& list)
{
    const std::string publicKey = out + "-signing.pub";
    const std::string secretKey = out + "-signing.key";
    remove(publicKey.c_str());
    remove(secretKey.c_str());
    return Run({"minisign", "-q", "-G", "-W", "-p", publicKey, "-s", secretKey}) &&
           Run({"minisign", "-q", "-S", "-s", secretKey, "-m", list, "-t", "Orvex sample release"});
}

int main(int argc, char** argv)
{
    std::string out;
    SampleReleaseOptions options;
    for (int i = 1; i < argc; ++i) {
        if (strcmp(argv[i], "--out") == 0 && i + 1 < argc) {
            out = argv[++i];
        } else if (strcmp(argv[i], "--extra-mb") == 0 && i + 1 < argc) {
            char* end = nullptr;
            unsigned long long megabytes = strtoull(argv[++i], &end, 10);
            if (!end || *end != '\0')
                return Usage();
            options.extraBytes = megabytes * 1024 * 1024;
        } else if (strcmp(argv[i], "--assets") == 0) {
            options.content = SampleContent::AssetHeavy;
        } else if (strcmp(argv[i], "--small-files") == 0 && i + 1 < argc) {
            char* end = nullptr;
            options.fileCount = strtoull(argv[++i], &end, 10);
            if (!end || *end != '\0' || options.fileCount == 0)
                return Usage();
        } else if (strcmp(argv[i], "--xz-blocks") == 0) {
            options.xzBlockSize = kThreadedXzBlockSize;
        } else {
            return Usage();
        }
    }
    if (out.empty())
        return Usage();
    SampleRelease release = BuildSampleRelease(out, options);
    if (release.componentListPath.empty()) {
        fprintf(stderr, "orvex-sample-release: could not build the release in %s\n", out.c_str());
        return 1;
    }
    if (!SignList(out, release.componentListPath)) {
        fprintf(stderr, "orvex-sample-release: could not sign %s with minisign\n", release.componentListPath.c_str());
        return 1;
    }
    printf("%s\n", release.componentListPath.c_str());
    return 0;
}
