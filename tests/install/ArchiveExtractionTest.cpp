/*
 * Builds archives of many kinds, whole, damaged, growing or with entries that must be refused,
 * unpacks each below a destination folder and compares the names returned, the text printed and
 * what is on disk. Most tests go through Extract; two open the descriptors themselves and call
 * Installation::ExtractArchiveAt. In the result, names holds the stored entry names and is empty
 * after a failure, files holds the paths left on disk, and failure is the printed message without
 * its line break. Installation::shouldCancel, its step counters and g_Verbose are shared state,
 * set before an extraction starts.
 */
#include <gtest/gtest.h>

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <glib/gstdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "SampleRelease.h"
#include "app/MainLoop.h"
#include "app/Options.h"
#include "install/ArchiveInput.h"
#include "install/Installation.h"
#include "support/Folders.h"
#include "support/StdoutCapture.h"
#include "support/TestSupport.h"
#include "support/ArchiveFixtures.h"

using namespace testing_support;
using testing_support::CurrentDirectory;
using testing_support::ListFolder;
using testing_support::MakeTempFolder;
using testing_support::PathExists;
using testing_support::ReadFile;
using testing_support::StdoutCapture;
using testing_support::WriteFile;

namespace {


TEST_F(ArchiveExtractionTest, EveryPayloadFormatUnpacksInArchiveOrder)
{
    // Editor/Data has no entry of its own, so the extraction must make that folder for x.txt. The
    // leading "./" is stored on purpose: it has to come back unchanged in names, yet land in the
    // same Editor folder on disk.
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
        const std::string target = destination + "/" + c.name;
        Extraction result = Extract(Archive(entries, c.format), target);
        EXPECT_EQ(result.names, (std::vector<std::string>{"Editor/", "Editor/Orvex", "./Editor/Data/x.txt"}));
        EXPECT_EQ(result.out, "");
        EXPECT_EQ(ReadFile(target + "/Editor/Data/x.txt"), "data");
        // The 0755 of the entry has to survive unpacking, in the cpio formats as in the tar ones.
        EXPECT_TRUE(testing_support::IsExecutable(target + "/Editor/Orvex"));
    }
}

// Only the outer layer is unpacked: Payload is written out as the bytes stored under that name,
// with no attempt to open it as an archive in turn.
TEST_F(ArchiveExtractionTest, XarEntriesAreListedByTheirStoredNames)
{
    const std::string xar = root + "/outer.pkg";
    ASSERT_TRUE(WriteXar(xar, {File("PackageInfo", "<pkg-info/>"), File("Payload", "payload bytes")}));
    Extraction result = Extract(xar, destination, false);
    EXPECT_EQ(result.names, (std::vector<std::string>{"PackageInfo", "Payload"}));
    EXPECT_EQ(ReadFile(destination + "/Payload"), "payload bytes");
}

