// One package at a time through the streaming engine, in-process: what each
// kind of archive unpacks to, the entries it refuses (paths out of the install
// folder, links and hard links out, device nodes, FIFOs, sockets), damaged and
// truncated archives and xz streams, the bound on what a package unpacks to,
// a package still arriving, and what the main loop does while one unpacks.
// A refused package leaves nothing of itself: it unpacks into a staging folder
// that only a whole package leaves.
#include <gtest/gtest.h>

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <glib/gstdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "SampleRelease.h"
#include "common/MainLoop.h"
#include "install/Installation.h"
#include "install/Staging.h"
#include "install/StreamingInstall.h"
#include "support/ArchiveFixtures.h"
#include "support/Folders.h"
#include "support/OptionFixtures.h"
#include "support/PackageFixtures.h"
#include "support/StdoutCapture.h"
#include "support/TestSupport.h"

using namespace testing_support;

namespace {

class PackageUnpackingTest : public PackageInstallationTest {
protected:
    // A new empty install folder for the next case, held as a run holds it.
    void FreshInstallFolder() { UseInstallFolder(MakeTempFolder("install") + "/Orvex"); }

    std::string Archive(const std::vector<SampleEntry>& entries) { return TarXz(entries); }

    std::string Raw(const std::string& name, RawFormat format, const std::vector<RawEntry>& entries)
    {
        const std::string path = root + "/" + name;
        EXPECT_TRUE(WriteRawArchive(path, format, entries));
        return path;
    }

