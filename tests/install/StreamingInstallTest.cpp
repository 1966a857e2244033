// Console installations by the real executable, where every package is
// unpacked while it arrives and moved into place in the list's order: what
// ends up in the install folder when a package is bad, when two hold the same
// path, when a signal ends the run, when a run is killed half-way and run
// again, when the release has more packages than the run has descriptors, and
// how a package's folders come into place, whole or merged with those there.
#include <gtest/gtest.h>

#include <glib.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "SampleRelease.h"
#include "TestServer.h"
#include "install/InstallLock.h"
#include "install/Receipt.h"
#include "install/Staging.h"
#include "support/ArchiveFixtures.h"
#include "support/BackgroundProgram.h"
#include "support/Folders.h"
#include "support/SmallVolume.h"
#include "support/TestSupport.h"

using namespace testing_support;

namespace {

const std::string kWrongDigest(32, '0');
const std::string kMismatchCause = "Cause: checksum mismatch: ";

struct ServedPackage {
    std::string group;
    std::string fileName;
    bool wrongDigest = false;
    std::string installedSize = "1"; // empty: the list has no such key
};

// The component list of the packages in folder, each installed by default.
void WriteComponentList(const std::string& folder, const std::string& listName,
                        const std::vector<ServedPackage>& packages)
{
    std::string list;
    for (const ServedPackage& package : packages) {
        const std::string path = folder + "/" + package.fileName;
        list += "[" + package.group + "]\ntitle=" + package.group + "\ndescription=d\nurl=" + package.fileName +
                "\nmd5=" + (package.wrongDigest ? kWrongDigest : Md5OfFile(path)) +
                "\nsize=" + std::to_string(SizeOfFile(path)) +
                (package.installedSize.empty() ? "" : "\ninstalledsize=" + package.installedSize) +
                "\ninstall=true\nmandatory=false\nrequires_orvex=false\n\n";
    }
    WriteFile(folder + "/" + listName, list);
}

std::vector<std::string> StagingFoldersIn(const std::string& installFolder)
{
    std::vector<std::string> found;
    for (const std::string& name : ListFolder(installFolder)) {
        if (g_str_has_prefix(name.c_str(), kStagingPrefix))
            found.push_back(name);
    }
    return found;
}

// Every file the install folder's receipt lists, of whichever component.
std::set<std::string> FilesInReceipt(const std::string& installFolder)
{
    std::set<std::string> files;
    GKeyFile* receipt = g_key_file_new();
    if (g_key_file_load_from_file(receipt, (installFolder + "/" + Receipt::kFileName).c_str(), G_KEY_FILE_NONE,
                                  nullptr)) {
        gchar** groups = g_key_file_get_groups(receipt, nullptr);
        for (gchar** group = groups; *group; ++group) {
            gchar** listed = g_key_file_get_string_list(receipt, *group, "files", nullptr, nullptr);
            for (gchar** file = listed; file && *file; ++file)
                files.insert(*file);
            g_strfreev(listed);
        }
        g_strfreev(groups);
    }
    g_key_file_free(receipt);
    return files;
}

// What the packages put in the install folder, without the run's lock and receipt.
std::set<std::string> PackageFilesBelow(const std::string& installFolder)
{
    std::set<std::string> files = FilesBelow(installFolder);
    files.erase(InstallLock::kFileName);
    files.erase(Receipt::kFileName);
    return files;
}

// The index of the first line that starts with start, or the line count.
size_t LineStarting(const std::vector<std::string>& lines, const std::string& start)
{
    for (size_t i = 0; i < lines.size(); ++i) {
        if (g_str_has_prefix(lines[i].c_str(), start.c_str()))
            return i;
    }
    return lines.size();
}

// Bytes that xz cannot shrink, so a package is as large on the wire as its content.
std::string Incompressible(size_t size, guint32 seed)
{
    GRand* random = g_rand_new_with_seed(seed);
    std::string bytes(size, '\0');
    for (char& byte : bytes)
        byte = static_cast<char>(g_rand_int_range(random, 0, 256));
    g_rand_free(random);
    return bytes;
}

// Text of common words: xz shrinks it well, and decoding it takes a while.
std::string Words(size_t size, guint32 seed)
{
    static const char* const kWords[] = {"scene ", "asset ", "shader ", "render ", "import ", "player ", "build ",
                                         "script ", "editor ", "light ", "camera ", "mesh\n"};
    GRand* random = g_rand_new_with_seed(seed);
    std::string text;
    text.reserve(size + 8);
    while (text.size() < size)
        text += kWords[g_rand_int_range(random, 0, G_N_ELEMENTS(kWords))];
    g_rand_free(random);
    return text;
}

// The folders a run brought into the top of the install folder: those that
// came in by a rename, whole, and those made there (staging folders aside).
struct TopLevelFolders {
    std::set<std::string> movedIn;
    std::set<std::string> made;
};

// Watches a folder's own entries, not those below them, from its making on.
struct TopLevelWatch {
    explicit TopLevelWatch(const std::string& folder) : fd(inotify_init1(IN_NONBLOCK | IN_CLOEXEC))
    {
        EXPECT_NE(fd, -1);
        EXPECT_NE(inotify_add_watch(fd, folder.c_str(), IN_CREATE | IN_MOVED_TO | IN_ONLYDIR), -1);
    }
    ~TopLevelWatch() { close(fd); }

