// Packages installed through the streaming engine in-process (every kind of
// .pkg and .tar.xz, their target folders, what fails and how it is asked
// about), and hostile releases installed by the real executable.
#include <gtest/gtest.h>

#include <archive_entry.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <glib/gstdio.h>

#include <cstdlib>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "SampleRelease.h"
#include "TestServer.h"
#include "app/Lifecycle.h"
#include "catalogue/ComponentManager.h"
#include "common/MainLoop.h"
#include "common/RunOutput.h"
#include "console/ConsoleOutput.h"
#include "download/ComponentDownloader.h"
#include "install/InstallLock.h"
#include "install/Installation.h"
#include "install/Locations.h"
#include "install/StreamingInstall.h"
#include "support/EventPump.h"
#include "support/Folders.h"
#include "support/OptionFixtures.h"
#include "support/PackageFixtures.h"
#include "support/QueueFixtures.h"
#include "support/StdoutCapture.h"
#include "support/TestSupport.h"

using namespace testing_support;
using testing_support::ListFolder;
using testing_support::MakeTempFolder;
using testing_support::PathExists;
using testing_support::ReadFile;
using testing_support::StdoutCapture;
using testing_support::TrashFilesFolder;
using testing_support::WriteFile;

namespace {

// Checks the two lookups directly, without a package. A path lookup matches a leading key and
// keeps what follows it, so "PlaybackEngines/X" becomes "Editor/Data/PlaybackEngines/X", while
// "x/PlaybackEngines" has the key in the wrong place and gives null. A title lookup compares the
// whole string, including its case, so neither "documentation" nor "Documentation 2" matches.
TEST_F(PackageInstallationTest, RemapTables)
{
    // The lookups answer from tables that this call fills. The end of the test shows the same
    // lookups giving null once Reset has run, so it has to come before the first case.
    Installation::LoadRemapTables();
    struct Case {
        const char* name;
        const char* path;        // for RemapInstallationPath; null skips
        const char* title;       // for RemapTitle; null skips
        const char* expected;    // null: no match
    } cases[] = {
        {"playback engines", "PlaybackEngines/X", nullptr, "Editor/Data/PlaybackEngines/X"},
        {"shared folder", "/Users/Shared/Orvex/Y", nullptr, "/Y"},
        {"shared folder itself", "/Users/Shared/Orvex", nullptr, ""},
        {"other folder", "Documentation/Z", nullptr, nullptr},
        {"key must be a prefix", "x/PlaybackEngines", nullptr, nullptr},
        {"empty location", "", nullptr, nullptr},
        {"documentation title", nullptr, "Documentation", "Editor/Data"},
        {"title is case-sensitive", nullptr, "documentation", nullptr},
        {"title must match exactly", nullptr, "Documentation 2", nullptr},
        {"empty title", nullptr, "", nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A case sets either path or title and leaves the other null, so a null path selects the
        // title lookup. The casts only fit the parameter type; the inputs are string literals,
        // which must not be written to.
        char* result = c.path ? Installation::RemapInstallationPath(const_cast<char*>(c.path))
                              : Installation::RemapTitle(const_cast<char*>(c.title));
        // A match whose result is an empty string and no match at all are different answers.
        // EXPECT_STREQ keeps them apart, since it does not treat null as equal to "".
        if (c.expected)
            EXPECT_STREQ(result, c.expected);
        else
            EXPECT_EQ(result, nullptr);
        // The result is a GLib allocation that the caller owns. g_free accepts null, so the cases
        // without a match need no branch of their own.
        g_free(result);
    }
    // Null input is a legal question with the answer null, checked here while the tables are still
    // loaded, so the answer cannot come from empty tables.
    EXPECT_EQ(Installation::RemapInstallationPath(nullptr), nullptr);
    EXPECT_EQ(Installation::RemapTitle(nullptr), nullptr);

    // A run that has not started remaps nothing.
    Installation::Reset();
    // Both inputs matched in the table above, so null here can only come from Reset having dropped
    // the tables.
    g_autofree char* path = Installation::RemapInstallationPath(const_cast<char*>("PlaybackEngines/X"));
    g_autofree char* title = Installation::RemapTitle(const_cast<char*>("Documentation"));
    EXPECT_EQ(path, nullptr);
    EXPECT_EQ(title, nullptr);
}

// The payload's folder from the title and the PackageInfo text alone.
TEST_F(PackageInstallationTest, PayloadTargetFromTitleAndPackageInfo)
{
    // The titleRemapWins and playbackEnginesAreRemapped cases depend on the tables; without them
    // the title would be ignored and the playback engine path would stay directly below "/i".
    Installation::LoadRemapTables();
    // Left open in the middle of the attribute: a case appends its location and then the closing
    // quote and tag.
    const std::string info = "<pkg-info install-location=\"";
    struct Case {
        const char* name;
        const char* title;
        std::string packageInfo; // "-": no PackageInfo text
        const char* expected;    // null: refused
    } cases[] = {
        {"titleRemapWins", "Documentation", info + "/Applications/Orvex/Other\"/>", "/i/Editor/Data"},
        {"editorFolderIsDropped", "T", info + "/Applications/Orvex/Sub/Dir\"/>", "/i/Sub/Dir"},
        {"playbackEnginesAreRemapped", "T", info + "/Applications/Orvex/PlaybackEngines/L\"/>",
         "/i/Editor/Data/PlaybackEngines/L"},
        {"sharedFolderIsTheInstallFolder", "T", info + "/Users/Shared/Orvex/Samples\"/>", "/i//Samples"},
        {"noLocationAttribute", "T", "<pkg-info/>", "/i"},
        {"noPackageInfo", "T", "-", "/i"},
        {"emptyLocation", "T", info + "\"/>", "/i"},
        {"parentFolderIsRefused", "T", info + "/Applications/Orvex/../../etc\"/>", nullptr},
    };
    // Worked through for one case: "/Applications/Orvex/PlaybackEngines/L" loses the editor folder
    // and leaves "PlaybackEngines/L", which is remapped to "Editor/Data/PlaybackEngines/L" and
    // then joined to "/i". The shared folder maps to "/Samples", which keeps its leading slash, so
    // the join gives "/i//Samples" with two slashes.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The "-" stands for a null pointer, which a std::string cannot hold. It keeps a package
        // without PackageInfo text apart from one whose text lacks the attribute, although both
        // end up in "/i".
        const char* packageInfo = c.packageInfo == "-" ? nullptr : c.packageInfo.c_str();
        std::string failure;
        g_autofree char* target = Installation::ChoosePayloadTarget(c.title, packageInfo, "/i", failure);
        // Null together with a message means refused, and a path together with an empty message
        // means accepted. Both halves are checked in both branches, so a target returned along
        // with an error would fail the test.
        if (c.expected) {
            EXPECT_STREQ(target, c.expected);
            EXPECT_EQ(failure, "");
        } else {
            EXPECT_EQ(target, nullptr);
            // The message quotes the location as it is after the editor folder was dropped, so
            // "/Applications/Orvex/../../etc" is reported as '../../etc'.
            EXPECT_EQ(failure, "Error: Install location '../../etc' leads outside the install folder\n");
        }
    }
}

// The same choice of folder as above, now made through a whole package installation and checked by
// where the payload's marker file lands. It also fixes the console lines of a plain .pkg and shows
// that a refused location leaves no files.
TEST_F(PackageInstallationTest, InstallLocationDecidesTheTargetFolder)
{
    struct Case {
        const char* name;
        const char* title;
        const char* location;
        // Appended to the install folder as it stands. The double slashes come from locations that
        // keep a leading slash after their prefix is dropped; POSIX treats "//Y" like "/Y", so the
        // file is found either way.
        const char* target; // below the install folder; null: the package is refused
    } cases[] = {
        {"playback engine", "Linux", "/Applications/Orvex/PlaybackEngines/X", "/Editor/Data/PlaybackEngines/X"},
        {"exactly the editor folder", "Editor Extra", "/Applications/Orvex", ""},
        {"shared folder", "Samples", "/Users/Shared/Orvex/Y", "//Y"},
        {"similar prefix", "Similar", "/Applications/OrvexZ/w", "//w"},
        {"no attribute", "Plain", "", ""},
        {"other macOS folder", "Library", "/Library/Orvex", "//Library/Orvex"},
        {"documentation title wins", "Documentation", "/Applications/Orvex/Elsewhere", "/Editor/Data"},
        {"parent folder", "Escape", "/Applications/Orvex/../../escape", nullptr},
        {"parent folder after remapping", "Escape", "/Users/Shared/Orvex/../escape", nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new parent for each case. The check that nothing was written would otherwise see the
        // markers of the cases before it.
        const std::string installParent = MakeTempFolder("install");
        UseInstallFolder(installParent + "/Orvex");
        // The marker holds the case's own name, so a file put there by a different case could not
        // pass for this one.
        Outcome outcome = InstallOne(c.title, Pkg(c.location, {File("./marker.txt", c.name)}));
        if (c.target) {
            EXPECT_TRUE(outcome.ok);
            EXPECT_EQ(ReadFile(installFolder + c.target + "/marker.txt"), c.name);
            // The output is compared whole: a .pkg announces itself twice, first while its
            // container is read and then when its payload is unpacked, and a successful quiet run
            // prints nothing else.
            EXPECT_EQ(outcome.out, std::string("Preparing ") + c.title + "\nInstalling " + c.title + "\n");
        } else {
            EXPECT_FALSE(outcome.ok);
            EXPECT_TRUE(Left().empty()) << "something was written";
            // Only the fixed text around the quoted location is compared, because the location
            // differs between the two refused cases and is quoted in its shortened or remapped
            // form.
            EXPECT_NE(outcome.out.find("Error: Install location '"), std::string::npos) << outcome.out;
            EXPECT_NE(outcome.out.find("' leads outside the install folder\n"), std::string::npos) << outcome.out;
        }
    }
}

// Installs one small payload in each of the four combinations of cpio or tar with gzip or xz. The
// package looks the same from outside in all four, so the format has to be recognised from the
// payload's own bytes.
TEST_F(PackageInstallationTest, EveryPayloadFormatInstalls)
{
    for (PayloadFormat format :
         {PayloadFormat::CpioGzip, PayloadFormat::CpioXz, PayloadFormat::TarGzip, PayloadFormat::TarXz}) {
        // The name serves as target folder and as file content. All four formats share one install
        // folder, and a file left by the previous format can therefore not satisfy the check for
        // the next.
        const std::string name = "format-" + std::to_string(static_cast<int>(format));
        Outcome outcome = InstallOne("Formats", Pkg("/Users/Shared/Orvex/" + name, {File("./a/b.txt", name)}, format));
        EXPECT_TRUE(outcome.ok) << name;
        EXPECT_EQ(ReadFile(installFolder + "//" + name + "/a/b.txt"), name);
    }
}

// A package needs both a payload and a PackageInfo entry. When both are absent the missing payload
// is the one reported, which is also how a file that is no xar at all ends. In none of these cases
// may the installation reach the payload.
TEST_F(PackageInstallationTest, PackagesMissingAPart)
{
    const std::string payload = root + "/payload.cpio.gz";
    ASSERT_TRUE(WriteArchive(payload, PayloadFormat::CpioGzip, {File("./inside.txt", "x")}));
    // Built as a file and read back as bytes, because the xar below takes the payload as the
    // content of one of its entries.
    const std::string payloadBytes = ReadFile(payload);
    const std::string info = "<pkg-info install-location=\"/Applications/Orvex\"/>";
    const std::string notXar = root + "/broken.pkg";
    WriteFile(notXar, "not a xar");
    struct Case {
        const char* name;
        std::string path;
        const char* lastLine;
    } cases[] = {
        {"empty xar", Xar({}), "Error: Missing payload in package"},
        {"not a xar", notXar, "Error: Missing payload in package"},
        {"package info only", Xar({File("PackageInfo", info)}), "Error: Missing payload in package"},
        {"payload only", Xar({File("Payload", payloadBytes)}), "Error: Missing package info in package"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Outcome outcome = InstallOne("Broken", c.path);
        EXPECT_FALSE(outcome.ok);
        std::vector<std::string> lines = testing_support::SplitLines(outcome.out);
        ASSERT_FALSE(lines.empty());
        // Only the first and last lines are fixed. A package that cannot be read may print a line
        // of its own between them.
        EXPECT_EQ(lines.front(), "Preparing Broken");
        EXPECT_EQ(lines.back(), c.lastLine);
        EXPECT_EQ(CountOf(outcome.out, "Installing Broken"), 0u) << "the payload's turn never comes";
        // Matters for the case with a payload but no PackageInfo: inside.txt is really in that
        // package and must not be unpacked, since the target folder was not given.
        EXPECT_FALSE(PathExists(installFolder + "/inside.txt"));
    }
}

// Two entries count as the payload here, "Payload" and later "Scripts.Payload", so the name need
// not be exactly "Payload". The later one replaces the earlier one, and the PackageInfo between
// them still applies.
TEST_F(PackageInstallationTest, LastPayloadInArchiveOrderIsUsed)
{
    const std::string first = root + "/first.cpio.gz";
    const std::string second = root + "/second.cpio.gz";
    ASSERT_TRUE(WriteArchive(first, PayloadFormat::CpioGzip, {File("./first.txt", "1")}));
    ASSERT_TRUE(WriteArchive(second, PayloadFormat::CpioGzip, {File("./second.txt", "2")}));
    Outcome outcome = InstallOne("Twice", Xar({File("Payload", ReadFile(first)), File("PackageInfo", "<pkg-info/>"),
                                               File("Scripts.Payload", ReadFile(second))}));
    EXPECT_TRUE(outcome.ok);
    EXPECT_TRUE(PathExists(installFolder + "/second.txt"));
    // Without this check, unpacking both payloads one after the other would pass as well.
    EXPECT_FALSE(PathExists(installFolder + "/first.txt"));
}

// Covers both package kinds when the install folder cannot be created, and the point in each one's
// output at which that shows.
TEST_F(PackageInstallationTest, TargetFolderThatCannotBeMade)
{
    // A regular file where a parent folder should be makes creation fail for any user. Taking away
    // permissions would not do that when the tests run as root.
    WriteFile(root + "/file", "in the way");
    const std::string blocked = root + "/file/Orvex";
    UseInstallFolder(blocked);
    const std::string expected = "Error creating extraction directory '" + blocked + "'\n";

    // A .pkg makes its folder after reading the container and before its payload's turn, so the
    // error follows "Preparing" and there is no "Installing" line.
    Outcome pkg = InstallOne("Blocked", Pkg("/Applications/Orvex", {File("./a.txt", "a")}));
    EXPECT_FALSE(pkg.ok);
    EXPECT_EQ(pkg.out, "Preparing Blocked\n" + expected);

    // A .tar.xz has no preparation step: it announces "Installing" first, and the same error then
    // follows that line.
    Outcome archive = InstallOne("Blocked", TarXz({File("a.txt", "a")}));
    EXPECT_FALSE(archive.ok);
    EXPECT_EQ(archive.out, "Installing Blocked\n" + expected);
}

// A whole unattended run over one list: status lines and skips.
TEST_F(PackageInstallationTest, UnattendedRunPrintsStatusAndDetailsWhenVerbose)
{
    // One package of each kind. Both files are built once and used for the quiet and the verbose
    // run, so installing a package must leave its file where it is.
    const std::string editor = TarXz({File("Editor/Orvex", "editor"), File("Editor/Data/a.txt", "a")});
    const std::string docs = Pkg("/Applications/Orvex/Documentation", {File("./manual.html", "manual")});
    // The archive has one status line and the .pkg has two, in list order. A component that was
    // not downloaded gets a skip line instead and does not stop the run.
    const std::string statusOnly = "Installing Editor\nPreparing Documentation\nInstalling Documentation\n"
                                   "Skipping package Later\n";
    const std::string rule = "========================\n";
    // Verbose mode keeps the status lines and adds the entry names as they are written in the
    // archives, such as "./manual.html" with its "./". For the .pkg, the "Extracting" heading
    // belongs to the container and so comes before "Installing", while the payload's entries come
    // after it.
    const std::string verbose = "Installing Editor\n"
                                "Extracting " + editor + "\n" + rule + "\n"
                                "Editor/Orvex\n\nEditor/Data/a.txt\n\n\n\n\n"
                                "Preparing Documentation\n"
                                "Extracting " + docs + "\n" + rule + "\n"
                                "Installing Documentation\n"
                                "./manual.html\n\n\n\n\n"
                                "Skipping package Later\n";
    struct Case {
        const char* name;
        bool verbose;
        std::string expected;
    } cases[] = {
        {"quiet", false, statusOnly},
        {"verbose", true, verbose},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        UseOption(&RunOptions::verbose, c.verbose);
        // The third component is marked as not downloaded, and its path names a file that this
        // test does not create, so the run must skip it without opening it.
        UseInstallList({
            DownloadedComponent("Editor", editor), DownloadedComponent("Documentation", docs),
            DownloadedComponent("Later", root + "/never.pkg", false),
        });
        const std::string out = InstallList();
        EXPECT_EQ(out, c.expected);
        EXPECT_EQ(ReadFile(installFolder + "/Editor/Orvex"), "editor");
        // The PackageInfo asks for a Documentation folder, but the title "Documentation" is
        // remapped and wins, so the manual lies directly in Editor/Data.
        EXPECT_EQ(ReadFile(installFolder + "/Editor/Data/manual.html"), "manual");
    }
}

// Every package that cannot be installed is a failure: the question names the
// component and gives the message the console printed, which the record keeps.
TEST_F(PackageInstallationTest, FailedPackageIsAskedAboutWithItsCause)
{
    // Kept apart from the install folder, so that anything written outside by one of the failing
    // packages shows up as an extra name in this listing.
    const std::string outside = MakeTempFolder("outside");
    // A blocking open of a fifo waits for a writer, and this one has none. Code that followed a
    // link to it would hang the test instead of failing it.
    const std::string fifo = outside + "/fifo";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    // Here the package path itself is a fifo, once for each package kind. The installer has to
    // notice that it is no regular file before it tries to read from it.
    const std::string waitingPkg = root + "/Waiting.pkg";
    const std::string waitingTar = root + "/Waiting.tar.xz";
    ASSERT_EQ(mkfifo(waitingPkg.c_str(), 0600), 0);
    ASSERT_EQ(mkfifo(waitingTar.c_str(), 0600), 0);
    const std::string info = "<pkg-info install-location=\"/Applications/Orvex/Extra\"/>";
    const std::string payload = root + "/payload.cpio.gz";
    ASSERT_TRUE(WriteArchive(payload, PayloadFormat::CpioGzip, {File("./inside.txt", "x")}));
    const std::string devicePayload = root + "/device-payload.cpio.xz";
    // The ordinary file comes first, so the failure on the block device entry happens with part of
    // the payload already handled.
    ASSERT_TRUE(WriteRawArchive(devicePayload, RawFormat::CpioXz,
                                {RawFile("./inside.txt", "x"), RawSpecial("./disk", AE_IFBLK)}));
    auto rawXar = [&](const char* name, const std::vector<RawEntry>& entries) {
        const std::string path = root + "/" + name + ".pkg";
        // EXPECT rather than ASSERT: gtest's ASSERT macros return from the enclosing function
        // without a value, which does not compile in a lambda that returns a string.
        EXPECT_TRUE(WriteRawArchive(path, RawFormat::Xar, entries));
        return path;
    };
    const std::string zip = root + "/Other.zip";
    WriteFile(zip, "zip");
    // The .zip and this file both hold plain text that is no archive, yet they fail with different
    // messages. The file name decides whether a type is supported, and only then is the content
    // opened.
    const std::string broken = root + "/Broken.tar.xz";
    WriteFile(broken, "not an archive");
    // TarXz({}) is called for a path to use; the raw writer then replaces the file with one that
    // holds a fifo entry, which the ordinary helper entries do not offer.
    const std::string fifoEntry = TarXz({});
    ASSERT_TRUE(WriteRawArchive(fifoEntry, RawFormat::TarXz, {RawFile("a.txt", "a"), RawSpecial("pipe", AE_IFIFO)}));
    // Gives a cause of two lines: the payload entry is rejected while the container is read, and
    // the package then lacks a payload. Both messages must reach the question, joined by a line
    // break.
    const std::string payloadFifoEntry = rawXar("payload-fifo-entry", {RawSpecial("Payload", AE_IFIFO),
                                                                       RawFile("PackageInfo", info)});
    // A few kB listed as 270 bytes that unpack to 40 MB.
    const std::string bomb = root + "/Bomb.tar.xz";
    ASSERT_TRUE(WriteZerosArchive(bomb, 40 << 20));
    // The archive's bytes double as the payload. The location maps to
    // Editor/Data/PlaybackEngines/Bomb, so folders may have to be made for it, and they must be
    // gone again after the failure.
    const std::string bombPkg =
        Xar({File("PackageInfo", "<pkg-info install-location=\"/Applications/Orvex/PlaybackEngines/Bomb\"/>"),
             File("Payload", ReadFile(bomb))});
    // The size in the message is the one the component declares, 270 in the cases below, and not
    // the 41943040 bytes that the archive really unpacks to.
    const std::string passedBound = "Error installing Failing: it unpacks to more than its declared size (270 B)";
    struct Case {
        const char* name;
        std::string path;
        std::string causeStart; // the cause is exactly causeStart + causeEnd unless insidePackage
        std::string causeEnd;
        bool insidePackage; // the cause names the package, or an entry of it, between the two
        // Copied into the component's record before the run. The cases that keep 0 are meant to
        // fail for a reason other than size.
        guint64 installedSize = 0;
        bool leavesNothing = false; // the install folder is as before but for the next package
    } cases[] = {
        {"unsupported type", zip, "Unsupported package type: " + zip, "", false},
        {"not an archive", broken, "Error opening archive " + broken + ": ", "Unrecognized archive format", false},
        {"archive without entries", TarXz({}), "Installing Failing failed", "", false},
        {"fifo entry in a tar.xz", fifoEntry,
         "Error extracting pipe from archive " + fifoEntry + ": not a regular file, folder or link", "", false},
        {"tar.xz package that is a fifo", waitingTar,
         "Error: '" + waitingTar + "' changed while it was being installed", "", false},
        {"pkg package that is a fifo", waitingPkg,
         "Error: '" + waitingPkg + "' changed while it was being installed", "", false},
        {"payload entry that is a fifo", payloadFifoEntry,
         "Error extracting Payload from archive " + payloadFifoEntry +
             ": not a regular file, folder or link\nError: Missing payload in package",
         "", false},
        {"payload that links to a fifo", rawXar("payload-link", {RawSymlink("Payload", fifo), RawFile("PackageInfo", info)}),
         "Error opening archive ", "/Payload: Unrecognized archive format", true},
        {"payload folder", rawXar("payload-folder", {RawSpecial("Payload", AE_IFDIR), RawFile("PackageInfo", info)}),
         "Error opening archive ", "/Payload: Unrecognized archive format", true},
        {"device in the payload", Xar({File("Payload", ReadFile(devicePayload)), File("PackageInfo", info)}),
         "Error extracting ./disk from archive ", "/Payload: not a regular file, folder or link", true},
        {"location outside", Pkg("/Applications/Orvex/../../escape", {File("./inside.txt", "x")}),
         "Error: Install location '../../escape' leads outside the install folder", "", false},
        {"tar.xz past its declared size", bomb, passedBound, "", false, 270, true},
        {"pkg whose payload is past its declared size, into folders made for it", bombPkg, passedBound, "", false,
         270, true},
        // The container is read, never written: only what it unpacks to counts.
        {"pkg whose large payload holds no entries",
         Xar({File("PackageInfo", info), File("Payload", std::string(40 << 20, '\0'))}), "Installing Failing failed",
         "", false, 270, true},
    };
    const std::string good = TarXz({File("good.txt", "good")});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // With Skip as the recorded answer, the run goes on after the failure, so one run shows
        // both the question and the package that follows.
        RecordingOutput::Use(FailureChoice::Skip);
        UseInstallList({DownloadedComponent("Failing", c.path), DownloadedComponent("Good", good)});
        // Set through the list, because the record belongs to it from here on. The failing
        // component is the first entry.
        ComponentManager::InstallList()[0]->installedSize = c.installedSize;
        // The install folder is shared by all cases. Removing the file left by the previous one
        // makes its return proof that this run installed the second package.
        g_unlink((installFolder + "/good.txt").c_str());
        // Taken after the removal and before the run, then extended by good.txt. A failing package
        // that cleans up after itself leaves exactly this set; comparing with an empty folder
        // would not work, since earlier cases may have left entries.
        std::set<std::string> expectedAfter = EntriesBelow(installFolder);
        expectedAfter.insert("good.txt");
        const std::string out = InstallList();
        // Exactly one question: the failing package asks once and the good one not at all. It is
        // an ASSERT because the next line reads element 0.
        ASSERT_EQ(RecordingOutput::questions.size(), 1u) << out;
        const FailureQuestion& question = RecordingOutput::questions[0];
        EXPECT_EQ(question.kind, FailureKind::Installation);
        EXPECT_EQ(question.title, "Failing");
        // The record keeps the same text the user was asked with, and is still in the list when
        // the run is over.
        EXPECT_EQ(question.cause, ComponentManager::InstallList()[0]->failureCause);
        if (c.insidePackage) {
            // The package's path follows the start of the message directly. What lies between that
            // and the expected end is left open, since it depends on how the installer names the
            // entry inside the package.
            EXPECT_EQ(question.cause.rfind(c.causeStart + c.path, 0), 0u) << question.cause;
            EXPECT_TRUE(g_str_has_suffix(question.cause.c_str(), c.causeEnd.c_str())) << question.cause;
        } else if (c.causeEnd.empty()) {
            EXPECT_EQ(question.cause, c.causeStart);
        } else {
            EXPECT_EQ(question.cause.rfind(c.causeStart, 0), 0u) << question.cause;
        }
        // This general text is used when no more specific cause was given, so it is not required
        // to appear in the console output. Any other cause must be there word for word.
        if (question.cause != "Installing Failing failed") {
            EXPECT_NE(out.find(question.cause + "\n"), std::string::npos) << "the cause is what the console printed";
        }
        EXPECT_EQ(ReadFile(installFolder + "/good.txt"), "good") << "Skip goes on with the next package";
        EXPECT_EQ(ListFolder(outside), std::set<std::string>{"fifo"});
        EXPECT_FALSE(PathExists(installFolder + "/pipe"));
        // The PackageInfo shared by several cases points to Extra, so this is where the device
        // node from the payload would have appeared.
        EXPECT_FALSE(PathExists(installFolder + "/Extra/disk"));
        if (c.leavesNothing) {
            // Covers the cases about declared size: neither partly unpacked files nor folders
            // created on the way to the target may remain.
            EXPECT_EQ(EntriesBelow(installFolder), expectedAfter);
        }
    }
}

// A folder on the way from the install folder to a package's target that is a
// link (left by an earlier package, or by an earlier installation) fails that
// package instead of sending its payload where the link points.
TEST_F(PackageInstallationTest, NoPayloadIsInstalledThroughALinkOnTheWayToItsFolder)
{
    const std::string installParent = MakeTempFolder("linked");
    UseInstallFolder(installParent + "/Orvex");
    // Lies beside the install folder rather than in a temporary folder of its own, so that the
    // relative link resolves to it: "../../outside" at Orvex/Editor/Data starts from Orvex/Editor,
    // goes up twice and reaches this folder.
    const std::string outside = installParent + "/outside";
    ASSERT_EQ(g_mkdir_with_parents(outside.c_str(), 0755), 0);
    struct Case {
        const char* name;
        std::string link;        // below the install folder
        std::string linkTarget;
        bool madeByAPackage;     // else it is there before the run
        const char* title;
        std::string location;
        std::string target;      // below the install folder
    } cases[] = {
        {"data folder linked out by an earlier package", "Editor/Data", outside, true, "Documentation", "", "Editor/Data"},
        {"editor folder linked out", "Editor", outside, true, "Linux", "/Applications/Orvex/PlaybackEngines/L",
         "Editor/Data/PlaybackEngines/L"},
        {"relative link", "Editor/Data", "../../outside", true, "Documentation", "", "Editor/Data"},
        {"link below the remapped folder", "Editor/Data/PlaybackEngines", outside, true, "Linux",
         "/Applications/Orvex/PlaybackEngines/L", "Editor/Data/PlaybackEngines/L"},
        {"link of an earlier installation", "Editor/Data", outside, false, "Documentation", "", "Editor/Data"},
        {"shared folder linked out", "Samples", outside, false, "Samples", "/Users/Shared/Orvex/Samples",
         "/Samples"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A link made by one case would block or redirect the next, so the install folder is
        // replaced before each.
        ReplaceInstallFolder();
        std::vector<ComponentManager::Component*> list;
        if (c.madeByAPackage) {
            std::vector<SampleEntry> entries;
            // Adds a folder entry for each parent of the link, outermost first.
            // "Editor/Data/PlaybackEngines" yields "Editor/" and "Editor/Data/" before the link
            // itself, while "Editor" has no slash and yields none.
            for (size_t slash = c.link.find('/'); slash != std::string::npos; slash = c.link.find('/', slash + 1))
                entries.push_back(Folder(c.link.substr(0, slash + 1)));
            entries.push_back(Link(c.link, c.linkTarget));
            list.push_back(DownloadedComponent("Links", TarXz(entries)));
        } else {
            // The link is made on disk before the run, which needs its parent folder to exist. No
            // package of this run has a part in it, so the installer can only find it by looking
            // at the folder.
            const std::string linkPath = installFolder + "/" + c.link;
            g_autofree char* parent = g_path_get_dirname(linkPath.c_str());
            ASSERT_EQ(g_mkdir_with_parents(parent, 0755), 0);
            ASSERT_EQ(symlink(c.linkTarget.c_str(), linkPath.c_str()), 0);
        }
        list.push_back(DownloadedComponent(c.title, Pkg(c.location, {File("./payload.txt", "payload")})));
        RecordingOutput::Use(FailureChoice::Skip);
        UseInstallList(list);
        const std::string out = InstallList();
        // The message names the full target and the first link met on the way to it. For the
        // shared folder the target keeps its leading slash and appears as "Orvex//Samples",
        // whereas the link is written with a single slash.
        const std::string message = "Error: Install location '" + installFolder + "/" + c.target +
                                    "' leads through the symbolic link '" + installFolder + "/" +
                                    Installation::RelativePath(c.link.c_str()) + "'";
        // One question in total also shows that the package containing the link installs without
        // complaint. What is refused is the later payload that would pass through it.
        ASSERT_EQ(RecordingOutput::questions.size(), 1u) << out;
        EXPECT_EQ(RecordingOutput::questions[0].title, c.title);
        EXPECT_EQ(RecordingOutput::questions[0].cause, message);
        EXPECT_NE(out.find(message + "\n"), std::string::npos) << out;
        EXPECT_TRUE(ListFolder(outside).empty()) << "the payload followed the link";
    }
}

// The install folder itself is the user's choice, and may be a link.
TEST_F(PackageInstallationTest, InstallFolderMayBeALinkTheUserChose)
{
    const std::string real = MakeTempFolder("real");
    const std::string link = MakeTempFolder("chosen") + "/Orvex";
    ASSERT_EQ(symlink(real.c_str(), link.c_str()), 0);
    // Unlike the links in the test above, this one is the install folder itself and not a folder
    // below it, and must be followed.
    UseInstallFolder(link);
    RecordingOutput::Use(FailureChoice::Skip);
    UseInstallList({
        DownloadedComponent("Editor", TarXz({File("Editor/Orvex", "editor")})),
        DownloadedComponent("Documentation", Pkg("", {File("./manual.html", "manual")})),
    });
    InstallList();
    EXPECT_TRUE(RecordingOutput::questions.empty());
    // Listed at the link's destination, which shows that the files went through it. The manual is
    // in Editor/Data because of its package's title.
    EXPECT_EQ(InstalledFiles(real), (std::set<std::string>{"Editor/Orvex", "Editor/Data/manual.html"}));
}

// The download pass keeps no package open: each is opened again when its turn
// comes, and installed only when what is at its path still matches its digest.
TEST_F(PackageInstallationTest, PackageIsInstalledOnlyWhileItMatchesItsDigest)
{
    // The packages are built while this table is set up, and each case has files of its own, so
    // moving one over another does not disturb the other cases.
    struct Case {
        const char* name;
        std::string verified;
        std::string swapped; // put in its place after the check; empty: none
        std::set<std::string> installed;
        bool sha256Only; // the list gives a SHA-256 and no MD5
    } cases[] = {
        {"tar.xz", TarXz({File("verified.txt", "v")}), "", {"verified.txt"}, false},
        {"tar.xz swapped", TarXz({File("verified.txt", "v")}), TarXz({File("swapped.txt", "s")}), {}, false},
        {"pkg", Pkg("", {File("./verified.txt", "v")}), "", {"verified.txt"}, false},
        {"pkg swapped", Pkg("", {File("./verified.txt", "v")}), Pkg("", {File("./swapped.txt", "s")}), {}, false},
        {"tar.xz by SHA-256", TarXz({File("verified.txt", "v")}), "", {"verified.txt"}, true},
        {"tar.xz by SHA-256 swapped", TarXz({File("verified.txt", "v")}), TarXz({File("swapped.txt", "s")}), {},
         true},
        {"pkg by SHA-256 swapped", Pkg("", {File("./verified.txt", "v")}), Pkg("", {File("./swapped.txt", "s")}),
         {}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ReplaceInstallFolder();
        // The digest is taken from the genuine file before any swap, so the record describes the
        // content that was checked and not what is at the path later.
        auto* component = DownloadedComponent("Verified", c.verified);
        // Sets just one of the two digests, so a pass in the SHA-256 cases cannot come from an MD5
        // comparison.
        if (c.sha256Only)
            component->sha256 = g_strdup(Sha256OfFile(c.verified).c_str());
        else
            component->md5 = g_strdup(Md5OfFile(c.verified).c_str());
        if (!c.swapped.empty()) {
            // The replacement is a valid package that would install without trouble by itself, so
            // only the comparison with the digest can stop it. rename puts it at the same path in
            // a single step.
            ASSERT_EQ(rename(c.swapped.c_str(), c.verified.c_str()), 0);
        }
        RecordingOutput::Use(FailureChoice::Skip);
        UseInstallList({component});
        const std::string out = InstallList();
        EXPECT_EQ(InstalledFiles(installFolder), c.installed);
        if (c.swapped.empty()) {
            EXPECT_TRUE(RecordingOutput::questions.empty()) << out;
        } else {
            // The swapped package fails with a question that names the path, and the check before
            // this one shows that none of its files were installed.
            ASSERT_EQ(RecordingOutput::questions.size(), 1u) << out;
            EXPECT_EQ(RecordingOutput::questions[0].cause,
                      "Error: '" + c.verified + "' changed while it was being installed");
        }
    }
}

// A release of more packages than the process may have descriptors: the pass
// verifies every package, and the installation after it holds one at a time.
TEST_F(PackageInstallationTest, ManyVerifiedPackagesInstallWithFewDescriptors)
{
    const size_t packages = 200;
    const std::string downloads = root;
    std::set<std::string> expected;
    for (size_t i = 0; i < packages; ++i) {
        const std::string name = "p" + std::to_string(i) + ".txt";
        // Alternates between the two kinds, so both ways of opening a package run under the low
        // limit: even numbers are .tar.xz and odd ones .pkg.
        const std::string path = i % 2 ? Pkg("", {File("./" + name, name)}) : TarXz({File(name, name)});
        g_autofree char* file = g_path_get_basename(path.c_str());
        // The address only supplies a file name. A file of that name with the right MD5 is already
        // in the download folder, so the pass uses it and nothing has to be fetched from that
        // port.
        AddComponent("P" + std::to_string(i), std::string("http://127.0.0.1:9/") + file, Md5OfFile(path).c_str(), 1);
        expected.insert(name);
    }
    UseDownloadFolder(downloads);
    // With Stop, a single failed package would end the installation, and the missing files would
    // show in the final comparison.
    RecordingOutput::Use(FailureChoice::Stop);
    struct rlimit saved;
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
    struct rlimit lowered = saved;
    // Counts what is open now and allows 32 more, so the limit fits the environment the test runs
    // in. /proc/self/fd has one entry for each open descriptor.
    lowered.rlim_cur = ListFolder("/proc/self/fd").size() + 32;
    // If the limit were 200 or more, holding all packages open at once would succeed and the test
    // would show nothing.
    ASSERT_LT(lowered.rlim_cur, packages);
    // As `ulimit -n` does; only root can raise the hard limit again afterwards.
    if (geteuid() == 0)
        lowered.rlim_max = lowered.rlim_cur;
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &lowered), 0);

    // From here until the old limit is restored there is no ASSERT. One that failed would return
    // from the test and leave the lowered limit to every test after it, so results are stored and
    // checked later.
    StdoutCapture capture;
    // The order matters: the installation is begun before the download pass, the loop is pumped
    // until the pass reports that it is done, and only then does Finish bring the installation to
    // its end.
    StreamingInstall::Begin();
    ComponentDownloader::DoDownloadComponents();
    const bool downloaded = PumpUntil([] { return ComponentDownloader::DoneDownloading(); }, 60);
    StreamingInstall::Finish();
    StreamingInstall::Reset();
    const std::string out = capture.Finish();
    setrlimit(RLIMIT_NOFILE, &saved);

    EXPECT_TRUE(downloaded);
    // One line for each of the 200 packages proves that all of them were checked and taken from
    // disk, not that some were left out.
    EXPECT_EQ(CountOf(out, "Using existing '"), packages);
    EXPECT_TRUE(RecordingOutput::questions.empty()) << out;
    EXPECT_EQ(InstalledFiles(installFolder), expected);
    ComponentDownloader::Reset();
    UseTemporaryFolder();
}

// The whole run stopped (the window's Cancel answered Stop, which deletes the
// install list) while a package merges with an earlier installation, file by
// file: that package still goes into place whole, the next one not at all,
// and the run touches neither the deleted records nor a staging folder again.
gboolean StopOnceMergingBegan(gpointer data)
{
    // The string belongs to the test that started the timer and has to outlive it, which is why
    // that test removes the timer if it has not fired its Stop.
    const std::string& firstFile = *static_cast<const std::string*>(data);
    // The merge replaces existing files one at a time. New content in the first file while
    // thousands still follow means that the merge is under way, which is the moment to be hit.
    if (ReadFile(firstFile) != "new")
        return G_SOURCE_CONTINUE;
    CleanupEverything(false);
    // Removes the timer, so the stop happens once. The test must not remove the same source a
    // second time.
    return G_SOURCE_REMOVE;
}

TEST_F(PackageInstallationTest, StopWhileMergingLeavesThatPackageWhole)
{
    // 4000 files spread over 40 folders, 100 in each; index 41, for example, becomes
    // Tree/d1/f41.txt. They exist beforehand with the content "old", so the folders cannot simply
    // be moved into place and there is time for the timer to fire in between.
    std::vector<SampleEntry> entries;
    for (int folder = 0; folder < 40; ++folder)
        ASSERT_EQ(g_mkdir_with_parents((installFolder + "/Tree/d" + std::to_string(folder)).c_str(), 0755), 0);
    for (int index = 0; index < 4000; ++index) {
        const std::string path = "Tree/d" + std::to_string(index % 40) + "/f" + std::to_string(index) + ".txt";
        WriteFile(installFolder + "/" + path, "old");
        entries.push_back(File(path, "new"));
    }
    const std::string merging = TarXz(entries);
    const std::string later = TarXz({File("later.txt", "later")});
    RecordingOutput::Use(FailureChoice::Skip);
    UseInstallList({DownloadedComponent("Merging", merging), DownloadedComponent("Later", later)});
    const std::string firstFile = installFolder + "/" + entries[0].path;
    // A GLib timer runs only while the main loop is iterated, so it can interrupt the merge only
    // if the installation lets the loop run between files.
    const guint watch = g_timeout_add(1, StopOnceMergingBegan, const_cast<std::string*>(&firstFile));

    InstallList();

    // Stopping empties the install list, so the list tells whether the callback got that far.
    const bool stopped = ComponentManager::InstallList().empty();
    // A timer that never reached its Stop still points to the local string and has to go before
    // the test returns. After a Stop it is already gone, and removing it again would make GLib
    // report an error.
    if (!stopped)
        g_source_remove(watch);
    EXPECT_TRUE(stopped) << "the run ended before its Stop";
    EXPECT_TRUE(RecordingOutput::questions.empty());
    // ASSERT ends the check at the first file that is wrong, instead of reporting up to 4000 of
    // them.
    for (const SampleEntry& entry : entries)
        ASSERT_EQ(ReadFile(installFolder + "/" + entry.path), "new") << entry.path;
    EXPECT_FALSE(PathExists(installFolder + "/later.txt"));
    // Tree is the only entry left, so the interrupted run left no working folder beside it.
    EXPECT_EQ(ListFolder(installFolder), (std::set<std::string>{"Tree"}));
    UseConsoleMode();
}

// The record of what each component put into the install folder, for the
// receipt: paths relative to the install folder, in archive order, no folders.
TEST_F(PackageInstallationTest, InstalledFilesAreListedBelowTheInstallFolder)
{
    // Paths are recorded in a cleaned form: "./Editor//Orvex" becomes "Editor/Orvex", and the
    // shared folder's leading slash is dropped to give "Samples/scene.txt". Links count as files,
    // and folder entries are left out. For a .pkg, the remapped target is put in front.
    struct Case {
        const char* name;
        const char* title;
        std::string package;
        std::vector<std::string> files;
    } cases[] = {
        {"tar.xz", "Editor",
         TarXz({Folder("./Editor/"), File("./Editor//Orvex", "e"), Link("Editor/current", "Orvex"),
                File("Editor/Data/x.txt", "x")}),
         {"Editor/Orvex", "Editor/current", "Editor/Data/x.txt"}},
        {"pkg into a remapped folder", "Linux",
         Pkg("/Applications/Orvex/PlaybackEngines/LinuxSupport", {Folder("./Variations/"), File("./player", "p"),
                                                                   File("./Variations/info.txt", "i")}),
         {"Editor/Data/PlaybackEngines/LinuxSupport/player", "Editor/Data/PlaybackEngines/LinuxSupport/Variations/info.txt"}},
        {"pkg into the shared folder", "Samples", Pkg("/Users/Shared/Orvex/Samples", {File("./scene.txt", "s")}),
         {"Samples/scene.txt"}},
        {"pkg by its title", "Documentation", Pkg("/Elsewhere", {File("Documentation/index.html", "d")}),
         {"Editor/Data/Documentation/index.html"}},
        {"pkg into the install folder", "Extra", Pkg("/Applications/Orvex", {File("./extra.txt", "e")}),
         {"extra.txt"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Outcome outcome = InstallOne(c.title, c.package);
        EXPECT_TRUE(outcome.ok) << outcome.out;
        // Compares vectors, so the order has to match the archive too. In the Linux case the
        // player comes before the file in Variations.
        EXPECT_EQ(outcome.files, c.files);
        // A recorded path has to lead to something real when it is joined to the install folder.
        for (const std::string& file : c.files)
            EXPECT_TRUE(PathExists(installFolder + "/" + file)) << file;
    }
}

// Groups of a component list need not have a title.
TEST_F(PackageInstallationTest, ComponentWithoutTitleIsNamedByItsGroup)
{
    const std::string archive = TarXz({File("untitled.txt", "u")});
    // The first null after the group is the missing title. Both components are built directly so
    // that it stays null.
    auto* untitled = new ComponentManager::Component(true, "untitled-group", nullptr, nullptr, nullptr, nullptr,
                                                     false, 0, 0, false);
    untitled->path = g_strdup(archive.c_str());
    untitled->downloaded = true;
    // Has neither a path nor the downloaded mark, so it takes the skip branch and shows that this
    // message falls back to the group as well.
    auto* skipped = new ComponentManager::Component(true, "skipped-group", nullptr, nullptr, nullptr, nullptr,
                                                    false, 0, 0, false);
    UseInstallList({untitled, skipped});
    EXPECT_EQ(InstallList(), "Installing untitled-group\nSkipping package skipped-group\n");
    EXPECT_EQ(ReadFile(installFolder + "/untitled.txt"), "u");
}

// A release served on loopback whose packages attack the machine, installed by
// the real executable: the run fails at the package with its message and
// status 1, and nothing lands where the package wanted.
TEST_F(PackageInstallationTest, UnattendedRunOfAHostileReleaseFails)
{
    const std::string served = MakeTempFolder("hostile");
    const std::string outside = MakeTempFolder("outside");
    struct Package {
        std::string group;
        std::string fileName;
        guint64 installedSize = 1;
    };
    // Writes the component list the executable will fetch. The packages must already be in the
    // served folder, because MD5 and size are computed from the real files; with those correct,
    // the download is accepted and the run gets as far as the installation.
    auto listText = [&](const std::vector<Package>& packages) {
        std::string list;
        for (const Package& package : packages) {
            const std::string path = served + "/" + package.fileName;
            // The address is just the file name, and the list is served from the same folder as
            // the packages. Only installedsize comes from the case, which is how a package can
            // declare far less than it unpacks to.
            list += "[" + package.group + "]\ntitle=" + package.group + "\ndescription=d\nurl=" + package.fileName +
                    "\nmd5=" + Md5OfFile(path) + "\nsize=" + std::to_string(SizeOfFile(path)) +
                    "\ninstalledsize=" + std::to_string(package.installedSize) +
                    "\ninstall=true\nmandatory=false\nrequires_orvex=false\n\n";
        }
        return list;
    };
    ASSERT_TRUE(WriteRawArchive(served + "/Pipes.tar.xz", RawFormat::TarXz,
                                {RawFile("a.txt", "a"), RawSpecial("pipe", AE_IFIFO)}));
    ASSERT_TRUE(WriteRawArchive(served + "/Disks.tar.xz", RawFormat::TarXz,
                                {RawFile("a.txt", "a"), RawSpecial("disk", AE_IFBLK)}));
    // Two harmless-looking packages that work together: this one replaces Editor/Data with a link
    // to the outside folder, and the Documentation title then sends the next payload to
    // Editor/Data.
    ASSERT_TRUE(WriteTarXz(served + "/Links.tar.xz", {Folder("Editor/"), Link("Editor/Data", outside)}));
    ASSERT_TRUE(WritePkg(served + "/Documentation.pkg", "", {File("./manual.html", "manual")}));
    // A few kB listed as 270 bytes that unpack to 40 MB, as an archive and as a payload.
    ASSERT_TRUE(WriteZerosArchive(served + "/Bomb.tar.xz", 40 << 20));
    ASSERT_TRUE(WriteXar(served + "/Bomb.pkg",
                         {File("PackageInfo", "<pkg-info install-location=\"/Applications/Orvex/PlaybackEngines/B\"/>"),
                          File("Payload", ReadFile(served + "/Bomb.tar.xz"))}));
    const std::string passedBound = "Error installing Bomb: it unpacks to more than its declared size (270 B)\n";
    struct Case {
        const char* name;
        std::vector<Package> packages;
        std::string messageStart;
        std::string messageEnd;
        const char* absent;         // below the install folder
        bool leavesNothing = false; // but the run's lock
    } cases[] = {
        {"fifo", {{"Pipes", "Pipes.tar.xz"}}, "Error extracting pipe from archive ",
         ": not a regular file, folder or link\n", "pipe", true},
        {"block device", {{"Disks", "Disks.tar.xz"}}, "Error extracting disk from archive ",
         ": not a regular file, folder or link\n", "disk", true},
        {"tar.xz past its declared size", {{"Bomb", "Bomb.tar.xz", 270}}, passedBound, "", "zeros-1.bin", true},
        {"pkg whose payload is past its declared size", {{"Bomb", "Bomb.pkg", 270}}, passedBound, "",
         "Editor/Data/PlaybackEngines/B/zeros-1.bin", true},
        {"link to where a later payload goes", {{"Links", "Links.tar.xz"}, {"Documentation", "Documentation.pkg"}},
         "Error: Install location '", "/Orvex/Editor/Data' leads through the symbolic link '", "Editor/Data/manual.html"},
    };
    int lists = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string list = "orvex-" + std::to_string(++lists) + ".ini";
        // Each case gets a list, a settings file, a server and a target of its own, so a failed
        // run cannot influence the next.
        WriteFile(served + "/" + list, listText(c.packages));
        TestServer server{60};
        server.ServeDirectory(served);
        const std::string settings = root + "/settings-" + std::to_string(lists) + ".ini";
        WriteFile(settings, "[settings]\nlist=" + server.Url("/" + list) + "\n");
        const std::string target = MakeTempFolder("target") + "/Orvex";
        ProgramRun run;
        run.arguments = {"--unattended", "--inifile", settings, "--install-location", target};
        run.input = "y\n";
        ProgramResult result = RunOrvexSetup(run);
        EXPECT_EQ(result.exitStatus, 1) << result.out;
        // The text between start and end contains a path chosen by the executable, such as that of
        // the downloaded package, so only the fixed parts are looked for, the second one from
        // where the first begins.
        const size_t start = result.out.find(c.messageStart);
        ASSERT_NE(start, std::string::npos) << result.out;
        EXPECT_NE(result.out.find(c.messageEnd, start), std::string::npos) << result.out;
        // The closing line must be the last thing printed, so no further package was tried after
        // the failure.
        EXPECT_TRUE(g_str_has_suffix(result.out.c_str(), "Installation failed, aborting\n")) << result.out;
        EXPECT_FALSE(PathExists(target + "/" + c.absent));
        // Most telling for the link case: the link to this folder may well exist in the target,
        // but nothing was written through it.
        EXPECT_TRUE(ListFolder(outside).empty());
        if (c.leavesNothing) {
            // The lock file belongs to the run and not to a package, so it is taken out before the
            // comparison. Erasing a name that is not in the set does nothing.
            std::set<std::string> left = EntriesBelow(target);
            left.erase(InstallLock::kFileName);
            EXPECT_EQ(left, std::set<std::string>{});
        }
    }
}

// The first failure stops the installation; the run's end then leaves no
// package behind.
TEST_F(PackageInstallationTest, UnattendedFailureStopsTheInstallationBeforeTheRunEnds)
{
    const std::string broken = root + "/Broken.tar.xz";
    WriteFile(broken, "not an archive");
    const std::string zip = root + "/Broken.zip";
    WriteFile(zip, "zip");
    const std::string good = TarXz({File("good.txt", "good")});
    struct Case {
        const char* name;
        std::string path;
        std::string firstLine;
    } cases[] = {
        {"archive that cannot be read", broken, "Installing Broken"},
        {"unsupported package type", zip, "Unsupported package type: " + zip},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string outPath = root + "/child-out";
        // The run's private package folder, as the download queue leaves it.
        char* packageFolder = g_dir_make_tmp("orvex-packages-XXXXXX", nullptr);
        ASSERT_NE(packageFolder, nullptr);
        // A copy of the path for the checks below, because the pointer itself is handed to the
        // downloader.
        const std::string packages = packageFolder;
        WriteFile(packages + "/fetched.pkg", "package");
        ComponentDownloader::AdoptTemporaryFolder(packageFolder);
        // fork copies the unwritten part of the stdout buffer. Without the flush, the child could
        // print the parent's earlier output a second time.
        fflush(stdout);
        pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            // The child must leave the private test folders to its parent.
            setenv("ORVEX_KEEP_TEST_FILES", "1", 1);
            // Sends the child's output to a file that the parent reads after the child has ended.
            // Status 3 marks a failed redirection, so it cannot be taken for the expected 1.
            FILE* out = freopen(outPath.c_str(), "w", stdout);
            if (!out)
                _exit(3);
            UseInstallList({DownloadedComponent("Broken", c.path), DownloadedComponent("Good", good)});
            StreamingInstall::Begin();
            StreamingInstall::Finish();
            // Status 0 tells the parent that the installation went on past the broken package.
            // Otherwise the child ends as a failed console run does, and its status becomes the
            // exit status.
            if (!StreamingInstall::StoppedAfterFailure())
                _exit(0);
            // _exit leaves out the exit handlers and static destructors inherited from the parent,
            // so the child does not end the test program's run on its behalf.
            _exit(EndConsoleRun(RunOutcome::Failed));
        }
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), 1);
        std::vector<std::string> lines = testing_support::SplitLines(WithoutAllocatorNotice(ReadFile(outPath)));
        ASSERT_FALSE(lines.empty());
        EXPECT_EQ(lines.front(), c.firstLine);
        EXPECT_EQ(lines.back(), "Installation failed, aborting");
        EXPECT_FALSE(PathExists(installFolder + "/good.txt"));
        // The child deleted the folder on disk, which the parent can see, while the parent did
        // nothing to it.
        EXPECT_FALSE(PathExists(packages)) << "the run's packages were left in the temporary directory";
        // The child's memory was a copy, so the parent's downloader still holds the folder that is
        // now gone. Null lets go of it before the next case hands over a new one.
        ComponentDownloader::AdoptTemporaryFolder(nullptr);
    }
}

} // namespace
