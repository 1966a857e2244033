// Builds Orvex releases for the tests, the benchmarks and the main job: real
// .tar.xz and xar .pkg packages made with libarchive (xz streams of many blocks
// with liblzma), and the component list that describes them (with md5, sha256,
// size and installedsize filled in). Any thread may build a release of its own.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

struct SampleEntry {
    std::string path;     // as stored in the archive, e.g. "Editor/Orvex"
    std::string contents; // a regular file; empty with isDirectory for a folder
    int mode = 0644;
    bool isDirectory = false;
    std::string symlinkTarget; // makes the entry a symbolic link when set
};

enum class PayloadFormat { CpioGzip, CpioXz, TarGzip, TarXz };

// Each returns false (and leaves no file) when libarchive fails.
bool WriteTarXz(const std::string& archivePath, const std::vector<SampleEntry>& entries);
bool WriteArchive(const std::string& archivePath, PayloadFormat format, const std::vector<SampleEntry>& entries);
// A .pkg: a xar holding "Payload" (an archive of payload entries) and
// "PackageInfo" whose install-location attribute is installLocation
// (no attribute at all when installLocation is empty).
bool WritePkg(const std::string& pkgPath, const std::string& installLocation,
              const std::vector<SampleEntry>& payload, PayloadFormat format = PayloadFormat::CpioGzip);
// A xar with exactly the given entries, for packages that lack a part.
bool WriteXar(const std::string& xarPath, const std::vector<SampleEntry>& entries);

// The stand-in editor writes its working directory and then each argument, one a
// line, to the file this environment variable names (when it is set).
extern const char* const kSampleEditorRecordVariable; // "ORVEX_SAMPLE_EDITOR_RECORD"

std::string Md5OfFile(const std::string& path);
std::string Sha256OfFile(const std::string& path);
uint64_t SizeOfFile(const std::string& path);

struct SampleComponent {
    std::string group;
    std::string title;
    std::string description;
    std::string fileName;         // package file name; also the "url" value
    bool install = true;
    bool mandatory = false;
    bool requiresEditor = false;
    uint64_t installedSize = 0;   // 0: the sum of the payload's file sizes
};

const uint64_t kThreadedXzBlockSize = 2 * 1024 * 1024;

// What the extra bytes of a benchmark release are like.
enum class SampleContent {
    SourceHeavy, // mostly source text and records: xz shrinks it about fourfold
    AssetHeavy,  // half already compressed assets, as in a release with its
                 // textures and libraries: about 1.7-fold (300 MB in 178 MB)
};

struct SampleReleaseOptions {
    // Adds this many bytes spread evenly over the packages (benchmarks) as
    // files of an editor's kinds: source text, structured binary records and
    // already compressed blobs, in the shares `content` gives. Every .pkg
    // payload becomes a tar.xz. The content depends only on the size and
    // `content`, and the packages are written in parallel. 0 keeps the
    // packages small.
    uint64_t extraBytes = 0;
    SampleContent content = SampleContent::SourceHeavy;
    // With extraBytes: exactly this many files of about extraBytes / fileCount
    // each, spread evenly over the packages (a package left with none gets no
    // extra bytes either), for a release of many small files. 0: files of the
    // kinds' usual sizes, from a few KB to a few MB.
    uint64_t fileCount = 0;
    // Every xz stream of the release in independent blocks of this size, the
    // way `xz -T0 --block-size=2MiB` writes them for kThreadedXzBlockSize, so a
    // threaded decoder can decode them side by side; each package is then
    // compressed on every core, one after the other. 0: one block per stream.
    uint64_t xzBlockSize = 0;
    std::string version = "6.3.1";
};

struct SampleRelease {
    std::string folder;            // holds the packages and the list
    std::string componentListPath; // folder + "/orvex-<version>-linux.ini"
    std::vector<SampleComponent> components;
};

// The standard sample, in list order:
//   "Orvex" (editor, .tar.xz): Editor/Orvex, an executable script, and files in
//       Editor/Data/Resources (version.txt, startup.txt);
//   "LinuxSupport" (.pkg, requires the editor): install-location
//       /Applications/Orvex/PlaybackEngines/LinuxSupport, payload LinuxPlayer and
//       Variations/linux64/info.txt, so it lands in Editor/Data/PlaybackEngines/LinuxSupport;
//   "Samples" (.pkg, optional: install=false): /Users/Shared/Orvex/Samples, payload
//       Starter/Assets/scene.txt, landing in <install>//Samples;
//   "Documentation" (.pkg, titled "Documentation"): payload Documentation/index.html,
//       landing in Editor/Data whatever its install-location says.
// Returns a release with an empty componentListPath when anything fails.
SampleRelease BuildSampleRelease(const std::string& folder, const SampleReleaseOptions& options = {});
