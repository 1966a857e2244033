// Installs releases whose packages come to a few hundred MB (--extra-mb N of
// content, default 600) with OrvexSetup in unattended mode from a loopback
// server, once with the content of a release with its assets, which xz
// shrinks about 1.7-fold (asset-heavy), then with source text and records
// only, about fourfold (source-heavy). For each it compares
//   - single-block packages, as xz writes by default, with xz -dc -T1 over the
//     same xz streams (each .pkg's Payload is taken out of its xar beforehand);
//   - the same content in independent 2 MiB blocks, as xz -T0 --block-size=2MiB
//     writes it, with xz -dc -T1 over those streams;
//   - the single-block release from a server paced to 20 MB/s, then to 100 MB/s,
//     with curl -o fetching each package from that server, and beside it the
//     time xz -dc -T1 needs for the largest package alone: no installation
//     that decodes a single-block package on one thread ends sooner;
//   - the 2 MiB-block release at 100 MB/s;
//   - the installer's peak resident memory with one decoder: each release
//     installed once with the installer kept on one core.
// Each comparison runs --runs R times (default 3), alternating, and the best
// time of each side counts. Prints one line per content: each pair of times
// with its ratio, and the installer's highest peak resident memory in each.
// A MB is 2^20 bytes.
#include <glib.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "BenchSupport.h"
#include "SampleRelease.h"

using namespace bench_support;

namespace {

const long long kMegabyte = 1024 * 1024;

struct Comparison {
    double installer = 0;
    double reference = 0;
    long peakKilobytes = 0;
    uint64_t packageBytes = 0;

