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
//     installed once with the installer kept on one core;
// (part xz-curl) and, with what a user could type instead, "the pipeline":
// every package at once, each `curl -s URL | tee >(md5sum >/dev/null) |
// xz -dc -T0 | tar -x -C DIR` in the background (a .pkg's Payload taken out
// on the way with bsdtar -xOf - Payload), then wait, run with bash,
//   - both releases on loopback against the pipeline (part pipeline);
//   - both from a server that sends each connection 400 MB/s: the 2 MiB-block
//     release against curl -o of the packages one after another, the
//     single-block one against xz -dc -T1 of its largest package (part link).
// Then a release of 100,000 small files (source-heavy, --extra-mb / 3 of
// them) in 4 single-block packages against the pipeline and against tar -xJf
// of the local xz streams, every package at once (part and release
// small-files). --only NAME, repeatable, runs only the parts and releases
// named (asset-heavy, source-heavy, small-files; xz-curl, pipeline, link).
// Each comparison runs --runs R times (default 3), alternating, and the best
// time of each side counts. Prints the xz-curl comparisons of each content in
// one line, with each pair of times, their ratio and the installer's highest
// peak resident memory in each, then a line for each other comparison, with
// the ratio the installer aims at beside it. A MB is 2^20 bytes.
#include <glib.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "BenchSupport.h"
#include "SampleRelease.h"

using namespace bench_support;

namespace {

const long long kMegabyte = 1024 * 1024;
const long long kFastLink = 400 * kMegabyte; // bytes per second on each connection
const uint64_t kSmallFiles = 100000;

// Where the installer should stand against what users compare it with.
const double kSingleBlockPipelineTarget = 0.85;
const double kBlocksPipelineTarget = 0.8;
const double kSmallFilesPipelineTarget = 1.0;
const double kBlocksFastLinkTarget = 1.05;   // of curl -o of the packages one after another
const double kSingleBlockFastLinkTarget = 1.1; // of xz -dc -T1 of the largest package

const char* const kParts[] = {"xz-curl", "pipeline", "link"};
const char* const kReleases[] = {"asset-heavy", "source-heavy", "small-files"};

// The parts and releases --only named; where none of a kind is named, all of that kind run.
struct Choice {
    std::vector<std::string> names;