// Names come back empty in all four cases, but only two of them print. An archive without entries
// is no error, and a destination that cannot be made is silent here, so a caller can't tell these
// two apart by names or output.
TEST_F(ArchiveExtractionTest, ArchivesThatGiveNothing)
{
    const std::string notAnArchive = root + "/plain.tar.xz";
    WriteFile(notAnArchive, "this is not an archive");
    // A regular file standing where a folder is needed makes creating blocker/sub fail for every
    // user, root included, which permissions would not.
    const std::string blocker = root + "/blocker";
    WriteFile(blocker, "a file where a folder is needed");
    struct Case {
        const char* name;
        std::string archive;
        std::string destination;
        std::string outPrefix; // empty: nothing is printed
    } cases[] = {
        {"no entries", Archive({}), destination + "/empty", ""},
        {"missing file", root + "/absent.tar.xz", destination + "/absent", "Error opening archive " + root + "/absent.tar.xz: "},
        {"not an archive", notAnArchive, destination + "/plain", "Error opening archive " + notAnArchive + ": "},
        {"destination cannot be made", Archive({File("a.txt", "a")}), blocker + "/sub", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Extraction result = Extract(c.archive, c.destination);
        EXPECT_TRUE(result.names.empty());
        if (c.outPrefix.empty()) {
            EXPECT_EQ(result.out, "");
        } else {
            // rfind with position 0 can match only at the start, so this is a test for a prefix.
            EXPECT_EQ(result.out.rfind(c.outPrefix, 0), 0u) << result.out;
            // One character is the closing line break, so anything beyond prefix plus one is the
            // reason itself.
            EXPECT_GT(result.out.size(), c.outPrefix.size() + 1) << "libarchive's reason is missing";
            EXPECT_EQ(result.out.back(), '\n');
        }
    }
}

// A read error in the middle clears names but takes nothing back from the disk: the two files
// before the damage stay. Passing the bound is different, as there the files written are removed.
TEST_F(ArchiveExtractionTest, DamagedArchiveKeepsEarlierFilesButReportsNothingExtracted)
{
    const std::string archive = TruncatedAfterTwoEntries(root);
    Extraction result = Extract(archive, destination);
    EXPECT_TRUE(result.names.empty());
    EXPECT_EQ(ReadFile(destination + "/first.txt"), "hello");
    EXPECT_EQ(ReadFile(destination + "/second.txt"), "hello");
    EXPECT_FALSE(PathExists(destination + "/third.txt"));
    const std::string prefix = "Error reading archive " + archive + ": ";
    EXPECT_EQ(result.out.rfind(prefix, 0), 0u) << result.out;
}

// The flag is looked at after an entry, not before the first: one.txt is written, then the loop
// ends before two.txt. A cancel is not a failure, so names keeps what was unpacked.
TEST_F(ArchiveExtractionTest, CancelAlreadySetStillExtractsTheFirstEntry)
{
    Installation::shouldCancel = true;
    Extraction result = Extract(Archive({File("one.txt", "1"), File("two.txt", "2")}), destination);
    EXPECT_EQ(result.names, std::vector<std::string>{"one.txt"});
    EXPECT_TRUE(PathExists(destination + "/one.txt"));
    EXPECT_FALSE(PathExists(destination + "/two.txt"));
}

TEST_F(ArchiveExtractionTest, NoEntryLandsOutsideTheDestination)
{
    const std::string outside = root + "/outside";
    ASSERT_EQ(g_mkdir_with_parents(outside.c_str(), 0755), 0);
    WriteFile(outside + "/victim.txt", "original");
    struct Case {
        const char* name;
        std::vector<SampleEntry> entries;
        // For a file stored over a symlink, putting a regular file in the link's place within the
        // target is a valid outcome too, so that row asks for no error.
        const char* refusedEntry; // null: refusal is not required, only that nothing escapes
    } cases[] = {
        {"absolute path", {File("ok.txt", "ok"), File(outside + "/absolute.txt", "x")}, nullptr},
        {"parent folder", {File("ok.txt", "ok"), File("../outside/dotdot.txt", "x")}, "../outside/dotdot.txt"},
        {"parent folder further in", {File("sub/../../outside/inner.txt", "x")}, "sub/../../outside/inner.txt"},
        {"path through a symlink out", {Link("out", outside), File("out/through.txt", "x")}, "out/through.txt"},
        {"path through a relative symlink", {Link("up", ".."), File("up/outside/relative.txt", "x")},
         "up/outside/relative.txt"},
        {"file written over a symlink to a file outside", {Link("victim.txt", outside + "/victim.txt"),
                                                           File("victim.txt", "overwritten")}, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string target = destination + "/" + c.name;
        Extraction result = Extract(Archive(c.entries), target);
        // The listing catches a file added outside, the content check below catches one that was
        // overwritten; neither alone would cover both.
        EXPECT_EQ(ListFolder(outside), std::set<std::string>{"victim.txt"});
        EXPECT_EQ(ReadFile(outside + "/victim.txt"), "original");
        if (c.refusedEntry) {
            EXPECT_TRUE(result.names.empty());
            EXPECT_NE(result.out.find(std::string("Error extracting ") + c.refusedEntry + " from archive "),
                      std::string::npos) << result.out;
        }
    }
}

// The folder named by the path is never created beforehand, so its absence afterwards shows that
// not even the parent folders of the entry were made. Empty names also rule out that the entry was
// quietly moved below the destination.
TEST_F(ArchiveExtractionTest, AbsolutePathIsRefusedAsAFailedEntry)
{
    const std::string outside = root + "/elsewhere";
    Extraction result = Extract(Archive({File(outside + "/absolute.txt", "x")}), destination);
    EXPECT_TRUE(result.names.empty());
    EXPECT_FALSE(PathExists(outside));
    EXPECT_NE(result.out.find("Error extracting " + outside + "/absolute.txt from archive "), std::string::npos)
        << result.out;
}

TEST_F(ArchiveExtractionTest, EntryThatCannotBeWrittenFailsTheExtraction)
{
    // The first entry makes blocker a file, so the second cannot have it as its folder. The third
    // is harmless and shows that extraction ends at the first failed entry instead of going on.
    const std::string archive = Archive({File("blocker", "a file"), File("blocker/inner.txt", "x"), File("late.txt", "x")});
    Extraction result = Extract(archive, destination);
    EXPECT_TRUE(result.names.empty());
    EXPECT_FALSE(PathExists(destination + "/late.txt"));
    const std::string prefix = "Error extracting blocker/inner.txt from archive " + archive + ": ";
    ASSERT_EQ(result.out.rfind(prefix, 0), 0u) << result.out;
    EXPECT_GT(result.out.size(), prefix.size() + 1) << "libarchive's reason is missing";
}

// Each entry's name is followed by a line break and an empty line, so a.txt and b/c.txt give
// "a.txt\n\nb/c.txt\n\n", and only with both switches on. An error is printed in every
// combination; both switches on add a second copy.
TEST_F(ArchiveExtractionTest, UnattendedDetailsReachStandardOutputOnlyWhenVerbose)
{
    const std::string archive = Archive({File("a.txt", "a"), File("b/c.txt", "c")});
    const std::string missing = root + "/missing.tar.xz";
    struct Case {
        const char* name;
        bool verbose;
        bool showDetails;
        bool broken;
        std::string expected; // for the broken archive: the message, without the reason
    } cases[] = {
        {"verbose with details", true, true, false, "a.txt\n\nb/c.txt\n\n"},
        {"verbose without details", true, false, false, ""},
        {"quiet with details", false, true, false, ""},
        {"verbose error is printed twice", true, true, true, "Error opening archive " + missing + ": "},
        {"quiet error is printed once", false, true, true, "Error opening archive " + missing + ": "},
        {"error without details is printed once", true, false, true, "Error opening archive " + missing + ": "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The setting is global and read during the extraction, so it has to be set before Extract
        // in each pass.
        g_Verbose = c.verbose;
        Extraction result = Extract(c.broken ? missing : archive, destination + "/" + c.name, c.showDetails);
        if (!c.broken) {
            EXPECT_EQ(result.out, c.expected);
            continue;
        }
        // The reason's wording depends on the system and the library, so the first line as printed
        // serves as the pattern for the rest of the output.
        const size_t end = result.out.find('\n');
        ASSERT_NE(end, std::string::npos);
        const std::string message = result.out.substr(0, end + 1);
        EXPECT_EQ(message.rfind(c.expected, 0), 0u) << result.out;
        const bool twice = c.verbose && c.showDetails;
        // The message already ends in a line break, so two copies read as message, empty line,
        // message.
        EXPECT_EQ(result.out, twice ? message + "\n" + message : message);
    }
}

// A hard link to a file outside would let a later entry, or the user's next
// edit, change that file.
TEST_F(ArchiveExtractionTest, HardLinksToFilesOutsideAreRefused)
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
        const std::string archive = root + "/" + c.name + ".tar.xz";
        std::vector<RawEntry> entries = c.entries;
        // Had the link been made, writing this second link.txt in place would change the victim
        // through it. Both entries bear the same name, so the error text fits whichever is
        // refused.
        entries.push_back(RawFile("link.txt", "overwritten"));
        ASSERT_TRUE(WriteRawArchive(archive, RawFormat::TarXz, entries));
        const std::string target = destination + "/" + c.name;
        Extraction result = Extract(archive, target);
        EXPECT_TRUE(result.names.empty());
        EXPECT_EQ(result.out.rfind("Error extracting link.txt from archive " + archive + ": ", 0), 0u) << result.out;
        EXPECT_EQ(ReadFile(outside + "/victim.txt"), "original");
        struct stat victim;
        ASSERT_EQ(stat((outside + "/victim.txt").c_str(), &victim), 0);
        // A hard link raises the count to 2 even when nothing is written through it, which the
        // content check above would miss.
        EXPECT_EQ(victim.st_nlink, 1u);
    }
}

// A package whose files come to more than its bound stops where they pass it
// and takes away the files it wrote and the folders it made; what was there
// before stays. A package exactly at its bound unpacks.
TEST_F(ArchiveExtractionTest, PackagePastItsBoundLeavesNothingOfItself)
{
    // Declared as 270 bytes, as a hostile list may; the bound is 16 MiB and 297 bytes.
    const UnpackBound bound = UnpackBounds::FromSizes("Bomb", 270, 0);
    // Worked out apart from UnpackBounds: 270 + 27 + 16,777,216 = 16,777,513 bytes. The last two
    // rows stand on either side of this line, so a change to the bound's formula shows up here.
    const uint64_t limit = 270 + 27 + 16 * 1024 * 1024;
    const std::string message = "Error installing Bomb: it unpacks to more than its declared size (270 B)\n";
    int made = 0;
    // The counter gives each archive its own path, since all of them are built while the table is
    // filled, before the first is unpacked. Twenty files of 1 MiB make 20,971,520 bytes: each is
    // below the limit, their sum is past it.
    auto zeros = [&](uint64_t size, unsigned files, bool sparse) {
        const std::string path = root + "/zeros-" + std::to_string(++made) + ".tar.xz";
        // EXPECT rather than ASSERT, because a fatal assertion returns without a value and can't
        // be used in a function that returns one.
        EXPECT_TRUE(WriteZerosArchive(path, size, files, sparse));
        return path;
    };
    // The two one-byte files bring the total to the limit plus 2, so big.bin is where it passes.
    // By then new and new/deeper have been made and must go again, while kept was there before and
    // may lose only b.txt.
    const std::string afterNewFolders = root + "/after-new-folders.tar.xz";
    ASSERT_TRUE(WriteRawArchive(afterNewFolders, RawFormat::TarXz,
                                {RawSpecial("new/", AE_IFDIR), RawFile("new/deeper/a.txt", "a"),
                                 RawFile("kept/b.txt", "b"), RawFile("big.bin", std::string(limit, '\0'))}));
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
        const std::string target = destination + "/" + c.name;
        ASSERT_EQ(g_mkdir_with_parents((target + "/kept").c_str(), 0755), 0);
        WriteFile(target + "/kept/earlier.txt", "earlier");
        // Taken after the earlier file is in place, so equality afterwards demands both that
        // nothing new is left and that nothing old is missing.
        const std::set<std::string> before = EntriesBelow(target);
        Extraction result = Extract(c.archive, target, true, &bound);
        EXPECT_EQ(result.passedBound, c.passes);
        if (c.passes) {
            EXPECT_EQ(result.out, message);
            EXPECT_EQ(result.failure + "\n", message);
            EXPECT_TRUE(result.names.empty());
            EXPECT_TRUE(result.files.empty());
            EXPECT_EQ(EntriesBelow(target), before);
        } else {
            EXPECT_EQ(result.out, "");
            EXPECT_EQ(result.files, std::vector<std::string>{"zeros-1.bin"});
            GStatBuf status;
            ASSERT_EQ(g_stat((target + "/zeros-1.bin").c_str(), &status), 0);
            // The bound itself is allowed; only a byte more counts as passing it.
            EXPECT_EQ(static_cast<uint64_t>(status.st_size), limit);
        }
    }
}