    void Keep(const Outcome& install, double referenceSeconds, bool first)
    {
        installer = first ? install.seconds : std::min(installer, install.seconds);
        reference = first ? referenceSeconds : std::min(reference, referenceSeconds);
        peakKilobytes = std::max(peakKilobytes, install.peakKilobytes);
    }
    double Ratio() const { return installer / reference; }
};

SampleRelease Build(const std::string& folder, uint64_t extraBytes, uint64_t xzBlockSize,
                    SampleContent content = SampleContent::AssetHeavy)
{
    SampleReleaseOptions options;
    options.extraBytes = extraBytes;
    options.xzBlockSize = xzBlockSize;
    options.content = content;
    const SampleRelease release = BuildSampleRelease(folder, options);
    if (release.componentListPath.empty())
        Fail("cannot build the sample release in " + folder);
    return release;
}

Outcome InstallOnce(const std::string& work, const Server& server, const SampleRelease& release, unsigned cores = 0)
{
    const std::string folder = work + "/run";
    MakeFolder(folder);
    const Outcome outcome = InstallWithOrvexSetup(folder, server, release, 0, cores);
    if (!outcome.ok)
        Fail("OrvexSetup did not install the release; see " + InstallerLog(folder));
    RemoveTree(folder);
    return outcome;
}

// The release's xz streams: the .tar.xz itself and each .pkg's Payload.
std::vector<std::string> XzStreams(const SampleRelease& release, const std::string& folder)
{
    std::vector<std::string> streams;
    for (const SampleComponent& component : release.components) {
        const std::string package = release.folder + "/" + component.fileName;
        if (!g_str_has_suffix(package.c_str(), ".pkg")) {
            streams.push_back(package);
            continue;
        }
        const std::string opened = folder + "/" + component.group;
        double unused = 0;
        MakeFolder(opened);
        MustRun(Program({"bsdtar", "-xf", package, "-C", opened, "Payload"}), unused);
        streams.push_back(opened + "/Payload");
    }
    return streams;
}

double DecodeAll(const std::vector<std::string>& streams)
{
    double seconds = 0;
    for (const std::string& stream : streams)
        MustRun(Program({"xz", "-dc", "-T1", stream}), seconds);
    return seconds;
}

// The longest any one stream takes xz -dc -T1.
double LongestDecode(const std::vector<std::string>& streams)
{
    double longest = 0;
    for (const std::string& stream : streams) {
        double seconds = 0;
        MustRun(Program({"xz", "-dc", "-T1", stream}), seconds);
        longest = std::max(longest, seconds);
    }
    return longest;
}

double FetchAll(const std::string& folder, const Server& server, const SampleRelease& release)
{
    MakeFolder(folder);
    double seconds = 0;
    for (const SampleComponent& component : release.components)
        MustRun(Program({"curl", "-s", "-f", "-o", folder + "/" + component.fileName, server.Url(component.fileName)}),
                seconds);
    RemoveTree(folder);
    return seconds;
}

Comparison AgainstDecoding(const std::string& work, const SampleRelease& release, long runs)
{
    Comparison comparison;
    comparison.packageBytes = PackageBytes(release);
    const std::vector<std::string> streams = XzStreams(release, work + "/streams");
    Server server(release.folder, work + "/port");
    for (long run = 0; run < runs; ++run) {
        const Outcome install = InstallOnce(work, server, release);
        comparison.Keep(install, DecodeAll(streams), run == 0);
    }
    RemoveTree(work + "/streams");
    return comparison;
}

Comparison AgainstCurl(const std::string& work, const SampleRelease& release, long long bytesPerSecond, long runs)
{
    Comparison comparison;
    comparison.packageBytes = PackageBytes(release);
    ServerOptions options;
    options.bytesPerSecond = bytesPerSecond;
    Server server(release.folder, work + "/port", options);
    for (long run = 0; run < runs; ++run) {
        const Outcome install = InstallOnce(work, server, release);
        comparison.Keep(install, FetchAll(work + "/curl", server, release), run == 0);
    }
    return comparison;
}

// The installer's peak with one decoder: on one core it is given no more.
long OneDecoderPeakKilobytes(const std::string& work, const SampleRelease& release)
{
    Server server(release.folder, work + "/port");
    return InstallOnce(work, server, release, 1).peakKilobytes;
}

// Every comparison on one kind of content; prints one line.
void MeasureContent(const std::string& work, const char* name, SampleContent content, unsigned long long megabytes,
                    int runs)
{
    const uint64_t extraBytes = megabytes * kMegabyte;
    const SampleRelease multi = Build(work + "/multi", extraBytes, kThreadedXzBlockSize, content);
    const Comparison blocks = AgainstDecoding(work, multi, runs);
    const Comparison fastBlocks = AgainstCurl(work, multi, 100 * kMegabyte, runs);
    const long oneDecoderBlocks = OneDecoderPeakKilobytes(work, multi);
    RemoveTree(multi.folder);
    const SampleRelease single = Build(work + "/single", extraBytes, 0, content);
    const Comparison whole = AgainstDecoding(work, single, runs);
    const Comparison slow = AgainstCurl(work, single, 20 * kMegabyte, runs);
    const Comparison fast = AgainstCurl(work, single, 100 * kMegabyte, runs);
    const long oneDecoder = OneDecoderPeakKilobytes(work, single);
    const double floor = LongestDecode(XzStreams(single, work + "/streams"));
    RemoveTree(work + "/streams");
    RemoveTree(single.folder);

    printf("install speed, %s content, %llu MB, best of %d, OrvexSetup -u against: "
           "single-block packages (%.1f MB) %.2f s, xz -dc -T1 %.2f s, ratio %.2f; "
           "2 MiB blocks (%.1f MB) %.2f s, xz -dc -T1 %.2f s, ratio %.2f; "
           "paced 20 MB/s %.2f s, curl -o %.2f s, ratio %.2f; paced 100 MB/s %.2f s, curl -o %.2f s, ratio %.2f "
           "(xz -dc -T1 of the largest package alone %.2f s, %.2f of curl -o); "
           "paced 100 MB/s in 2 MiB blocks %.2f s, curl -o %.2f s, ratio %.2f; "
           "OrvexSetup peak RSS %.1f / %.1f / %.1f / %.1f / %.1f MB in that order, "
           "with one decoder %.1f MB (2 MiB blocks %.1f MB)\n",
           name, megabytes, runs, whole.packageBytes / 1048576.0, whole.installer, whole.reference, whole.Ratio(),
           blocks.packageBytes / 1048576.0, blocks.installer, blocks.reference, blocks.Ratio(), slow.installer,
           slow.reference, slow.Ratio(), fast.installer, fast.reference, fast.Ratio(), floor, floor / fast.reference,
           fastBlocks.installer, fastBlocks.reference, fastBlocks.Ratio(), whole.peakKilobytes / 1024.0,
           blocks.peakKilobytes / 1024.0, slow.peakKilobytes / 1024.0, fast.peakKilobytes / 1024.0,
           fastBlocks.peakKilobytes / 1024.0, oneDecoder / 1024.0, oneDecoderBlocks / 1024.0);
    fflush(stdout);
}

} // namespace

int main(int argc, char** argv)
{
    if (IsLaunch(argc, argv))
        return Launch(argc, argv);
    unsigned long long megabytes = 600;
    int runs = 3;
    if (!ReadSizeAndRuns(argc, argv, megabytes, runs))
        return 2;
    const std::string work = MakeWorkFolder();
    MeasureContent(work, "asset-heavy", SampleContent::AssetHeavy, megabytes, runs);
    MeasureContent(work, "source-heavy", SampleContent::SourceHeavy, megabytes, runs);
    RemoveTree(work);
    return 0;
}