    // No staging folder is left in the install folder.
    void ExpectNoStaging()
    {
        for (const std::string& name : ListFolder(installFolder))
            EXPECT_FALSE(g_str_has_prefix(name.c_str(), kStagingPrefix)) << name;
    }
};

TEST_F(PackageUnpackingTest, EveryPayloadFormatUnpacksInArchiveOrder)
{
    const std::vector<SampleEntry> entries = {
        Folder("Editor/"), File("Editor/Orvex", "#!/bin/sh\n", 0755), File("./Editor/Data/x.txt", "data"),
    };
    struct Case {
        const char* name;
        PayloadFormat format;
    } cases[] = {
        {"cpio gzip", PayloadFormat::CpioGzip},
        {"cpio xz", PayloadFormat::CpioXz},
        {"tar gzip", PayloadFormat::TarGzip},
        {"tar xz", PayloadFormat::TarXz},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FreshInstallFolder();
        const Outcome outcome = InstallOne("Formats", Pkg("/Applications/Orvex", entries, c.format));
        EXPECT_TRUE(outcome.ok) << outcome.out;
        EXPECT_EQ(outcome.files, (std::vector<std::string>{"Editor/Orvex", "Editor/Data/x.txt"}));
        EXPECT_EQ(outcome.out, "Preparing Formats\nInstalling Formats\n");
        EXPECT_EQ(ReadFile(installFolder + "/Editor/Data/x.txt"), "data");
        EXPECT_TRUE(IsExecutable(installFolder + "/Editor/Orvex"));
    }
}

// A .pkg's parts are found by the names the xar stores, in whichever order.
TEST_F(PackageUnpackingTest, XarPartsAreFoundByTheirStoredNames)
{
    const std::string payload = root + "/payload.cpio.gz";
    ASSERT_TRUE(WriteArchive(payload, PayloadFormat::CpioGzip, {File("./inside.txt", "inside")}));
    const SampleEntry info = File("PackageInfo", "<pkg-info/>");
    const SampleEntry data = File("Payload", ReadFile(payload));
    struct Case {
        const char* name;
        std::vector<SampleEntry> entries;
    } cases[] = {
        {"package info first", {info, data}},
        {"payload first", {data, info}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FreshInstallFolder();
        const Outcome outcome = InstallOne("Parts", Xar(c.entries));
        EXPECT_TRUE(outcome.ok) << outcome.out;
        EXPECT_EQ(ReadFile(installFolder + "/inside.txt"), "inside");
    }
}

TEST_F(PackageUnpackingTest, ArchivesThatGiveNothing)
{
    const std::string notAnArchive = root + "/plain.tar.xz";
    WriteFile(notAnArchive, "this is not an archive");
    struct Case {
        const char* name;
        std::string archive;
        std::string causeStart;
        bool reasonFollows; // libarchive's reason comes after causeStart
    } cases[] = {
        {"no entries", Archive({}), "Installing Package failed", false},
        {"missing file", root + "/absent.tar.xz", "Error: '" + root + "/absent.tar.xz' changed while it was being installed",
         false},
        {"not an archive", notAnArchive, "Error opening archive " + notAnArchive + ": ", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FreshInstallFolder();
        const Outcome outcome = InstallOne("Package", c.archive);
        EXPECT_FALSE(outcome.ok);
        EXPECT_EQ(outcome.cause.rfind(c.causeStart, 0), 0u) << outcome.cause;
        if (c.reasonFollows)
            EXPECT_GT(outcome.cause.size(), c.causeStart.size()) << "libarchive's reason is missing";
        else
            EXPECT_EQ(outcome.cause, c.causeStart);
        EXPECT_TRUE(Left().empty());
        ExpectNoStaging();
    }
}

TEST_F(PackageUnpackingTest, DamagedArchiveLeavesNothing)
{
    const std::string damaged = TruncatedAfterTwoEntries(root);
    const std::string archive = root + "/damaged.tar.xz";
    ASSERT_EQ(rename(damaged.c_str(), archive.c_str()), 0);
    const Outcome outcome = InstallOne("Damaged", archive);
    EXPECT_FALSE(outcome.ok);
    const std::string prefix = "Error reading archive " + archive + ": ";
    EXPECT_EQ(outcome.cause.rfind(prefix, 0), 0u) << outcome.cause;
    EXPECT_NE(outcome.out.find(outcome.cause + "\n"), std::string::npos) << outcome.out;
    EXPECT_TRUE(Left().empty()) << "the good entries before the damage were placed";
    ExpectNoStaging();
}

TEST_F(PackageUnpackingTest, NoEntryLandsOutsideTheInstallFolder)
{
    const std::string outside = root + "/outside";
    ASSERT_EQ(g_mkdir_with_parents(outside.c_str(), 0755), 0);
    WriteFile(outside + "/victim.txt", "original");
    struct Case {
        const char* name;
        std::vector<SampleEntry> entries;
        std::string refusedEntry; // empty: refusal is not required, only that nothing escapes
    } cases[] = {
        {"absolute path", {File("ok.txt", "ok"), File(outside + "/absolute.txt", "x")}, outside + "/absolute.txt"},
        {"parent folder", {File("ok.txt", "ok"), File("../outside/dotdot.txt", "x")}, "../outside/dotdot.txt"},
        {"parent folder further in", {File("sub/../../outside/inner.txt", "x")}, "sub/../../outside/inner.txt"},
        {"path through a symlink out", {Link("out", outside), File("out/through.txt", "x")}, "out/through.txt"},
        {"path through a relative symlink", {Link("up", ".."), File("up/outside/relative.txt", "x")},
         "up/outside/relative.txt"},
        {"file written over a symlink to a file outside",
         {Link("victim.txt", outside + "/victim.txt"), File("victim.txt", "overwritten")}, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FreshInstallFolder();
        const std::string archive = Archive(c.entries);
        const Outcome outcome = InstallOne("Hostile", archive);
        EXPECT_EQ(ListFolder(outside), std::set<std::string>{"victim.txt"});
        EXPECT_EQ(ReadFile(outside + "/victim.txt"), "original");
        ExpectNoStaging();
        if (c.refusedEntry.empty())
            continue;
        EXPECT_FALSE(outcome.ok);
        EXPECT_EQ(outcome.cause.rfind("Error extracting " + c.refusedEntry + " from archive " + archive + ": ", 0), 0u)
            << outcome.cause;
        EXPECT_TRUE(Left().empty());
    }
}

TEST_F(PackageUnpackingTest, EntryThatCannotBeWrittenFailsThePackage)
{
    const std::string archive =
        Archive({File("blocker", "a file"), File("blocker/inner.txt", "x"), File("late.txt", "x")});
    const Outcome outcome = InstallOne("Blocked", archive);
    EXPECT_FALSE(outcome.ok);
    const std::string prefix = "Error extracting blocker/inner.txt from archive " + archive + ": ";
    ASSERT_EQ(outcome.cause.rfind(prefix, 0), 0u) << outcome.cause;
    EXPECT_GT(outcome.cause.size(), prefix.size()) << "the reason is missing";
    EXPECT_TRUE(Left().empty());
}

// The details (each entry, then an empty line) reach standard output only in
// verbose runs; a failure's message is printed once more when it is a detail too.
TEST_F(PackageUnpackingTest, UnattendedDetailsReachStandardOutputOnlyWhenVerbose)
{
    const std::string archive = Archive({File("a.txt", "a"), File("b/c.txt", "c")});
    const std::string broken = root + "/broken.tar.xz";
    WriteFile(broken, "not an archive");
    const std::string rule = "========================\n";
    struct Case {
        const char* name;
        bool verbose;
        bool broken;
        std::string expected; // for the broken archive: the message, without the reason
    } cases[] = {
        {"verbose", true, false,
         "Installing Package\nExtracting " + archive + "\n" + rule + "\na.txt\n\nb/c.txt\n\n\n\n\n"},
        {"quiet", false, false, "Installing Package\n"},
        {"verbose error is printed twice", true, true, "Error opening archive " + broken + ": "},
        {"quiet error is printed once", false, true, "Error opening archive " + broken + ": "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FreshInstallFolder();
        UseOption(&RunOptions::verbose, c.verbose);
        const Outcome outcome = InstallOne("Package", c.broken ? broken : archive);
        UseOption(&RunOptions::verbose, FALSE);
        if (!c.broken) {
            EXPECT_EQ(outcome.out, c.expected);
            continue;
        }
        EXPECT_EQ(outcome.cause.rfind(c.expected, 0), 0u) << outcome.cause;
        EXPECT_EQ(CountOf(outcome.out, outcome.cause + "\n"), c.verbose ? 2u : 1u) << outcome.out;
    }
}

// A hard link to a file outside would let a later entry, or the user's next
// edit, change that file.
TEST_F(PackageUnpackingTest, HardLinksToFilesOutsideAreRefused)
{
    const std::string outside = root + "/outside";
    ASSERT_EQ(g_mkdir_with_parents(outside.c_str(), 0755), 0);
    WriteFile(outside + "/victim.txt", "original");
    struct Case {
        const char* name;
        std::vector<RawEntry> entries;
    } cases[] = {
        {"absolute target", {RawHardLink("link.txt", outside + "/victim.txt")}},
        {"target in a parent folder", {RawHardLink("link.txt", "../../outside/victim.txt")}},
        {"target through a symlink", {RawSymlink("out", outside), RawHardLink("link.txt", "out/victim.txt")}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FreshInstallFolder();
        std::vector<RawEntry> entries = c.entries;
        entries.push_back(RawFile("link.txt", "overwritten"));
        const std::string archive = Raw(std::string(c.name) + ".tar.xz", RawFormat::TarXz, entries);
        const Outcome outcome = InstallOne("Linked", archive);
        EXPECT_FALSE(outcome.ok);
        EXPECT_EQ(outcome.cause.rfind("Error extracting link.txt from archive " + archive + ": ", 0), 0u)
            << outcome.cause;
        EXPECT_EQ(ReadFile(outside + "/victim.txt"), "original");
        struct stat victim;
        ASSERT_EQ(stat((outside + "/victim.txt").c_str(), &victim), 0);
        EXPECT_EQ(victim.st_nlink, 1u);
        EXPECT_TRUE(Left().empty());
    }
}

// A package whose files come to more than its bound stops where they pass it
// and leaves nothing of itself; what was there before stays. A package exactly
// at its bound installs.
TEST_F(PackageUnpackingTest, PackagePastItsBoundLeavesNothingOfItself)
{
    // Declared as 270 bytes, as a hostile list may; the bound is 16 MiB and 297 bytes.
    const uint64_t limit = 270 + 27 + 16 * 1024 * 1024;
    const std::string message = "Error installing Bomb: it unpacks to more than its declared size (270 B)";
    int made = 0;
    auto zeros = [&](uint64_t size, unsigned files, bool sparse) {
        const std::string path = root + "/zeros-" + std::to_string(++made) + ".tar.xz";
        EXPECT_TRUE(WriteZerosArchive(path, size, files, sparse));
        return path;
    };
    const std::string afterNewFolders =
        Raw("after-new-folders.tar.xz", RawFormat::TarXz,
            {RawSpecial("new/", AE_IFDIR), RawFile("new/deeper/a.txt", "a"), RawFile("kept/b.txt", "b"),
             RawFile("big.bin", std::string(limit, '\0'))});
    struct Case {
        const char* name;
        std::string archive;
        bool passes;
    } cases[] = {
        {"one file of 40 MB of zeros", zeros(40 << 20, 1, false), true},
        {"a sparse file of 40 MB, nearly all hole", zeros(40 << 20, 1, true), true},
        {"files that pass it together", zeros(1 << 20, 20, false), true},
        {"small files in new folders, then one past it", afterNewFolders, true},
        {"one byte past it", zeros(limit + 1, 1, false), true},
        {"exactly at it", zeros(limit, 1, false), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FreshInstallFolder();
        ASSERT_EQ(g_mkdir_with_parents((installFolder + "/kept").c_str(), 0755), 0);
        WriteFile(installFolder + "/kept/earlier.txt", "earlier");
        const std::set<std::string> before = Left();
        const Outcome outcome = InstallOne("Bomb", c.archive, 270);
        EXPECT_EQ(outcome.ok, !c.passes);
        if (c.passes) {
            EXPECT_EQ(outcome.cause, message);
            EXPECT_EQ(outcome.out, "Installing Bomb\n" + message + "\n");
            EXPECT_TRUE(outcome.files.empty());
            EXPECT_EQ(Left(), before);
        } else {
            EXPECT_EQ(outcome.out, "Installing Bomb\n");
            EXPECT_EQ(outcome.files, std::vector<std::string>{"zeros-1.bin"});
            GStatBuf status;
            ASSERT_EQ(g_stat((installFolder + "/zeros-1.bin").c_str(), &status), 0);
            EXPECT_EQ(static_cast<uint64_t>(status.st_size), limit);
        }
        ExpectNoStaging();
    }
}

std::string Noise(size_t size, unsigned seed)
{
    std::string noise(size, '\0');
    std::mt19937 random(seed);
    for (char& byte : noise)
        byte = static_cast<char>(random());
    return noise;
}

// Three files of which two span several 64 kB blocks, as a plain tar.
std::string PlainTar(const std::string& folder, size_t bigSize = 300000)
{
    const std::string path = folder + "/plain.tar";
    EXPECT_TRUE(WriteRawArchive(path, RawFormat::Tar, {RawFile("first.txt", "first"), RawFile("big.bin", Noise(bigSize, 1)),
                                                       RawFile("other.bin", Noise(200000, 2))}));
    return path;
}

void ExpectPlainTarContent(const std::string& folder, size_t bigSize = 300000)
{
    EXPECT_EQ(ReadFile(folder + "/first.txt"), "first");
    EXPECT_EQ(ReadFile(folder + "/big.bin"), Noise(bigSize, 1));
    EXPECT_EQ(ReadFile(folder + "/other.bin"), Noise(200000, 2));
}

// Packages written by xz -T0 hold independent blocks that decode side by
// side; what comes out is the same archive either way.
TEST_F(PackageUnpackingTest, XzInSeveralBlocksUnpacksLikeOneBlock)
{
    const std::string plain = PlainTar(root);
    const std::string oneBlock = root + "/one-block.tar.xz";
    ASSERT_EQ(system(("xz -1 -T1 -c '" + plain + "' > '" + oneBlock + "'").c_str()), 0);
    const std::string blocks = root + "/blocks.tar.xz";
    ASSERT_TRUE(WriteXzInBlocks(plain, blocks, 64 * 1024));
    const std::string twoStreams = root + "/two-streams.tar.xz";
    ASSERT_EQ(system(("head -c 100000 '" + plain + "' | xz -1 -c > '" + twoStreams + "' && tail -c +100001 '" + plain +
                      "' | xz -1 -c >> '" + twoStreams + "'").c_str()), 0);
    const std::string uncompressed = root + "/uncompressed.tar.xz";
    WriteFile(uncompressed, ReadFile(plain));
    struct Case {
        const char* name;
        std::string archive;
    } cases[] = {
        {"one block", oneBlock},
        {"blocks of 64 kB", blocks},
        {"two streams one after the other", twoStreams},
        {"not compressed", uncompressed},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FreshInstallFolder();
        const Outcome outcome = InstallOne("Blocks", c.archive);
        EXPECT_TRUE(outcome.ok) << outcome.out;
        EXPECT_EQ(outcome.files, (std::vector<std::string>{"first.txt", "big.bin", "other.bin"})) << outcome.out;
        ExpectPlainTarContent(installFolder);
    }
}

TEST_F(PackageUnpackingTest, DamagedXzFailsWithTheReason)
{
    const std::string blocks = root + "/blocks.tar.xz";
    ASSERT_TRUE(WriteXzInBlocks(PlainTar(root), blocks, 64 * 1024));
    const std::string packed = ReadFile(blocks);
    std::string flipped = packed;
    flipped[flipped.size() / 2] = static_cast<char>(flipped[flipped.size() / 2] ^ 0x55);
    struct Case {
        const char* name;
        std::string bytes;
        const char* reason;
    } cases[] = {
        {"a byte changed", flipped, "xz: compressed data is corrupt"},
        {"cut short", packed.substr(0, packed.size() * 2 / 3), "xz: compressed data is truncated or corrupt"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FreshInstallFolder();
        const std::string archive = root + "/" + c.name + ".tar.xz";
        WriteFile(archive, c.bytes);
        const Outcome outcome = InstallOne("Damaged", archive);
        EXPECT_FALSE(outcome.ok);
        EXPECT_TRUE(g_str_has_suffix(outcome.cause.c_str(), (std::string(": ") + c.reason).c_str())) << outcome.cause;
        EXPECT_NE(outcome.out.find(outcome.cause + "\n"), std::string::npos) << outcome.out;
        EXPECT_TRUE(Left().empty());
    }
}

// A package still being written (a download) is unpacked as far as its
// writer got, and waits for the rest; once the verified package is there it
// is placed. A writer that gives up leaves nothing of it. Large enough that
// its first half holds more blocks than a threaded decoder reads ahead.
TEST_F(PackageUnpackingTest, ArrivingPackageIsUnpackedWhileItIsWritten)
{
    const size_t bigSize = 8 << 20;
    const std::string plain = PlainTar(root, bigSize);
    const std::string oneBlock = root + "/one-block.tar.xz";
    ASSERT_EQ(system(("xz -1 -T1 -c '" + plain + "' > '" + oneBlock + "'").c_str()), 0);
    const std::string blocks = root + "/blocks.tar.xz";
    ASSERT_TRUE(WriteXzInBlocks(plain, blocks, 64 * 1024));
    const std::string uncompressed = root + "/uncompressed.tar.xz";
    WriteFile(uncompressed, ReadFile(plain));
    const std::string pkg = Xar({File("PackageInfo", "<pkg-info/>"), File("Payload", ReadFile(oneBlock))});
    struct Case {
        const char* name;
        std::string source;
        bool complete; // else the writer stops half-way
    } cases[] = {
        {"not compressed", uncompressed, true},
        {"one block", oneBlock, true},
        {"blocks", blocks, true},
        {"writer stops half-way", blocks, false},
        {"pkg", pkg, true},
        {"pkg whose writer stops half-way through its payload", pkg, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FreshInstallFolder();
        const std::string bytes = ReadFile(c.source);
        const char* name = g_str_has_suffix(c.source.c_str(), ".pkg") ? "/package.pkg" : "/package.tar.xz";
        const std::string path = MakeTempFolder("arriving") + name;
        const std::string part = path + ".part";
        auto* component = DownloadedComponent("Arriving", path, false);
        component->md5 = g_strdup(Md5Of(bytes).c_str());
        UseInstallList({component});
        RecordingOutput::Use(FailureChoice::Skip);
        StdoutCapture capture;
        StreamingInstall::Begin();
        StreamingInstall::PackageBegan(0, part.c_str());
        const int writerFd = open(part.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        ASSERT_NE(writerFd, -1);
        std::atomic<bool> unpackedBeforeTheEnd{false};
        std::atomic<bool> written{false};
        std::thread writer([&] {
            const size_t half = bytes.size() / 2;
            for (size_t done = 0; done < bytes.size();) {
                const size_t length = std::min<size_t>(16384, bytes.size() - done);
                if (write(writerFd, bytes.data() + done, length) != static_cast<ssize_t>(length))
                    break;
                done += length;
                StreamingInstall::PackageGrew(0);
                if (done >= half && done - length < half) {
                    if (!c.complete)
                        break;
                    // The first entry comes out in the staging folder before the rest is written.
                    for (int wait = 0; wait < 2000 && !unpackedBeforeTheEnd; ++wait) {
                        for (const std::string& name : ListFolder(installFolder))
                            unpackedBeforeTheEnd = unpackedBeforeTheEnd || (g_str_has_prefix(name.c_str(), kStagingPrefix) &&
                                                                            !FilesBelow(installFolder + "/" + name).empty());
                        g_usleep(5000);
                    }
                }
            }
            written = true;
        });
        while (!written)
            FlushEvents();
        writer.join();
        close(writerFd);
        if (c.complete) {
            ASSERT_EQ(rename(part.c_str(), path.c_str()), 0);
            component->downloaded = true;
        }
        StreamingInstall::PackageEnded(0, c.complete);
        StreamingInstall::Finish();
        StreamingInstall::Reset();
        const std::string out = WithoutAllocatorNotice(capture.Finish());
        UseConsoleMode();
        if (c.complete) {
            EXPECT_TRUE(unpackedBeforeTheEnd);
            EXPECT_TRUE(RecordingOutput::questions.empty()) << out;
            ExpectPlainTarContent(installFolder, bigSize);
        } else {
            EXPECT_EQ(out, "Skipping package Arriving\n");
            EXPECT_TRUE(Left().empty());
        }
        ExpectNoStaging();
    }
}

// A .pkg's payload is read out of its container ahead of its decoder: a
// container that fails in its payload fails the package with the container's
// reason, and a payload that fails early, or ends before the container does,
// hands the container back to be read on.
TEST_F(PackageUnpackingTest, PayloadReadAheadOfItsDecoder)
{
    const size_t bigSize = 4 << 20; // noise: far more than is read ahead
    const std::string plain = PlainTar(root, bigSize);
    const std::string payload = root + "/payload.tar.xz";
    ASSERT_EQ(system(("xz -1 -T1 -c '" + plain + "' > '" + payload + "'").c_str()), 0);
    const std::string whole = Xar({File("PackageInfo", "<pkg-info/>"), File("Payload", ReadFile(payload))});
    const std::string cut = root + "/cut-short.pkg";
    WriteFile(cut, ReadFile(whole).substr(0, SizeOfFile(whole) * 2 / 3));
    const std::string early = Raw("refused-early.payload", RawFormat::TarXz,
                                  {RawFile("before.txt", "b"), RawSpecial("special", AE_IFIFO),
                                   RawFile("noise.bin", Noise(bigSize, 3))});
    const std::string refusedEarly = Xar({File("PackageInfo", "<pkg-info/>"), File("Payload", ReadFile(early))});
    const std::string info = "<pkg-info install-location=\"/Applications/Orvex/Sub\"/>";
    struct Case {
        const char* name;
        std::string package;
        std::string cause; // its start; empty: it installs
    } cases[] = {
        {"cut short in its payload", cut, "Error reading archive " + cut + ": Truncated input file"},
        {"refused early in a long payload", refusedEarly,
         "Error extracting special from archive " + refusedEarly + "/Payload: not a regular file, folder or link"},
        {"payload before its package info", Xar({File("Payload", ReadFile(payload)), File("PackageInfo", info)}), ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FreshInstallFolder();
        const Outcome outcome = InstallOne("Ahead", c.package);
        ExpectNoStaging();
        if (!c.cause.empty()) {
            EXPECT_FALSE(outcome.ok);
            EXPECT_EQ(outcome.cause.rfind(c.cause, 0), 0u) << outcome.cause;
            EXPECT_NE(outcome.out.find(outcome.cause + "\n"), std::string::npos) << outcome.out;
            EXPECT_TRUE(Left().empty());
            continue;
        }
        EXPECT_TRUE(outcome.ok) << outcome.out;
        ExpectPlainTarContent(installFolder + "/Sub", bigSize);
    }
}

// Device nodes, FIFOs and sockets are never made, as root or not: the package
// fails at the entry and nothing of it is on disk.
TEST_F(PackageUnpackingTest, EntriesThatAreNotFilesFoldersOrLinksAreRefused)
{
    struct Case {
        const char* name;
        RawFormat format;
        unsigned type;
    } cases[] = {
        {"character device in a tar", RawFormat::TarXz, AE_IFCHR},
        {"block device in a tar", RawFormat::TarXz, AE_IFBLK},
        {"fifo in a tar", RawFormat::TarXz, AE_IFIFO},
        {"character device in a cpio payload", RawFormat::CpioXz, AE_IFCHR},
        {"socket in a cpio payload", RawFormat::CpioXz, AE_IFSOCK},
        {"fifo in a cpio payload", RawFormat::CpioXz, AE_IFIFO},
        {"block device in a tar payload", RawFormat::TarXz, AE_IFBLK},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FreshInstallFolder();
        const bool payload = strstr(c.name, "payload") != nullptr;
        const std::string archive = Raw(std::string(c.name) + (payload ? ".payload" : ".tar.xz"), c.format,
                                        {RawFile("before.txt", "b"), RawSpecial("special", c.type), RawFile("after.txt", "a")});
        const std::string package =
            payload ? Xar({File("PackageInfo", "<pkg-info/>"), File("Payload", ReadFile(archive))}) : archive;
        const Outcome outcome = InstallOne("Special", package);
        const std::string message = "Error extracting special from archive " + (payload ? package + "/Payload" : package) +
                                    ": not a regular file, folder or link";
        EXPECT_FALSE(outcome.ok);
        EXPECT_EQ(outcome.cause, message);
        EXPECT_NE(outcome.out.find(message + "\n"), std::string::npos) << outcome.out;
        EXPECT_TRUE(Left().empty());
    }
}

// A xar whose Payload or PackageInfo entry is not a regular file gives no
// payload and makes nothing.
TEST_F(PackageUnpackingTest, XarPartsThatAreNotFilesAreRefused)
{
    struct Case {
        const char* name;
        std::vector<RawEntry> entries;
    } cases[] = {
        {"payload that is a fifo", {RawSpecial("Payload", AE_IFIFO), RawFile("PackageInfo", "<pkg-info/>")}},
        {"payload that is a block device", {RawSpecial("Payload", AE_IFBLK), RawFile("PackageInfo", "<pkg-info/>")}},
        {"package info that is a fifo", {RawFile("Payload", "x"), RawSpecial("PackageInfo", AE_IFIFO)}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FreshInstallFolder();
        const Outcome outcome = InstallOne("Special", Raw(std::string(c.name) + ".pkg", RawFormat::Xar, c.entries));
        EXPECT_FALSE(outcome.ok);
        EXPECT_NE(outcome.cause.find("not a regular file, folder or link"), std::string::npos) << outcome.cause;
        EXPECT_TRUE(Left().empty());
    }
}

// The parts of a .pkg are read out of its xar, never through the file system:
// a PackageInfo entry that is a link to a FIFO is not followed (nor waited on),
// and the payload goes where a package without one goes.
TEST_F(PackageUnpackingTest, PackageInfoThatIsALinkIsNotFollowed)
{
    const std::string fifo = root + "/fifo";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    const std::string payload = root + "/payload.cpio.gz";
    ASSERT_TRUE(WriteArchive(payload, PayloadFormat::CpioGzip, {File("./inside.txt", "inside")}));
    const Outcome outcome =
        InstallOne("Linked", Raw("info-link.pkg", RawFormat::Xar,
                                 {RawFile("Payload", ReadFile(payload)), RawSymlink("PackageInfo", fifo)}));
    EXPECT_TRUE(outcome.ok) << outcome.out;
    EXPECT_EQ(outcome.files, std::vector<std::string>{"inside.txt"});
    EXPECT_EQ(ListFolder(root).count("fifo"), 1u);
}

TEST_F(PackageUnpackingTest, FilesAreNamedRelativeToTheInstallFolderOnce)
{
    const std::string archive =
        Raw("kinds.tar.xz", RawFormat::TarXz,
            {RawSpecial("./Editor/", AE_IFDIR), RawFile("./Editor//Orvex", "editor"), RawSymlink("Editor/current", "Orvex"),
             RawHardLink("Editor/again", "./Editor//Orvex"), RawFile("Editor/Orvex", "editor, later")});
    const Outcome outcome = InstallOne("Kinds", archive);
    EXPECT_TRUE(outcome.ok) << outcome.out;
    EXPECT_EQ(outcome.files, (std::vector<std::string>{"Editor/Orvex", "Editor/current", "Editor/again"}));
    EXPECT_EQ(ReadFile(installFolder + "/Editor/current"), "editor, later");
    EXPECT_EQ(ReadFile(installFolder + "/Editor/again"), "editor");
}

// A package in the download folder is opened by its path only when it is a
// regular file of this user: a FIFO would block for ever, a device may act
// when opened, a link may lead anywhere.
TEST_F(PackageUnpackingTest, PackageOpenedByItsPathMustBeARegularFile)
{
    const std::string fifo = root + "/waiting.tar.xz";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    const std::string real = Archive({File("a.txt", "a")});
    const std::string link = root + "/link.tar.xz";
    ASSERT_EQ(symlink(real.c_str(), link.c_str()), 0);
    const std::string folder = root + "/folder.tar.xz";
    ASSERT_EQ(g_mkdir_with_parents(folder.c_str(), 0755), 0);
    const std::string device = root + "/device.tar.xz";
    ASSERT_EQ(symlink("/dev/null", device.c_str()), 0);
    struct Case {
        const char* name;
        std::string path;
    } cases[] = {
        {"fifo", fifo},
        {"symlink to an archive", link},
        {"folder", folder},
        {"link to a device", device},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FreshInstallFolder();
        const Outcome outcome = InstallOne("Package", c.path);
        EXPECT_FALSE(outcome.ok);
        EXPECT_EQ(outcome.cause, "Error: '" + c.path + "' changed while it was being installed");
        EXPECT_TRUE(Left().empty());
    }
}

// The bytes unpacked are those of the descriptor the download pass verified
// and handed over, read from their start whatever was read before, whatever
// the path names now.
TEST_F(PackageUnpackingTest, HandedOverPackageIsReadFromItsStart)
{
    const std::string verified = Archive({File("verified.txt", "verified")});
    const std::string md5 = Md5OfFile(verified);
    const int fd = open(verified.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_NE(fd, -1);
    char buffer[4096];
    while (read(fd, buffer, sizeof buffer) > 0) {
    }
    ASSERT_EQ(rename(Archive({File("swapped.txt", "swapped")}).c_str(), verified.c_str()), 0);
    auto* component = DownloadedComponent("Verified", verified);
    component->md5 = g_strdup(md5.c_str());
    component->fd = fd;
    RecordingOutput::Use(FailureChoice::Skip);
    UseInstallList({component});
    const std::string out = InstallList();
    UseConsoleMode();
    EXPECT_TRUE(RecordingOutput::questions.empty()) << out;
    EXPECT_EQ(Left(), std::set<std::string>{"verified.txt"});
}

// The progress moves forward only, and ends full.
TEST_F(PackageUnpackingTest, ProgressMovesForwardAndEndsFull)
{
    const std::string archive = Archive({File("large.bin", Noise(1024 * 1024, 11)), File("a.txt", "a")});
    RecordingOutput::Use(FailureChoice::Skip);
    UseInstallList(
        {DownloadedComponent("First", archive), DownloadedComponent("Second", Archive({File("b.txt", "b")}))});
    for (ComponentManager::Component* component : ComponentManager::InstallList())
        component->size = SizeOfFile(component->path);
    InstallList();
    UseConsoleMode();
    const std::vector<double>& fractions = RecordingOutput::fractions;
    ASSERT_FALSE(fractions.empty());
    EXPECT_TRUE(std::is_sorted(fractions.begin(), fractions.end()));
    EXPECT_DOUBLE_EQ(fractions.back(), 1.0);
}

// Large enough that unpacking it takes a while on any machine, small enough to
// be made in a second or two; made once per process.
const uint64_t kLargeFileSize = 160ull << 20;

const std::string& LargeArchive()
{
    static const std::string path = [] {
        const std::string archive = MakeTempFolder("large") + "/large.tar.xz";
        return WriteLargeFileArchive(archive, "large.bin", kLargeFileSize) ? archive : std::string();
    }();
    return path;
}

struct Ticks {
    int count = 0;
};

gboolean CountTick(gpointer data)
{
    ++static_cast<Ticks*>(data)->count;
    return G_SOURCE_CONTINUE;
}

// A large entry unpacks on its own thread while the main loop runs on: a timer
// keeps firing while Finish waits for it.
TEST_F(PackageUnpackingTest, EventsRunWhileALargeEntryIsWritten)
{
    const std::string& archive = LargeArchive();
    ASSERT_FALSE(archive.empty());
    Ticks ticks;
    const guint timer = g_timeout_add(1, CountTick, &ticks);
    const Outcome outcome = InstallOne("Large", archive);
    g_source_remove(timer);
    EXPECT_TRUE(outcome.ok) << outcome.out;
    EXPECT_EQ(outcome.files, (std::vector<std::string>{"large.bin", "after.txt"}));
    EXPECT_GT(ticks.count, 1);
    g_unlink((installFolder + "/large.bin").c_str());
}

gboolean CancelInstallation(gpointer)
{
    Installation::Cancel();
    return G_SOURCE_REMOVE;
}

// A Cancel handled while a large package unpacks stops it: nothing of it is
// placed and its staging folder goes.
TEST_F(PackageUnpackingTest, CancelStopsWithinALargeEntry)
{
    const std::string& archive = LargeArchive();
    ASSERT_FALSE(archive.empty());
    g_idle_add(CancelInstallation, nullptr);
    const Outcome outcome = InstallOne("Large", archive);
    EXPECT_TRUE(Installation::CancelWanted());
    EXPECT_TRUE(outcome.ok) << "a cancelled run asked about its package";
    EXPECT_TRUE(Left().empty());
    ExpectNoStaging();
}

} // namespace