// The same seed gives the same bytes on every platform, so expected content can be made again
// instead of kept. Noise hardly compresses, which keeps the packed archives about as large as
// their content.
std::string Noise(size_t size, unsigned seed)
{
    std::string noise(size, '\0');
    std::mt19937 random(seed);
    for (char& byte : noise)
        byte = static_cast<char>(random());
    return noise;
}

// Three files of which two span several 64 kB blocks, as a plain tar.
std::string PlainTar(const std::string& folder)
{
    const std::string path = folder + "/plain.tar";
    EXPECT_TRUE(WriteRawArchive(path, RawFormat::Tar, {RawFile("first.txt", "first"), RawFile("big.bin", Noise(300000, 1)),
                                                       RawFile("other.bin", Noise(200000, 2))}));
    return path;
}

// Sizes and seeds must stay equal to those in PlainTar, or every test built on that archive fails.
void ExpectPlainTarContent(const std::string& folder)
{
    EXPECT_EQ(ReadFile(folder + "/first.txt"), "first");
    EXPECT_EQ(ReadFile(folder + "/big.bin"), Noise(300000, 1));
    EXPECT_EQ(ReadFile(folder + "/other.bin"), Noise(200000, 2));
}

// Packages written by xz -T0 hold independent blocks that decode side by
// side; what comes out is the same archive either way.
TEST_F(ArchiveExtractionTest, XzInSeveralBlocksUnpacksLikeOneBlock)
{
    const std::string plain = PlainTar(root);
    const std::string oneBlock = root + "/one-block.tar.xz";
    // One thread makes xz write a single block. The xz program has to be on the path; without it
    // system returns nonzero and the test stops here.
    ASSERT_EQ(system(("xz -1 -T1 -c '" + plain + "' > '" + oneBlock + "'").c_str()), 0);
    const std::string blocks = root + "/blocks.tar.xz";
    // The tar holds more than 500,005 bytes, so blocks of 65,536 make at least eight of them.
    ASSERT_TRUE(WriteXzInBlocks(plain, blocks, 64 * 1024));
    const std::string twoStreams = root + "/two-streams.tar.xz";
    // tail counts from 1, so +100001 starts right after the 100,000 bytes head took, and none is
    // lost or doubled. The cut falls inside big.bin: a decoder that stopped at the end of the
    // first stream would leave that file short.
    ASSERT_EQ(system(("head -c 100000 '" + plain + "' | xz -1 -c > '" + twoStreams + "' && tail -c +100001 '" + plain +
                      "' | xz -1 -c >> '" + twoStreams + "'").c_str()), 0);
    struct Case {
        const char* name;
        std::string archive;
    } cases[] = {
        {"one block", oneBlock},
        {"blocks of 64 kB", blocks},
        {"two streams one after the other", twoStreams},
        {"not compressed", plain},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string target = destination + "/" + c.name;
        Extraction result = Extract(c.archive, target);
        EXPECT_EQ(result.names, (std::vector<std::string>{"first.txt", "big.bin", "other.bin"})) << result.out;
        ExpectPlainTarContent(target);
    }
}