    bool Named(const char* name) const { return std::find(names.begin(), names.end(), name) != names.end(); }
    template <size_t N> bool AnyNamed(const char* const (&kind)[N]) const
    {
        return std::any_of(kind, kind + N, [this](const char* name) { return Named(name); });
    }
    bool Runs(const char* part, const char* release) const
    {
        return (!AnyNamed(kParts) || Named(part)) && (!AnyNamed(kReleases) || Named(release));
    }
    bool Knows(const std::string& name) const
    {
        auto is = [&name](const char* known) { return name == known; };
        return std::any_of(std::begin(kParts), std::end(kParts), is) ||
               std::any_of(std::begin(kReleases), std::end(kReleases), is);
    }
};

// The parts to measure on one release.
struct Wanted {
    bool xzCurl = false;
    bool pipeline = false;
    bool link = false;
    bool Any() const { return xzCurl || pipeline || link; }
};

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
                    SampleContent content = SampleContent::AssetHeavy, uint64_t fileCount = 0)
{
    SampleReleaseOptions options;
    options.extraBytes = extraBytes;
    options.xzBlockSize = xzBlockSize;
    options.content = content;
    options.fileCount = fileCount;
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

std::string Quoted(const std::string& text)
{
    char* quoted = g_shell_quote(text.c_str());
    std::string result = quoted;
    g_free(quoted);
    return result;
}

std::string PackageFolder(const std::string& folder, const SampleComponent& component)
{
    return folder + "/" + component.group;
}

// A bash script that starts every command in the background and waits for
// them all; it fails when any stage of any of them fails.
std::string SideBySide(const std::vector<std::string>& commands)
{
    std::string script = "set -o pipefail\npids=()\n";
    for (const std::string& command : commands)
        script += command + " & pids+=($!)\n";
    return script + "for pid in \"${pids[@]}\"; do wait \"$pid\" || exit 1; done\n";
}

// The pipeline, unpacking each package into a folder of its own under folder.
std::string PipelineScript(const std::string& folder, const Server& server, const SampleRelease& release)
{
    std::vector<std::string> commands;
    for (const SampleComponent& component : release.components) {
        const bool pkg = g_str_has_suffix(component.fileName.c_str(), ".pkg");
        commands.push_back("curl -s -f " + Quoted(server.Url(component.fileName)) +
                           " | tee >(md5sum >/dev/null) | " + (pkg ? "bsdtar -xOf - Payload | " : "") +
                           "xz -dc -T0 | tar -x -C " + Quoted(PackageFolder(folder, component)));
    }
    return SideBySide(commands);
}

// tar -xJf of each of the release's xz streams (XzStreams, in list order), all at once.
std::string LocalTarScript(const std::string& folder, const SampleRelease& release,
                           const std::vector<std::string>& streams)
{
    std::vector<std::string> commands;
    for (size_t i = 0; i < streams.size(); ++i)
        commands.push_back("tar -xJf " + Quoted(streams[i]) + " -C " +
                           Quoted(PackageFolder(folder, release.components[i])));
    return SideBySide(commands);
}

// Runs a script of SideBySide into empty package folders under folder, and
// removes what it unpacked.
double UnpackWith(const std::string& script, const std::string& folder, const SampleRelease& release)
{
    for (const SampleComponent& component : release.components)
        MakeFolder(PackageFolder(folder, component));
    double seconds = 0;
    MustRun(Program({"bash", "-c", script}), seconds);
    RemoveTree(folder);
    return seconds;
}

// Each run installs once, then runs each script; a comparison for each script.
std::vector<Comparison> AgainstScripts(const std::string& work, const Server& server, const SampleRelease& release,
                                       const std::vector<std::string>& scripts, long runs)
{
    std::vector<Comparison> comparisons(scripts.size());
    for (Comparison& comparison : comparisons)
        comparison.packageBytes = PackageBytes(release);
    for (long run = 0; run < runs; ++run) {
        const Outcome install = InstallOnce(work, server, release);
        for (size_t i = 0; i < scripts.size(); ++i)
            comparisons[i].Keep(install, UnpackWith(scripts[i], work + "/unpacked", release), run == 0);
    }
    return comparisons;
}

Comparison AgainstPipeline(const std::string& work, const SampleRelease& release, long runs)
{
    Server server(release.folder, work + "/port");
    return AgainstScripts(work, server, release, {PipelineScript(work + "/unpacked", server, release)}, runs)[0];
}

// Over a fast link a single-block package cannot be installed sooner than its
// own decode on one thread takes; the largest package's is the floor.
Comparison AgainstLargestDecode(const std::string& work, const SampleRelease& release, long long bytesPerSecond,
                                long runs)
{
    Comparison comparison;
    comparison.packageBytes = PackageBytes(release);
    const std::vector<std::string> streams = XzStreams(release, work + "/streams");
    const std::string largest = *std::max_element(streams.begin(), streams.end(), [](const auto& a, const auto& b) {
        return SizeOfFile(a) < SizeOfFile(b);
    });
    ServerOptions options;
    options.bytesPerSecond = bytesPerSecond;
    Server server(release.folder, work + "/port", options);
    for (long run = 0; run < runs; ++run) {
        const Outcome install = InstallOnce(work, server, release);
        double seconds = 0;
        MustRun(Program({"xz", "-dc", "-T1", largest}), seconds);
        comparison.Keep(install, seconds, run == 0);
    }
    RemoveTree(work + "/streams");
    return comparison;
}

// What was measured on one release; a part not wanted stays zero.
struct ReleaseFigures {
    Comparison decode;          // loopback, against xz -dc -T1 of every stream
    Comparison paced20;         // single-block only
    Comparison paced100;
    long oneDecoderPeakKilobytes = 0;
    double longestDecode = 0;   // single-block only
    Comparison pipeline;
    Comparison fastLink;
};

ReleaseFigures Measure(const std::string& work, const SampleRelease& release, bool singleBlock, const Wanted& wanted,
                       int runs)
{
    ReleaseFigures figures;
    if (wanted.xzCurl) {
        figures.decode = AgainstDecoding(work, release, runs);
        if (singleBlock)
            figures.paced20 = AgainstCurl(work, release, 20 * kMegabyte, runs);
        figures.paced100 = AgainstCurl(work, release, 100 * kMegabyte, runs);
        figures.oneDecoderPeakKilobytes = OneDecoderPeakKilobytes(work, release);
        if (singleBlock)
            figures.longestDecode = LongestDecode(XzStreams(release, work + "/streams"));
        RemoveTree(work + "/streams");
    }
    if (wanted.pipeline)
        figures.pipeline = AgainstPipeline(work, release, runs);
    if (wanted.link)
        figures.fastLink = singleBlock ? AgainstLargestDecode(work, release, kFastLink, runs)
                                       : AgainstCurl(work, release, kFastLink, runs);
    return figures;
}

void PrintXzAndCurl(const char* name, unsigned long long megabytes, int runs, const ReleaseFigures& single,
                    const ReleaseFigures& multi)
{
    const Comparison& whole = single.decode;
    const Comparison& blocks = multi.decode;
    const Comparison& slow = single.paced20;
    const Comparison& fast = single.paced100;
    const Comparison& fastBlocks = multi.paced100;
    const double floor = single.longestDecode;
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
           fastBlocks.peakKilobytes / 1024.0, single.oneDecoderPeakKilobytes / 1024.0,
           multi.oneDecoderPeakKilobytes / 1024.0);
}

