// orvex-sample-release --out DIR [--extra-mb N] [--assets] [--xz-blocks]
// [--small-files N]: builds the standard sample release in DIR and prints the
// path of its component list. --assets makes the extra bytes half already
// compressed assets (xz shrinks them about 1.7-fold instead of fourfold);
// --xz-blocks writes every xz stream in independent 2 MiB blocks, as
// `xz -T0 --block-size=2MiB` does; --small-files N makes the extra bytes
// exactly N files of about the same size.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "SampleRelease.h"

static int Usage()
{
    fprintf(stderr, "usage: orvex-sample-release --out DIR [--extra-mb N] [--assets] [--xz-blocks]\n"
                    "                            [--small-files N]\n");
    return 2;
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
    printf("%s\n", release.componentListPath.c_str());
    return 0;
}