    TopLevelFolders Seen() const
    {
        TopLevelFolders seen;
        alignas(inotify_event) char buffer[64 * 1024];
        ssize_t size;
        while ((size = read(fd, buffer, sizeof buffer)) > 0) {
            for (char* at = buffer; at < buffer + size;) {
                const inotify_event* event = reinterpret_cast<const inotify_event*>(at);
                at += sizeof(inotify_event) + event->len;
                EXPECT_FALSE(event->mask & IN_Q_OVERFLOW);
                const std::string name = event->len ? event->name : "";
                if (!(event->mask & IN_ISDIR) || g_str_has_prefix(name.c_str(), kStagingPrefix))
                    continue;
                (event->mask & IN_MOVED_TO ? seen.movedIn : seen.made).insert(name);
            }
        }
        return seen;
    }

    const int fd;
};

ino_t InodeOf(const std::string& path)
{
    struct stat status;
    return lstat(path.c_str(), &status) == 0 ? status.st_ino : 0;
}

class StreamedInstall : public ::testing::Test {
protected:
    void SetUp() override
    {
        served = MakeTempFolder("served");
        server.ServeDirectory(served);
    }

    std::string TarXz(const std::string& name, const std::vector<SampleEntry>& entries)
    {
        EXPECT_TRUE(WriteTarXz(served + "/" + name, entries));
        return name;
    }

    // The same entries in independent 64 kB blocks, which decode on several threads.
    std::string TarXzInBlocks(const std::string& name, const std::vector<RawEntry>& entries)
    {
        const std::string plain = MakeTempFolder("plain") + "/plain.tar";
        EXPECT_TRUE(WriteRawArchive(plain, RawFormat::Tar, entries));
        EXPECT_TRUE(WriteXzInBlocks(plain, served + "/" + name, 64 * 1024));
        return name;
    }

    // A real .tar.xz whose third header is damaged: two entries come out, then reading fails.
    std::string BrokenHalfWay(const std::string& name)
    {
        EXPECT_TRUE(WriteXzInBlocks(TruncatedAfterTwoEntries(MakeTempFolder("broken")), served + "/" + name,
                                    1024 * 1024));
        return name;
    }

    // A .tar.xz of one block that ends two thirds of the way: xz finds it truncated.
    std::string CutShort(const std::string& name)
    {
        TarXz(name, {File("second.txt", "2"), File("large.bin", Incompressible(300 * 1024, 2))});
        const std::string whole = ReadFile(served + "/" + name);
        WriteFile(served + "/" + name, whole.substr(0, whole.size() * 2 / 3));
        return name;
    }

    // A .tar.xz of one file of size zero bytes, a few kB however large.
    std::string Zeros(const std::string& name, guint64 size)
    {
        EXPECT_TRUE(WriteZerosArchive(served + "/" + name, size));
        return name;
    }

    // The options of an unattended run installing the packages, served with a list of their own.
    std::vector<std::string> Arguments(const std::vector<ServedPackage>& packages, const std::string& target,
                                       const std::vector<std::string>& extra)
    {
        const std::string listName = "list-" + std::to_string(++lists) + ".ini";
        WriteComponentList(served, listName, packages);
        const std::string settings = MakeTempFolder("settings") + "/settings.ini";
        WriteFile(settings, "[settings]\nlist=" + server.Url("/" + listName) + "\n");
        std::vector<std::string> arguments = {"--unattended", "--inifile", settings, "--install-location", target};
        arguments.insert(arguments.end(), extra.begin(), extra.end());
        return arguments;
    }