// One comparison with its target: "<release>, best of R: OrvexSetup -u A s, <yardstick> B s, ratio ...".
void PrintAgainst(const std::string& release, int runs, const char* yardstick, const Comparison& comparison,
                  double target)
{
    printf("install speed, %s (%.1f MB of packages), best of %d: OrvexSetup -u %.2f s, %s %.2f s, ratio %.2f "
           "(target <= %.2f); OrvexSetup peak RSS %.1f MB\n",
           release.c_str(), comparison.packageBytes / 1048576.0, runs, comparison.installer, yardstick,
           comparison.reference, comparison.Ratio(), target, comparison.peakKilobytes / 1024.0);
}

// Every comparison wanted on one kind of content.
void MeasureContent(const std::string& work, const char* name, SampleContent content, unsigned long long megabytes,
                    int runs, const Wanted& wanted)
{
    const uint64_t extraBytes = megabytes * kMegabyte;
    const SampleRelease multi = Build(work + "/multi", extraBytes, kThreadedXzBlockSize, content);
    const ReleaseFigures blocks = Measure(work, multi, false, wanted, runs);
    RemoveTree(multi.folder);
    const SampleRelease single = Build(work + "/single", extraBytes, 0, content);
    const ReleaseFigures whole = Measure(work, single, true, wanted, runs);
    RemoveTree(single.folder);

    if (wanted.xzCurl)
        PrintXzAndCurl(name, megabytes, runs, whole, blocks);
    const std::string release = std::string(name) + " content, " + std::to_string(megabytes) + " MB";
    if (wanted.pipeline) {
        PrintAgainst(release + ", single-block, loopback", runs, "the pipeline", whole.pipeline,
                     kSingleBlockPipelineTarget);
        PrintAgainst(release + ", 2 MiB blocks, loopback", runs, "the pipeline", blocks.pipeline,
                     kBlocksPipelineTarget);
    }
    if (wanted.link) {
        PrintAgainst(release + ", 2 MiB blocks, paced 400 MB/s", runs, "curl -o one after another",
                     blocks.fastLink, kBlocksFastLinkTarget);
        PrintAgainst(release + ", single-block, paced 400 MB/s", runs, "xz -dc -T1 of the largest package",
                     whole.fastLink, kSingleBlockFastLinkTarget);
    }
    fflush(stdout);
}

