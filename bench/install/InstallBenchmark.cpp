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

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "BenchSupport.h"
#include "SampleRelease.h"

using namespace bench_support;

namespace {

struct Measurement {
    Outcome installer;
    double pipeline = 0;
    double decodeOnly = 0;
    uint64_t packageBytes = 0;
    uint64_t installedBytes = 0;
};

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
    best.packageBytes = PackageBytes(release);
    for (const SampleComponent& component : release.components)
        best.installedBytes += component.installedSize;
    for (int run = 0; run < runs; ++run) {
        const std::string folder = work + "/run";
        Measurement measurement;
        MakeFolder(folder);
        measurement.installer = InstallWithOrvexSetup(folder, server, release);
        if (!measurement.installer.ok)
            Fail("OrvexSetup did not install the release; see " + InstallerLog(folder));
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

} // namespace

int main(int argc, char** argv)
{
    if (IsLaunch(argc, argv))
        return Launch(argc, argv);
    unsigned long long megabytes = 300;
    int runs = 3;
    if (!ReadSizeAndRuns(argc, argv, megabytes, runs))
        return 2;
    const std::string work = MakeWorkFolder();
    const uint64_t bytes = megabytes * 1024 * 1024;
    const Measurement small = Measure(work + "/small", bytes / 4, runs);
    RemoveTree(work + "/small");
    const Measurement full = Measure(work + "/full", bytes, runs);
    RemoveTree(work);

    const double ratio = full.installer.seconds / full.pipeline;
    printf("install of %llu MB (packages %.1f MB, xz %.1fx), best of %d: OrvexSetup -u %.2f s, "
           "curl+md5sum+tar %.2f s, ratio %.2f (target <= 1.0); xz -dc alone %.2f s (%.0f%% of the pipeline); "
           "OrvexSetup peak RSS %.1f MB (%.1f MB at %llu MB; target < 40 MB)\n",
           megabytes, full.packageBytes / 1048576.0,
           static_cast<double>(full.installedBytes) / static_cast<double>(full.packageBytes), runs,
           full.installer.seconds, full.pipeline, ratio, full.decodeOnly, 100.0 * full.decodeOnly / full.pipeline,
           full.installer.peakKilobytes / 1024.0, small.installer.peakKilobytes / 1024.0, megabytes / 4);
    return 0;
}