    ProgramResult Install(const std::vector<ServedPackage>& packages, const std::string& target,
                          const std::vector<std::string>& extra = {}, int timeoutSeconds = 60)
    {
        ProgramRun run;
        run.arguments = Arguments(packages, target, extra);
        run.input = "y\n";
        run.timeoutSeconds = timeoutSeconds;
        return RunOrvexSetup(run);
    }

    // Three packages of 1.5 MB that xz cannot shrink; paced, they take a few seconds each.
    std::vector<ServedPackage> SlowPackages()
    {
        return {
            // Small, so that it is in place while the others still arrive side by side.
            {"First", TarXz("First.tar.xz", {File("first.bin", Incompressible(32 * 1024, 1))})},
            {"Second", TarXz("Second.tar.xz", {File("second.bin", Incompressible(1536 * 1024, 2))})},
            {"Third", TarXz("Third.tar.xz", {File("third.bin", Incompressible(1536 * 1024, 3))})},
        };
    }

    std::string served;
    TestServer server{120};
    int lists = 0;
};

// Packages go into place in the list's order, each only once its digest
// matched and it came out whole: a bad package leaves nothing of itself, the
// ones before it stay installed, and where two hold a path the later one wins.
TEST_F(StreamedInstall, PackagesGoIntoPlaceInOrderAndOnlyWhole)
{
    const std::string first = TarXz("First.tar.xz", {File("first.txt", "1"), File("shared.txt", "from first")});
    const std::string second = TarXz("Second.tar.xz", {File("second.txt", "2")});
    const std::string overwriting =
        TarXz("Overwriting.tar.xz", {File("second.txt", "2"), File("shared.txt", "from second")});
    const std::string third = TarXz("Third.tar.xz", {File("third.txt", "3")});
    // Still unpacking when the second, right behind it, turns out bad.
    const std::string slowFirst = TarXz("SlowFirst.tar.xz", {File("first.txt", "1"), File("shared.txt", "from first"),
                                                            File("words.txt", Words(3 << 20, 1))});
    const std::string broken = BrokenHalfWay("Broken.tar.xz");
    const std::string cutShort = CutShort("CutShort.tar.xz");
    const std::string firstInBlocks =
        TarXzInBlocks("FirstInBlocks.tar.xz", {RawFile("first.txt", "1"), RawFile("shared.txt", "from first"),
                                               RawFile("large.bin", Incompressible(300 * 1024, 1))});
    const std::string overwritingInBlocks = TarXzInBlocks(
        "OverwritingInBlocks.tar.xz", {RawFile("second.txt", "2"), RawFile("shared.txt", "from second")});
    // Listed as 270 bytes: the bound is 16 MiB and 297 bytes.
    const guint64 bound = 270 + 27 + 16 * 1024 * 1024;
    const std::string atBound = Zeros("AtBound.tar.xz", bound);
    const std::string pastBound = Zeros("PastBound.tar.xz", bound + 1);
    const std::set<std::string> allFiles = {"first.txt", "second.txt", "shared.txt", "third.txt"};
    const std::set<std::string> firstOnly = {"first.txt", "shared.txt"};
    struct Case {
        const char* name;
        std::vector<ServedPackage> packages;
        int exitStatus;
        std::set<std::string> files;
        std::string shared;   // shared.txt's contents
        std::string lastLine; // text in it
        size_t installing;    // the leading packages that say "Installing", each on a line of its own
        std::string message = {}; // a line of the output
    } cases[] = {
        {"the later package's file wins",
         {{"First", first}, {"Second", overwriting}, {"Third", third}}, 0, allFiles, "from second",
         "Installation succeeded! Run 'cd ", 3},
        {"the later package's file wins, in blocks decoded on several threads",
         {{"First", firstInBlocks}, {"Second", overwritingInBlocks}, {"Third", third}}, 0,
         {"first.txt", "large.bin", "second.txt", "shared.txt", "third.txt"}, "from second",
         "Installation succeeded! Run 'cd ", 3},
        {"digest mismatch on the second", {{"First", first}, {"Second", second, true}, {"Third", third}}, 1,
         firstOnly, "from first", kMismatchCause, 1},
        {"digest mismatch on the second, which overwrites a file of the first",
         {{"First", first}, {"Second", overwriting, true}, {"Third", third}}, 1, firstOnly, "from first",
         kMismatchCause, 1},
        {"digest mismatch on the second while the first still unpacks",
         {{"First", slowFirst}, {"Second", second, true}, {"Third", third}}, 1,
         {"first.txt", "shared.txt", "words.txt"}, "from first", kMismatchCause, 1},
        {"the second fails half-way", {{"First", first}, {"Second", broken}, {"Third", third}}, 1, firstOnly,
         "from first", "Installation failed, aborting", 2},
        {"the second, in one block, is cut short", {{"First", first}, {"Second", cutShort}, {"Third", third}}, 1,
         firstOnly, "from first", "Installation failed, aborting", 2},
        {"the second exactly at its declared size's bound",
         {{"First", first}, {"Second", atBound, false, "270"}, {"Third", third}}, 0,
         {"first.txt", "shared.txt", "zeros-1.bin", "third.txt"}, "from first", "Installation succeeded! Run 'cd ", 3},
        {"the second a byte past it", {{"First", first}, {"Second", pastBound, false, "270"}, {"Third", third}}, 1,
         firstOnly, "from first", "Installation failed, aborting", 2,
         "Error installing Second: it unpacks to more than its declared size (270 B)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string target = MakeTempFolder("target") + "/Orvex";
        const ProgramResult result = Install(c.packages, target);
        const std::vector<std::string> lines = SplitLines(result.out);

        EXPECT_EQ(result.exitStatus, c.exitStatus) << result.out << result.err;
        EXPECT_EQ(PackageFilesBelow(target), c.files) << result.out;
        // Only a run that installed everything leaves a receipt, which lists what each package put there.
        EXPECT_EQ(FilesInReceipt(target), c.exitStatus == 0 ? c.files : std::set<std::string>{});
        EXPECT_EQ(ReadFile(target + "/shared.txt"), c.shared);
        EXPECT_TRUE(StagingFoldersIn(target).empty());
        ASSERT_FALSE(lines.empty());
        EXPECT_NE(lines.back().find(c.lastLine), std::string::npos) << result.out;
        if (!c.message.empty()) {
            EXPECT_NE(std::find(lines.begin(), lines.end(), c.message), lines.end()) << result.out;
        }
        // Each package says what it said when the installation waited for every download.
        for (size_t index = 0; index < c.packages.size(); ++index) {
            const ServedPackage& package = c.packages[index];
            const size_t downloading = LineStarting(lines, "Downloading " + package.group);
            const size_t finished = LineStarting(lines, "Finished downloading '" + server.Url("/" + package.fileName));
            const size_t installing = LineStarting(lines, "Installing " + package.group);
            EXPECT_EQ(installing < lines.size(), index < c.installing) << package.group << "\n" << result.out;
            if (installing < lines.size()) {
                EXPECT_LT(downloading, finished) << result.out;
                EXPECT_LT(finished, installing) << result.out;
            }
        }
    }
}

// Without a declared size a package may take the install folder's free space
// but 64 MiB: on a volume of 80 MiB, 16 MiB. What passes it fails and leaves
// nothing; what stays within it installs.
TEST_F(StreamedInstall, PackageWithoutADeclaredSizeIsBoundedByTheFreeSpace)
{
    const std::string volumeFolder = MakeTempFolder("volume");
    SmallVolume volume(volumeFolder, 80 << 20);
    if (!volume.Mounted())
        GTEST_SKIP() << volume.Why();
    const std::string large = Zeros("Large.tar.xz", 20 << 20);
    const std::string fitting = Zeros("Fitting.tar.xz", 8 << 20);
    const std::string message = "Error installing Editor: it unpacks to more than its declared size (16.0 MB)";
    struct Case {
        const char* name;
        ServedPackage package;
        int exitStatus;
    } cases[] = {
        {"no installed size in the list", {"Editor", large, false, ""}, 1},
        {"an installed size of 0", {"Editor", large, false, "0"}, 1},
        {"within the free space", {"Editor", fitting, false, ""}, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string target = volumeFolder + "/Orvex";
        const ProgramResult result = Install({c.package}, target);
        EXPECT_EQ(result.exitStatus, c.exitStatus) << result.out;
        const std::vector<std::string> lines = SplitLines(result.out);
        EXPECT_EQ(std::find(lines.begin(), lines.end(), message) != lines.end(), c.exitStatus != 0) << result.out;
        EXPECT_EQ(PackageFilesBelow(target),
                  c.exitStatus == 0 ? std::set<std::string>{"zeros-1.bin"} : std::set<std::string>{});
        EXPECT_TRUE(StagingFoldersIn(target).empty());
        ASSERT_EQ(system(("rm -rf '" + target + "'").c_str()), 0);
    }
}

// A run killed while its packages were being unpacked as they arrived leaves
// its staging folder; the next run sweeps it away and installs everything.
TEST_F(StreamedInstall, KilledRunIsCompletedByTheNextRun)
{
    const std::vector<ServedPackage> packages = SlowPackages();
    struct Case {
        const char* name;
        bool downloadFolder;
    } cases[] = {{"temporary downloads", false}, {"download folder", true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string target = MakeTempFolder("target") + "/Orvex";
        std::vector<std::string> extra;
        if (c.downloadFolder)
            extra = {"--download-location", MakeTempFolder("downloads")};
        // At this pace the later packages take about three seconds; the run is
        // killed half a second after the first is in place, whatever the load.
        server.PaceServedContent(512 * 1024);
        std::vector<std::string> argv = {ORVEX_SETUP_EXECUTABLE};
        std::vector<std::string> withLicense = extra;
        withLicense.push_back("--accept-license");
        const std::vector<std::string> arguments = Arguments(packages, target, withLicense);
        argv.insert(argv.end(), arguments.begin(), arguments.end());
        BackgroundProgram run(argv, {});
        ASSERT_TRUE(run.WaitForOutput("Installing First\n", 20000)) << run.Output();
        g_usleep(500 * 1000);
        EXPECT_EQ(StagingFoldersIn(target).size(), 2u) << "the kill came while two packages were unpacked as they arrived\n"
                                                       << run.Output();
        run.Signal(SIGKILL);
        const ProgramResult killed = run.Finish(20);
        ASSERT_EQ(killed.exitStatus, -1) << killed.out;

        server.PaceServedContent(0);
        const ProgramResult again = Install(packages, target, extra);
        EXPECT_EQ(again.exitStatus, 0) << again.out;
        const std::set<std::string> installed = {"first.bin", "second.bin", "third.bin"};
        EXPECT_EQ(PackageFilesBelow(target), installed);
        EXPECT_EQ(FilesInReceipt(target), installed);
        EXPECT_EQ(ReadFile(target + "/third.bin"), Incompressible(1536 * 1024, 3));
        EXPECT_TRUE(StagingFoldersIn(target).empty());
    }
}

// A signal while the later packages are unpacked as they arrive ends the run
// as interrupted: the first stays in place, and nothing of the others, not even
// their staging folders, is left.
TEST_F(StreamedInstall, SignalWhileUnpackingLeavesOnlyWholePackages)
{
    const std::vector<ServedPackage> packages = SlowPackages();
    struct Case {
        const char* name;
        int signal;
        int exitStatus;
    } cases[] = {{"interrupt", SIGINT, 130}, {"terminate", SIGTERM, 143}};
    server.PaceServedContent(512 * 1024);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string target = MakeTempFolder("target") + "/Orvex";
        std::vector<std::string> argv = {ORVEX_SETUP_EXECUTABLE};
        const std::vector<std::string> arguments = Arguments(packages, target, {"--accept-license"});
        argv.insert(argv.end(), arguments.begin(), arguments.end());
        BackgroundProgram run(argv, {});
        ASSERT_TRUE(run.WaitForOutput("Installing First\n", 20000)) << run.Output();
        g_usleep(500 * 1000);
        EXPECT_EQ(StagingFoldersIn(target).size(), 2u) << "the signal comes while packages are unpacked as they arrive";
        run.Signal(c.signal);
        // Standard input stays open until the run has ended: its end would be an answer.
        run.WaitForOutput("Installation interrupted\n", 20000);
        const ProgramResult result = run.Finish(20);
        ASSERT_FALSE(result.timedOut) << result.out;
        EXPECT_EQ(result.exitStatus, c.exitStatus) << result.out << result.err;
        const std::vector<std::string> lines = SplitLines(result.out);
        ASSERT_FALSE(lines.empty());
        EXPECT_EQ(lines.back(), "Installation interrupted");
        EXPECT_EQ(PackageFilesBelow(target), std::set<std::string>{"first.bin"});
        EXPECT_TRUE(StagingFoldersIn(target).empty());
    }
}

// A release of more packages than the run may have descriptors (`ulimit -n`),
// every one reused from the download folder: the queue verifies them far ahead
// of the installation, which opens only the few it unpacks at a time.
TEST_F(StreamedInstall, ManyReusedPackagesInstallUnderTheDescriptorLimit)
{
    // Enough to show the fault (one descriptor per package) and quick to build.
    const size_t count = 300;
    const int limit = 256;
    std::vector<ServedPackage> packages;
    std::set<std::string> files;
    for (size_t i = 0; i < count; ++i) {
        const std::string name = "P" + std::to_string(i);
        const std::string file = name + ".txt";
        if (i % 2) {
            EXPECT_TRUE(WritePkg(served + "/" + name + ".pkg", "", {File("./" + file, name)}));
            packages.push_back({name, name + ".pkg"});
        } else {
            packages.push_back({name, TarXz(name + ".tar.xz", {File(file, name)})});
        }
        files.insert(file);
    }
    const std::string target = MakeTempFolder("target") + "/Orvex";
    std::vector<std::string> argv = {"sh", "-c", "ulimit -n " + std::to_string(limit) + " && exec \"$0\" \"$@\"",
                                     ORVEX_SETUP_EXECUTABLE};
    const std::vector<std::string> arguments = Arguments(packages, target, {"--download-location", served});
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    ProgramRun run;
    run.input = "y\n";
    run.timeoutSeconds = 120;

    const ProgramResult result = RunProgram(argv, run);

    EXPECT_EQ(result.exitStatus, 0) << result.out.substr(result.out.size() - std::min<size_t>(result.out.size(), 2000))
                                    << result.err;
    EXPECT_EQ(CountOf(result.out, "Using existing '"), count);
    EXPECT_EQ(server.TotalRequests(), 1u) << "only the list is fetched";
    EXPECT_EQ(PackageFilesBelow(target), files);
    EXPECT_TRUE(StagingFoldersIn(target).empty());
}

// A first install brings each new folder of a package into the install
// folder whole, by one rename; a package that meets folders already there (of
// an earlier package, or an earlier run) merges with them entry by entry, its
// files winning, and those folders stay the same folders. A link or file where
// a package's folder goes gives way to it and is never followed; a package's
// file where a folder is fails the package, and nothing of it is placed.
TEST_F(StreamedInstall, FirstInstallMovesFoldersWholeAndALaterOneMerges)
{
    const ServedPackage first = {"First", TarXz("First.tar.xz", {File("Shared/a.txt", "first"),
                                                                 File("Shared/only-first.txt", "1"),
                                                                 File("FirstOnly/x.txt", "x")})};
    const ServedPackage second = {"Second", TarXz("Second.tar.xz", {File("Shared/a.txt", "second"),
                                                                    File("Shared/Sub/b.txt", "b"),
                                                                    File("SecondOnly/y.txt", "y")})};
    const ServedPackage again = {"Again", TarXz("Again.tar.xz", {File("Shared/a.txt", "again"),
                                                                 File("Shared/Sub/c.txt", "c"),
                                                                 File("New/z.txt", "z")})};
    const ServedPackage clash = {"Clash",
                                 TarXz("Clash.tar.xz", {File("Shared", "a file"), File("ClashOnly/w.txt", "w")})};
    const std::string outside = MakeTempFolder("outside");
    const auto installed = [this](const std::vector<ServedPackage>& packages) {
        return [this, packages](const std::string& target) {
            const ProgramResult result = Install(packages, target);
            ASSERT_EQ(result.exitStatus, 0) << result.out << result.err;
        };
    };
    struct Case {
        const char* name;
        std::function<void(const std::string& target)> before;
        std::vector<ServedPackage> packages;
        int exitStatus;
        std::set<std::string> movedIn;            // top-level folders that came in whole
        std::set<std::string> kept;               // top-level folders there before, still the same
        std::map<std::string, std::string> files; // every package file in the install folder afterwards
        std::set<std::string> receipt;            // files the receipt lists, among others
        std::string message = {};                 // a line of the output
    } cases[] = {
        {"a first install of two packages sharing a folder", [](const std::string&) {}, {first, second}, 0,
         {"Shared", "FirstOnly", "SecondOnly"}, {},
         {{"Shared/a.txt", "second"}, {"Shared/only-first.txt", "1"}, {"Shared/Sub/b.txt", "b"},
          {"FirstOnly/x.txt", "x"}, {"SecondOnly/y.txt", "y"}},
         {"Shared/a.txt", "Shared/only-first.txt", "Shared/Sub/b.txt", "FirstOnly/x.txt", "SecondOnly/y.txt"}},
        {"a second run over the first", installed({first, second}), {again}, 0, {"New"},
         {"Shared", "FirstOnly", "SecondOnly"},
         {{"Shared/a.txt", "again"}, {"Shared/only-first.txt", "1"}, {"Shared/Sub/b.txt", "b"},
          {"Shared/Sub/c.txt", "c"}, {"FirstOnly/x.txt", "x"}, {"SecondOnly/y.txt", "y"}, {"New/z.txt", "z"}},
         {"Shared/a.txt", "Shared/Sub/c.txt", "New/z.txt"}},
        {"a link where a package's folder goes",
         [&outside](const std::string& target) {
             ASSERT_EQ(symlink(outside.c_str(), (target + "/Shared").c_str()), 0);
         },
         {first}, 0, {"Shared", "FirstOnly"}, {},
         {{"Shared/a.txt", "first"}, {"Shared/only-first.txt", "1"}, {"FirstOnly/x.txt", "x"}},
         {"Shared/a.txt", "Shared/only-first.txt", "FirstOnly/x.txt"}},
        {"a file where a package's folder goes", [](const std::string& target) { WriteFile(target + "/FirstOnly", "f"); },
         {first}, 0, {"Shared", "FirstOnly"}, {},
         {{"Shared/a.txt", "first"}, {"Shared/only-first.txt", "1"}, {"FirstOnly/x.txt", "x"}},
         {"Shared/a.txt", "Shared/only-first.txt", "FirstOnly/x.txt"}},
        {"a package's file where a folder is", installed({first}), {clash}, 1, {}, {"Shared", "FirstOnly"},
         {{"Shared/a.txt", "first"}, {"Shared/only-first.txt", "1"}, {"FirstOnly/x.txt", "x"}},
         {"Shared/a.txt", "Shared/only-first.txt", "FirstOnly/x.txt"},
         "Error moving Shared into place: a folder is in the way"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string target = MakeTempFolder("target") + "/Orvex";
        ASSERT_EQ(mkdir(target.c_str(), 0755), 0);
        c.before(target);
        std::map<std::string, ino_t> before;
        for (const std::string& folder : c.kept)
            before[folder] = InodeOf(target + "/" + folder);
        const TopLevelWatch watch(target);

        const ProgramResult result = Install(c.packages, target);

        EXPECT_EQ(result.exitStatus, c.exitStatus) << result.out << result.err;
        const TopLevelFolders seen = watch.Seen();
        EXPECT_EQ(seen.movedIn, c.movedIn);
        EXPECT_EQ(seen.made, std::set<std::string>{});
        for (const std::string& folder : c.kept)
            EXPECT_EQ(InodeOf(target + "/" + folder), before[folder]) << folder;
        std::set<std::string> files;
        for (const auto& file : c.files) {
            files.insert(file.first);
            EXPECT_EQ(ReadFile(target + "/" + file.first), file.second) << file.first;
        }
        EXPECT_EQ(PackageFilesBelow(target), files);
        const std::set<std::string> inReceipt = FilesInReceipt(target);
        EXPECT_TRUE(std::includes(inReceipt.begin(), inReceipt.end(), c.receipt.begin(), c.receipt.end()))
            << result.out;
        EXPECT_TRUE(ListFolder(outside).empty());
        EXPECT_TRUE(StagingFoldersIn(target).empty());
        if (!c.message.empty()) {
            const std::vector<std::string> lines = SplitLines(result.out);
            EXPECT_NE(std::find(lines.begin(), lines.end(), c.message), lines.end()) << result.out;
        }
    }
}

} // namespace