// Many small files: the pipeline, and tar -xJf of the local streams beside it.
void MeasureSmallFiles(const std::string& work, unsigned long long megabytes, int runs)
{
    const unsigned long long smallMegabytes = megabytes / 3;
    const SampleRelease release =
        Build(work + "/small", smallMegabytes * kMegabyte, 0, SampleContent::SourceHeavy, kSmallFiles);
    const std::vector<std::string> streams = XzStreams(release, work + "/streams");
    const std::string unpacked = work + "/unpacked";
    Server server(release.folder, work + "/port");
    const std::vector<Comparison> figures = AgainstScripts(
        work, server, release, {PipelineScript(unpacked, server, release), LocalTarScript(unpacked, release, streams)},
        runs);
    server.Stop();
    RemoveTree(work + "/streams");
    RemoveTree(release.folder);

    const Comparison& pipeline = figures[0];
    const Comparison& localTar = figures[1];
    printf("install speed, %llu small files (source-heavy, %llu MB) in %zu single-block packages (%.1f MB), best of "
           "%d: OrvexSetup -u %.2f s, the pipeline %.2f s, ratio %.2f (target <= %.2f); tar -xJf of the local files, "
           "every package at once, %.2f s, ratio %.2f; OrvexSetup peak RSS %.1f MB\n",
           static_cast<unsigned long long>(kSmallFiles), smallMegabytes, release.components.size(),
           pipeline.packageBytes / 1048576.0, runs, pipeline.installer, pipeline.reference, pipeline.Ratio(),
           kSmallFilesPipelineTarget, localTar.reference, localTar.Ratio(), pipeline.peakKilobytes / 1024.0);
    fflush(stdout);
}

// Takes out each --only NAME; an unknown name is left in place, so that
// ReadSizeAndRuns rejects it with the usage line.
std::vector<char*> TakeChoice(int argc, char** argv, Choice& choice)
{
    std::vector<char*> rest(argv, argv + 1);
    for (int i = 1; i < argc; ++i) {
        if (strcmp(argv[i], "--only") == 0 && i + 1 < argc && choice.Knows(argv[i + 1]))
            choice.names.push_back(argv[++i]);
        else
            rest.push_back(argv[i]);
    }
    return rest;
}

Wanted WantedFor(const Choice& choice, const char* release)
{
    Wanted wanted;
    wanted.xzCurl = choice.Runs("xz-curl", release);
    wanted.pipeline = choice.Runs("pipeline", release);
    wanted.link = choice.Runs("link", release);
    return wanted;
}

} // namespace

int main(int argc, char** argv)
{
    if (IsLaunch(argc, argv))
        return Launch(argc, argv);
    unsigned long long megabytes = 600;
    int runs = 3;
    Choice choice;
    std::vector<char*> rest = TakeChoice(argc, argv, choice);
    if (!ReadSizeAndRuns(static_cast<int>(rest.size()), rest.data(), megabytes, runs,
                         "; --only NAME (repeatable): asset-heavy, source-heavy, small-files, xz-curl, pipeline, link"))
        return 2;
    const std::string work = MakeWorkFolder();
    const struct {
        const char* name;
        SampleContent content;
    } contents[] = {{"asset-heavy", SampleContent::AssetHeavy}, {"source-heavy", SampleContent::SourceHeavy}};
    for (const auto& content : contents) {
        const Wanted wanted = WantedFor(choice, content.name);
        if (wanted.Any())
            MeasureContent(work, content.name, content.content, megabytes, runs, wanted);
    }
    if (choice.Runs("pipeline", "small-files"))
        MeasureSmallFiles(work, megabytes, runs);
    RemoveTree(work);
    return 0;
}
