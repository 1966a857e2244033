#include <gtest/gtest.h>

#include <archive.h>
#include <archive_entry.h>

#include <string>
#include <vector>

#include "SampleRelease.h"
#include "app/Options.h"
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
        EXPECT_TRUE(testing_support::IsExecutable(target + "/Editor/Orvex"));
    }
}

TEST_F(ArchiveExtractionTest, XarEntriesAreListedByTheirStoredNames)
{
    const std::string xar = root + "/outer.pkg";
    ASSERT_TRUE(WriteXar(xar, {File("PackageInfo", "<pkg-info/>"), File("Payload", "payload bytes")}));
    Extraction result = Extract(xar, destination, false);
    EXPECT_EQ(result.names, (std::vector<std::string>{"PackageInfo", "Payload"}));
    EXPECT_EQ(ReadFile(destination + "/Payload"), "payload bytes");
}

TEST_F(ArchiveExtractionTest, ArchivesThatGiveNothing)
{
    const std::string notAnArchive = root + "/plain.tar.xz";
    WriteFile(notAnArchive, "this is not an archive");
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
            EXPECT_EQ(result.out.rfind(c.outPrefix, 0), 0u) << result.out;
            EXPECT_GT(result.out.size(), c.outPrefix.size() + 1) << "libarchive's reason is missing";
            EXPECT_EQ(result.out.back(), '\n');
        }
    }
}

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
        EXPECT_EQ(ListFolder(outside), std::set<std::string>{"victim.txt"});
        EXPECT_EQ(ReadFile(outside + "/victim.txt"), "original");
        if (c.refusedEntry) {
            EXPECT_TRUE(result.names.empty());
            EXPECT_NE(result.out.find(std::string("Error extracting ") + c.refusedEntry + " from archive "),
                      std::string::npos) << result.out;
        }
    }
}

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
    const std::string archive = Archive({File("blocker", "a file"), File("blocker/inner.txt", "x"), File("late.txt", "x")});
    Extraction result = Extract(archive, destination);
    EXPECT_TRUE(result.names.empty());
    EXPECT_FALSE(PathExists(destination + "/late.txt"));
    const std::string prefix = "Error extracting blocker/inner.txt from archive " + archive + ": ";
    ASSERT_EQ(result.out.rfind(prefix, 0), 0u) << result.out;
    EXPECT_GT(result.out.size(), prefix.size() + 1) << "libarchive's reason is missing";
}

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
        g_Verbose = c.verbose;
        Extraction result = Extract(c.broken ? missing : archive, destination + "/" + c.name, c.showDetails);
        if (!c.broken) {
            EXPECT_EQ(result.out, c.expected);
            continue;
        }
        const size_t end = result.out.find('\n');
        ASSERT_NE(end, std::string::npos);
        const std::string message = result.out.substr(0, end + 1);
        EXPECT_EQ(message.rfind(c.expected, 0), 0u) << result.out;
        const bool twice = c.verbose && c.showDetails;
        EXPECT_EQ(result.out, twice ? message + "\n" + message : message);
    }
}

} // namespace