TEST_F(ArchiveExtractionTest, DamagedXzFailsWithTheReason)
{
    const std::string blocks = root + "/blocks.tar.xz";
    ASSERT_TRUE(WriteXzInBlocks(PlainTar(root), blocks, 64 * 1024));
    const std::string packed = ReadFile(blocks);
    std::string flipped = packed;
    // Exclusive or with a nonzero value changes the byte whatever it was, so the damage can't turn
    // out to be none.
    flipped[flipped.size() / 2] = static_cast<char>(flipped[flipped.size() / 2] ^ 0x55);
    struct Case {
        const char* name;
        // The two rows differ in how the data ends: one has its full length with wrong content,
        // the other simply stops at two thirds. The reason must tell them apart.
        std::string bytes;
        const char* reason;
    } cases[] = {
        {"a byte changed", flipped, "damaged xz data"},
        {"cut short", packed.substr(0, packed.size() * 2 / 3), "truncated xz data"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string archive = root + "/" + c.name + ".tar.xz";
        WriteFile(archive, c.bytes);
        Extraction result = Extract(archive, destination + "/" + c.name);
        EXPECT_TRUE(result.names.empty());
        // The ": " is part of the suffix, so the reason must stand alone at the end of the message
        // with no other text after it.
        EXPECT_TRUE(g_str_has_suffix(result.failure.c_str(), (std::string(": ") + c.reason).c_str())) << result.failure;
        EXPECT_EQ(result.out, result.failure + "\n");
    }
}

// A package still being written (a download) is unpacked as far as its
// writer got, and waits for the rest; a writer that gives up fails it.
TEST_F(ArchiveExtractionTest, GrowingPackageIsUnpackedWhileItIsWritten)
{
    const std::string plain = PlainTar(root);
    const std::string oneBlock = root + "/one-block.tar.xz";
    ASSERT_EQ(system(("xz -1 -T1 -c '" + plain + "' > '" + oneBlock + "'").c_str()), 0);
    const std::string blocks = root + "/blocks.tar.xz";
    ASSERT_TRUE(WriteXzInBlocks(plain, blocks, 64 * 1024));
    struct Case {
        const char* name;
        std::string source;
        bool complete; // else the writer stops half-way
    } cases[] = {
        {"plain tar", plain, true},
        {"one block", oneBlock, true},
        {"blocks", blocks, true},
        {"writer stops half-way", blocks, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string bytes = ReadFile(c.source);
        const std::string part = root + "/" + c.name + ".part";
        const std::string target = destination + "/" + c.name;
        ASSERT_EQ(g_mkdir_with_parents(target.c_str(), 0755), 0);
        // The part file is opened twice on purpose: each descriptor has its own offset, so the
        // writer's progress does not move the place the reader reads from.
        const int writerFd = open(part.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        const int readerFd = open(part.c_str(), O_RDONLY | O_CLOEXEC);
        const int folder = open(target.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        // Must come before the thread starts: a fatal assertion returns, and destroying a thread
        // that was not joined ends the whole program.
        ASSERT_TRUE(writerFd != -1 && readerFd != -1 && folder != -1);
        GrowingFile growing;
        growing.expectedLength = bytes.size();
        // Written by the writer thread and read here only after join, so it needs no lock.
        bool unpackedBeforeTheEnd = false;
        std::thread writer([&] {
            const size_t half = bytes.size() / 2;
            for (size_t done = 0; done < bytes.size();) {
                const size_t length = std::min<size_t>(16384, bytes.size() - done);
                if (write(writerFd, bytes.data() + done, length) != static_cast<ssize_t>(length))
                    break;
                done += length;
                // Takes the total length so far, not the length of this piece, and comes after the
                // write, so the reader is never told of bytes that are not in the file yet.
                ExtendGrowingFile(growing, done);
                // True for just one piece, the one that crosses the middle. With 500,000 bytes the
                // half is 250,000: done goes from 245,760 to 262,144 in the sixteenth piece.
                if (done >= half && done - length < half) {
                    if (!c.complete)
                        break;
                    // The first entry comes out before the rest is written.
                    for (int wait = 0; wait < 2000 && !unpackedBeforeTheEnd; ++wait) {
                        // Looks up to 2000 times, 5 ms apart, so about ten seconds. A reader that
                        // waited for the whole package would never make the file in that time, and
                        // the flag would stay false.
                        unpackedBeforeTheEnd = PathExists(target + "/first.txt");
                        g_usleep(5000);
                    }
                }
            }
            // Reached on each way out of the loop. The reader waits for more bytes until it is
            // told that no more will come, so leaving this out would hang the extraction.
            EndGrowingFile(growing, c.complete);
        });
        StdoutCapture capture;
        const ArchiveExtraction result =
            Installation::ExtractArchiveAt({part.c_str(), readerFd}, {target.c_str(), folder}, true, &growing);
        const std::string out = capture.Finish();
        // The thread uses writerFd, growing and the flag by reference, so it has to finish before
        // the descriptors are closed and the flag is read.
        writer.join();
        close(writerFd);
        close(readerFd);
        close(folder);
        if (c.complete) {
            EXPECT_TRUE(unpackedBeforeTheEnd);
            EXPECT_EQ(result.names.size(), 3u) << out;
            ExpectPlainTarContent(target);
        } else {
            // The first entries may be on disk by now, but a package that was never completed
            // still reports no names.
            EXPECT_TRUE(result.names.empty());
            EXPECT_NE(result.failure.find("the download stopped before the package was complete"), std::string::npos)
                << result.failure;
        }
    }
}

// Device nodes, FIFOs and sockets are never made, as root or not: the package
// fails at the entry and nothing of it is on disk.
TEST_F(ArchiveExtractionTest, EntriesThatAreNotFilesFoldersOrLinksAreRefused)
{
    struct Case {
        const char* name;
        RawFormat format;
        unsigned type;
    } cases[] = {
        {"character device in a tar", RawFormat::TarXz, AE_IFCHR},
        {"block device in a tar", RawFormat::TarXz, AE_IFBLK},
        {"fifo in a tar", RawFormat::TarXz, AE_IFIFO},
        {"character device in a cpio", RawFormat::CpioXz, AE_IFCHR},
        {"socket in a cpio", RawFormat::CpioXz, AE_IFSOCK},
        {"fifo in a xar", RawFormat::Xar, AE_IFIFO},
        {"block device in a xar", RawFormat::Xar, AE_IFBLK},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The path has no suffix, so the format has to be recognised from the bytes.
        const std::string archive = root + "/" + c.name;
        ASSERT_TRUE(WriteRawArchive(archive, c.format,
                                    {RawFile("before.txt", "b"), RawSpecial("special", c.type), RawFile("after.txt", "a")}));
        const std::string target = destination + "/" + c.name;
        Extraction result = Extract(archive, target);
        const std::string message =
            "Error extracting special from archive " + archive + ": not a regular file, folder or link";
        EXPECT_TRUE(result.names.empty());
        EXPECT_EQ(result.failure, message);
        EXPECT_EQ(result.out, message + "\n");
        // The entry before the refused one stays and the one after it is never reached, as with
        // other failed entries; nothing is rolled back.
        EXPECT_EQ(ListFolder(target), std::set<std::string>{"before.txt"});
        EXPECT_EQ(result.files, std::vector<std::string>{"before.txt"}) << "what is on disk is still named";
    }
}

TEST_F(ArchiveExtractionTest, FilesAreNamedRelativeToTheDestinationOnce)
{
    const std::string archive = root + "/kinds.tar.xz";
    ASSERT_TRUE(WriteRawArchive(archive, RawFormat::TarXz,
                                {RawSpecial("./Editor/", AE_IFDIR), RawFile("./Editor//Orvex", "editor"),
                                 RawSymlink("Editor/current", "Orvex"), RawHardLink("Editor/again", "./Editor//Orvex"),
                                 RawFile("Editor/Orvex", "editor, later")}));
    Extraction result = Extract(archive, destination);
    // names repeats the archive: every entry, folders and the second Editor/Orvex included,
    // spelled as stored.
    EXPECT_EQ(result.names, (std::vector<std::string>{"./Editor/", "./Editor//Orvex", "Editor/current", "Editor/again",
                                                      "Editor/Orvex"}));
    // files is the tidied list: "./" and doubled slashes are gone, the folder is left out, and
    // Editor/Orvex stands once, at the place of its first entry.
    EXPECT_EQ(result.files, (std::vector<std::string>{"Editor/Orvex", "Editor/current", "Editor/again"}));
    EXPECT_EQ(result.failure, "");
    EXPECT_EQ(ReadFile(destination + "/Editor/current"), "editor, later");
    // The later Editor/Orvex replaces the file instead of writing into it, so the hard link keeps
    // the old content while the symlink, followed by name, shows the new.
    EXPECT_EQ(ReadFile(destination + "/Editor/again"), "editor");
}

// A package file in the download folder is opened by its path only when it is
// a regular file: a FIFO would block for ever and a device may act when opened.
TEST_F(ArchiveExtractionTest, ArchiveOpenedByItsPathMustBeARegularFile)
{
    const std::string fifo = root + "/waiting.tar.xz";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    const std::string real = Archive({File("a.txt", "a")});
    // The link leads to a valid archive, so its refusal is about the link itself and not about
    // what it points to.
    const std::string link = root + "/link.tar.xz";
    ASSERT_EQ(symlink(real.c_str(), link.c_str()), 0);
    const std::string folder = root + "/folder.tar.xz";
    ASSERT_EQ(g_mkdir_with_parents(folder.c_str(), 0755), 0);
    struct Case {
        const char* name;
        std::string path;
    } cases[] = {
        {"fifo", fifo},
        {"symlink to an archive", link},
        {"folder", folder},
        {"device", "/dev/null"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string target = destination + "/" + c.name;
        Extraction result = Extract(c.path, target);
        EXPECT_TRUE(result.names.empty());
        EXPECT_EQ(result.out, "Error opening archive " + c.path + ": not a regular file\n");
        EXPECT_TRUE(ListFolder(target).empty());
    }
}

// The bytes unpacked are those of the descriptor the caller verified, read
// from their start whatever was read before, whatever the path names now.
TEST_F(ArchiveExtractionTest, OpenArchiveIsReadFromItsStartAndLeftOpen)
{
    const std::string verified = Archive({File("verified.txt", "verified")});
    const int fd = open(verified.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_NE(fd, -1);
    char buffer[4096];
    // Leaves the offset at the end of the file, where an extraction that did not go back to the
    // start would find no archive.
    while (read(fd, buffer, sizeof buffer) > 0) {
    }
    // The path now names another archive, while the descriptor still refers to the old file, which
    // lives on until it is closed. Reading by path would yield swapped.txt.
    ASSERT_EQ(rename(Archive({File("swapped.txt", "swapped")}).c_str(), verified.c_str()), 0);
    ASSERT_EQ(g_mkdir_with_parents(destination.c_str(), 0755), 0);
    const int folder = open(destination.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_NE(folder, -1);
    StdoutCapture capture;
    const ArchiveExtraction result =
        Installation::ExtractArchiveAt({verified.c_str(), fd}, {destination.c_str(), folder}, true);
    EXPECT_EQ(capture.Finish(), "");
    EXPECT_EQ(result.names, std::vector<std::string>{"verified.txt"});
    EXPECT_EQ(ListFolder(destination), std::set<std::string>{"verified.txt"});
    // On a closed descriptor fcntl returns -1, so this also shows that the number is still open,
    // with its flag unchanged.
    EXPECT_EQ(fcntl(fd, F_GETFD), FD_CLOEXEC) << "the caller's descriptor was closed";
    close(fd);
    close(folder);
}

// The fraction of a package is the share of its compressed bytes read, so one
// large entry among small ones moves the bar by its size, not by one entry.
TEST_F(ArchiveExtractionTest, ProgressFollowsTheCompressedBytesRead)
{
    // Random bytes keep the packed entry close to 1 MiB, so the three one-byte files after it are
    // a tiny share of the archive.
    std::string noise(1024 * 1024, '\0');
    std::mt19937 random(11);
    for (char& byte : noise)
        byte = static_cast<char>(random());
    const std::string archive = Archive({File("large.bin", noise), File("a.txt", "a"), File("b.txt", "b"),
                                         File("c.txt", "c")});
    // Has to be in place before the extraction, which is when the fractions are recorded.
    RecordingOutput::Use();
    // With a single step and the first one current, this package fills the whole bar, and the last
    // fraction can be expected to be exactly 1.0.
    Installation::stepCount = 1;
    Installation::currentStep = 0;
    Extraction result = Extract(archive, destination);
    ASSERT_EQ(result.names.size(), 4u);
    const std::vector<double>& fractions = RecordingOutput::fractions;
    ASSERT_GE(fractions.size(), 4u);
    EXPECT_TRUE(std::is_sorted(fractions.begin(), fractions.end()));
    // The end of every entry is shown, and on a slow machine a pump may come
    // within the large one too: counted by entries, only the last would stand
    // near the end; by bytes, the large entry's end and all after it do.
    const auto nearTheEnd = std::count_if(fractions.begin(), fractions.end(), [](double f) { return f > 0.9; });
    // Counted by entries, the four ends would stand at 0.25, 0.5, 0.75 and 1.0, with only one
    // above 0.9.
    EXPECT_GE(nearTheEnd, 4) << "after the large entry, the bar stands near its end";
    EXPECT_DOUBLE_EQ(fractions.back(), 1.0);
}

// Large enough that writing it takes well over the 20 ms between pumps on any
// machine, small enough to be made in a second or two; made once per process.
const uint64_t kLargeFileSize = 160ull << 20;

// Returns an empty string when the archive could not be written, so callers check for that first.
// The static is filled on the first call and then shared, so tests must not change or remove the
// file.
const std::string& LargeArchive()
{
    static const std::string path = [] {
        const std::string archive = MakeTempFolder("large") + "/large.tar.xz";
        return WriteLargeFileArchive(archive, "large.bin", kLargeFileSize) ? archive : std::string();
    }();
    return path;
}

// Large entries are written block by block with events let through at least
// every 20 ms; the timer here would see gaps of the whole entry otherwise.
TEST_F(ArchiveExtractionTest, EventsRunWhileALargeEntryIsWritten)
{
    const std::string& archive = LargeArchive();
    ASSERT_FALSE(archive.empty());
    // last starts at the time of creation, so the wait before the first tick counts as a gap too.
    struct Gaps {
        gint64 last;
        gint64 longest = 0;
        int ticks = 0;
    } gaps{g_get_monotonic_time()};
    // The timer runs only when the extraction lets the main loop turn, so the time between ticks
    // measures how long events were held up.
    const guint timer = g_timeout_add(
        5,
        [](gpointer data) -> gboolean {
            auto* gaps = static_cast<Gaps*>(data);
            const gint64 now = g_get_monotonic_time();
            gaps->longest = std::max(gaps->longest, now - gaps->last);
            gaps->last = now;
            ++gaps->ticks;
            return G_SOURCE_CONTINUE;
        },
        &gaps);
    const gint64 start = g_get_monotonic_time();
    Extraction result = Extract(archive, destination);
    const gint64 took = g_get_monotonic_time() - start;
    // The timer holds a pointer to gaps on this stack frame, so it must be removed before the
    // function can return.
    g_source_remove(timer);
    EXPECT_EQ(result.names, (std::vector<std::string>{"large.bin", "after.txt"}));
    // Adds the stretch from the last tick to now. If the timer never ran, last is still the start
    // and the gap is the whole extraction, so the test can't pass for lack of ticks.
    const gint64 longest = std::max(gaps.longest, g_get_monotonic_time() - gaps.last);
    // Both sides are in microseconds; dividing by 1000 gives the milliseconds in the message.
    EXPECT_LT(longest, 200 * G_TIME_SPAN_MILLISECOND) << "extraction took " << took / 1000 << " ms in all";
    // Also on a machine fast enough to write the file within 200 ms, the timer
    // ran several times while it was written.
    if (took >= 60 * G_TIME_SPAN_MILLISECOND) {
        // At 60 ms the longest gap must stay below 30 ms, which leaves room for pumps 20 ms apart.
        // Shorter runs have too few pumps for this to mean anything.
        EXPECT_LT(longest, took / 2) << "extraction took " << took / 1000 << " ms in all";
    }
    // The unpacked file takes 160 MiB, so it is removed at once.
    g_unlink((destination + "/large.bin").c_str());
}

// Runs once: G_SOURCE_REMOVE takes the idle source away after the call.
gboolean CancelInstallation(gpointer)
{
    Installation::Cancel();
    return G_SOURCE_REMOVE;
}

// A Cancel waiting when the extraction starts is handled at the first pump,
// inside the first entry when that is large: its file stays cut short.
TEST_F(ArchiveExtractionTest, CancelStopsWithinALargeEntry)
{
    const std::string& archive = LargeArchive();
    ASSERT_FALSE(archive.empty());
    // Only queued here. Nothing turns the main loop before Extract does, so Cancel runs from
    // within the extraction.
    g_idle_add(CancelInstallation, nullptr);
    Extraction result = Extract(archive, destination);
    EXPECT_TRUE(Installation::shouldCancel);
    // An entry cut short by a cancel is still listed, here and in files, so neither list proves
    // that a file is complete once shouldCancel is set.
    EXPECT_EQ(result.names, std::vector<std::string>{"large.bin"});
    EXPECT_EQ(result.files, std::vector<std::string>{"large.bin"});
    // The writer gives the file its full size as it closes, as a hole: what
    // was written is what occupies the disk.
    struct stat written;
    ASSERT_EQ(stat((destination + "/large.bin").c_str(), &written), 0);
    // st_blocks counts units of 512 bytes, whatever the file system's block size. Half the full
    // size is 83,886,080 bytes, far more than should be written before the first pump.
    EXPECT_LT(static_cast<uint64_t>(written.st_blocks) * 512, kLargeFileSize / 2);
    EXPECT_FALSE(PathExists(destination + "/after.txt"));
    g_unlink((destination + "/large.bin").c_str());
}

} // namespace
