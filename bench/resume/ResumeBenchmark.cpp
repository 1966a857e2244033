// Installs a release whose packages come to a few hundred MB (--extra-mb N of
// content, default 1200, about a quarter of it in packages) with OrvexSetup in
// unattended mode from a loopback server that hangs up every connection once
// it has sent 50 MB of body (--drop-mb M), and from an undisturbed one. Each
// side runs --runs R times (default 3), alternating, with a fresh server and
// log each time; the best time of each side counts.
// Prints one line: for each side whether it installed, its time and the
// package bytes the server sent over the packages' total size; the time ratio
// when both installed; the installer's highest peak resident memory.
// An installer that cannot resume fails the dropping side, or is stopped after
// ten times the undisturbed time (a minute at least), and the line says so.
// Exits 0 when both sides installed, 3 when the dropping side did not; sizes at
// which no package is larger than the drop are refused, as they test nothing.
#include <glib.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "BenchSupport.h"
#include "SampleRelease.h"

using namespace bench_support;

namespace {

const double kUndisturbedLimitSeconds = 1500;

struct Side {
    Outcome last;
    Outcome best;  // the fastest run that installed
    bool installed = false;
    uint64_t bytesSent = 0; // in the run that is reported
    long peakKilobytes = 0;

    // The fastest install, else the last attempt.
    const Outcome& Reported() const { return installed ? best : last; }
};

void InstallOnce(const std::string& work, const SampleRelease& release, ServerOptions options,
                 double timeLimitSeconds, Side& side)
{
    const std::string folder = work + "/run";
    MakeFolder(folder);
    options.logFile = work + "/server.log";
    Server server(release.folder, work + "/port", options);
    const Outcome outcome = InstallWithOrvexSetup(folder, server, release, timeLimitSeconds);
    server.Stop();
    const uint64_t sent = PackageBytesSent(options.logFile, release);
    RemoveTree(folder);
    side.peakKilobytes = std::max(side.peakKilobytes, outcome.peakKilobytes);
    side.last = outcome;
    if (outcome.ok && (!side.installed || outcome.seconds < side.best.seconds)) {
        side.best = outcome;
        side.installed = true;
        side.bytesSent = sent;
    } else if (!side.installed) {
        side.bytesSent = sent;
    }
}

uint64_t LargestPackage(const SampleRelease& release)
{
    uint64_t largest = 0;
    for (const SampleComponent& component : release.components)
        largest = std::max(largest, SizeOfFile(release.folder + "/" + component.fileName));
    return largest;
}

std::string Describe(const Side& side, uint64_t packageBytes)
{
    const Outcome& outcome = side.Reported();
    char text[160];
    const double share = static_cast<double>(side.bytesSent) / static_cast<double>(packageBytes);
    if (side.installed)
        snprintf(text, sizeof text, "%.2f s, %.2fx of the package bytes sent", outcome.seconds, share);
    else if (outcome.timedOut)
        snprintf(text, sizeof text, "FAILED: stopped unfinished after %.0f s, %.2fx of the package bytes sent",
                 outcome.seconds, share);
    else
        snprintf(text, sizeof text, "FAILED (exit status %d) after %.2f s, %.2fx of the package bytes sent",
                 outcome.exitStatus, outcome.seconds, share);
    return text;
}

} // namespace

int main(int argc, char** argv)
{
    if (IsLaunch(argc, argv))
        return Launch(argc, argv);
    unsigned long long megabytes = 1200;
    unsigned long long dropMegabytes = 50;
    long runs = 3;
    bool usable = true;
    for (int i = 1; i < argc; ++i) {
        if (strcmp(argv[i], "--extra-mb") == 0 && i + 1 < argc)
            megabytes = strtoull(argv[++i], nullptr, 10);
        else if (strcmp(argv[i], "--drop-mb") == 0 && i + 1 < argc)
            dropMegabytes = strtoull(argv[++i], nullptr, 10);
        else if (strcmp(argv[i], "--runs") == 0 && i + 1 < argc)
            runs = strtol(argv[++i], nullptr, 10);
        else
            usable = false;
    }
    if (!usable || megabytes < 10 || dropMegabytes < 1 || runs < 1 || runs > 100) {
        fprintf(stderr, "usage: bench_resume [--extra-mb N] [--drop-mb M] [--runs R], N at least 10 (default "
                        "1200), M at least 1 (default 50), R from 1 to 100 (default 3)\n");
        return 2;
    }
    const std::string work = MakeWorkFolder();
    // Blocks compressed on every core build the release several times faster;
    // how the xz stream is cut up does not matter to a download.
    SampleReleaseOptions options;
    options.extraBytes = megabytes * 1024 * 1024;
    options.xzBlockSize = kThreadedXzBlockSize;
    const SampleRelease release = BuildSampleRelease(work + "/release", options);
    if (release.componentListPath.empty())
        Fail("cannot build the sample release in " + work);
    const uint64_t packageBytes = PackageBytes(release);
    ServerOptions dropping;
    dropping.dropAfterBytes = static_cast<long long>(dropMegabytes * 1024 * 1024);
    if (LargestPackage(release) <= static_cast<uint64_t>(dropping.dropAfterBytes)) {
        RemoveTree(work);
        Fail("no package is larger than " + std::to_string(dropMegabytes) +
             " MB, so no connection would be dropped; raise --extra-mb or lower --drop-mb");
    }

    Side undisturbed;
    Side interrupted;
    for (long run = 0; run < runs; ++run) {
        InstallOnce(work, release, ServerOptions(), kUndisturbedLimitSeconds, undisturbed);
        if (!undisturbed.last.ok)
            Fail("OrvexSetup did not install the release from an undisturbed server");
        InstallOnce(work, release, dropping, std::max(60.0, 10 * undisturbed.last.seconds), interrupted);
    }
    RemoveTree(work);

    char ratio[96] = "time ratio n/a (the dropping side did not install)";
    if (interrupted.installed)
        snprintf(ratio, sizeof ratio, "time ratio %.2f",
                 interrupted.best.seconds / undisturbed.best.seconds);
    printf("install of %llu MB (packages %.1f MB) from a server that drops each connection after %llu MB, "
           "best of %ld: dropping %s; undisturbed %s; %s; OrvexSetup peak RSS %.1f MB\n",
           megabytes, packageBytes / 1048576.0, dropMegabytes, runs, Describe(interrupted, packageBytes).c_str(),
           Describe(undisturbed, packageBytes).c_str(), ratio,
           std::max(interrupted.peakKilobytes, undisturbed.peakKilobytes) / 1024.0);
    return interrupted.installed ? 0 : 3;
}
