// What the real executable does with an install folder's receipt beyond
// installing: files the user changed are kept by a normal run and named,
// --verify compares every listed file, --repair puts back what changed, an
// upgrade removes what the new package dropped, and --uninstall removes what
// is as installed and nothing else. Links planted in the folder are never
// followed.
#include <gtest/gtest.h>

#include <glib.h>
#include <glib/gstdio.h>
#include <json-glib/json-glib.h>

#include <fcntl.h>
#include <functional>
#include <set>
#include <string>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "SampleRelease.h"
#include "install/InstallLock.h"
#include "install/Receipt.h"
#include "support/Folders.h"
#include "support/ServedRelease.h"
#include "support/TestSupport.h"

using namespace testing_support;

namespace {

// Both paths are relative to the install folder, so the tests put the target folder and a slash in
// front of them before touching the disk.
const std::string kVersionFile = "Editor/Data/Resources/version.txt";
const std::string kPageFile = "Editor/Data/Documentation/index.html";

// Gives an empty string when the report can't be loaded, so a run that wrote none shows up as a
// failed comparison of outcomes. The member's text belongs to the parser, which is freed on
// return; it is copied into the std::string before that.
std::string OutcomeOf(const std::string& reportPath)
{
    g_autoptr(JsonParser) parser = json_parser_new();
    if (!json_parser_load_from_file(parser, reportPath.c_str(), nullptr))
        return "";
    JsonObject* root = json_node_get_object(json_parser_get_root(parser));
    const char* outcome = json_object_get_string_member(root, "outcome");
    return outcome ? outcome : "";
}

// Callers compare the result with text that has no newline at its end. Output without lines gives
// an empty string instead of a call to back() on an empty vector.
std::string LastLine(const std::string& out)
{
    const std::vector<std::string> lines = SplitLines(out);
    return lines.empty() ? "" : lines.back();
}

bool Contains(const std::string& text, const std::string& part)
{
    return text.find(part) != std::string::npos;
}

// A run and the outcome its report gives.
struct RunResult {
    ProgramResult result;
    // Empty when the run left no readable report.
    std::string outcome;
};

// Runs the program on one folder and pairs its exit status and output with the reported outcome.
// Most tests here call Installed() first, alter the folder by hand, and then run again to see what
// the receipt makes of the change.
class ReceiptRuns : public ServedReleaseTest {
protected:
    // An unattended run (or, for --verify, a console run) into folder with a report.
    RunResult RunWith(const std::string& folder, std::vector<std::string> extra, bool unattended = true) const
    {
        // The report gets a folder of its own for each run, so that a run which writes none can't
        // be credited with the outcome of an earlier one.
        const std::string report = MakeTempFolder("report") + "/report.json";
        ProgramRun run;
        if (unattended)
            run.arguments = {"--unattended", "--inifile", settings, "--accept-license"};
        run.arguments.insert(run.arguments.end(), {"--install-location", folder, "--report", report});
        // The extra options go last: RunWith(target, {"--repair"}) ends in --install-location, the
        // target, --report, the report path and then --repair.
        run.arguments.insert(run.arguments.end(), extra.begin(), extra.end());
        RunResult done;
        done.result = RunOrvexSetup(run);
        done.outcome = OutcomeOf(report);
        return done;
    }
    // Passing false leaves out the settings file and the license option, so verifying has to
    // manage with the folder alone.
    RunResult Verify(const std::string& folder) const { return RunWith(folder, {"--verify"}, false); }
    // The target is a name below a new temporary folder, so the program has to create it. A fatal
    // ASSERT can't be used in a function that returns a value; a failed install is recorded by
    // EXPECT and the caller carries on.
    std::string Installed(const std::string& hint)
    {
        const std::string target = MakeTempFolder(hint) + "/Orvex";
        const RunResult first = RunWith(target, {});
        EXPECT_EQ(first.result.exitStatus, 0) << first.result.out;
        return target;
    }
};

// Each case makes its own installation, changes one file, and then verifies, runs normally,
// repairs if the file is still there, and verifies again. A normal run puts back a file that is
// gone but leaves an edited one alone; only --repair overwrites an edit.
TEST_F(ReceiptRuns, ChangedFilesStayAsTheUserMadeThemUntilRepaired)
{
    struct Case {
        const char* name;
        std::string file;
        std::function<void(const std::string& path)> change;
        bool missing;
        const char* normalOutcome; // of the run after the change
    } cases[] = {
        {"sameSizeEdit", kVersionFile,
         [](const std::string& path) { WriteFile(path, std::string(ReadFile(path).size(), 'X')); }, false,
         "unchanged"},
        {"editOfAnotherSize", kPageFile, [](const std::string& path) { WriteFile(path, ReadFile(path) + "<!-- -->"); },
         false, "unchanged"},
        {"onlyTheTimeChanged", kVersionFile,
         [](const std::string& path) {
             // Writing the same bytes back leaves the contents equal, yet the case still expects
             // "Changed: " from --verify. Equal contents alone therefore don't make a file count
             // as installed.
             const std::string same = ReadFile(path);
             WriteFile(path, same);
         },
         false, "unchanged"},
        {"fileRemoved", kPageFile, [](const std::string& path) { g_unlink(path.c_str()); }, true, "installed"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string target = Installed(c.name);
        const std::string path = target + "/" + c.file;
        const std::string original = ReadFile(path);
        c.change(path);
        // Compared later only in the branch where the file still exists.
        const std::string changed = ReadFile(path);

        // --verify reads every listed file and changes nothing.
        const RunResult verify = Verify(target);
        EXPECT_EQ(verify.result.exitStatus, 1) << verify.result.out;
        EXPECT_EQ(verify.outcome, "changed");
        // The whole output is compared, so no second file may be named. The total stays at 6
        // because the changed or missing file is still a listed one.
        EXPECT_EQ(verify.result.out,
                  std::string(c.missing ? "Missing: " : "Changed: ") + path + "\nVerified 6 files of 3 components\n");

        // The installation above has already fetched packages, so the checks below use this count
        // as their starting point.
        const size_t requestsBefore = PackageRequests();
        const RunResult normal = RunWith(target, {});
        EXPECT_EQ(normal.result.exitStatus, 0) << normal.result.out;
        EXPECT_EQ(normal.outcome, c.normalOutcome);
        if (c.missing) {
            EXPECT_EQ(ReadFile(path), original);
            // One request means that only one package is fetched again, not one for each of the
            // three components.
            EXPECT_EQ(PackageRequests() - requestsBefore, 1u);
        } else {
            EXPECT_TRUE(Contains(normal.result.out, "Kept changed file " + path + " (--repair restores it)\n"))
                << normal.result.out;
            // In the onlyTheTimeChanged case the changed and the original text are equal, so this
            // line can't tell a kept file from a restored one. There the "Kept changed file" line
            // and the unchanged request count show the difference.
            EXPECT_EQ(ReadFile(path), changed);
            EXPECT_EQ(PackageRequests(), requestsBefore);

            const RunResult repair = RunWith(target, {"--repair"});
            EXPECT_EQ(repair.result.exitStatus, 0) << repair.result.out;
            EXPECT_EQ(repair.outcome, "installed");
            EXPECT_TRUE(Contains(repair.result.out, "Restored " + path + "\n")) << repair.result.out;
            // Exactly one line: files that are still as installed must not be reported as
            // restored.
            EXPECT_EQ(CountOf(repair.result.out, "Restored "), 1u);
            EXPECT_EQ(ReadFile(path), original);
        }
        // Whichever way the file came back, it must match the receipt again, with no "Changed: "
        // or "Missing: " line before the total.
        const RunResult after = Verify(target);
        EXPECT_EQ(after.result.exitStatus, 0) << after.result.out;
        EXPECT_EQ(after.outcome, "verified");
        EXPECT_EQ(after.result.out, "Verified 6 files of 3 components\n");
    }
}

TEST_F(ReceiptRuns, LinksPlantedInTheFolderAreNeverFollowed)
{
    struct Case {
        const char* name;
        std::string planted;  // below the install folder, replaced by a link to a copy outside
        bool wholeFolder;     // the link stands for a folder on the way
        // A link in place of the file is something at that path, but not the installed file, hence
        // "Changed: ". With a link in place of the folder, the file can't be reached without
        // following it, hence "Missing: ".
        const char* verified; // what --verify says of the listed file
    } cases[] = {
        {"linkInPlaceOfAFile", kVersionFile, false, "Changed: "},
        {"linkInPlaceOfAFolder", "Editor/Data/Resources", true, "Missing: "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string target = Installed(c.name);
        // The name "copy" must not exist yet, and both temporary folders must be on one file
        // system, because a rename can't cross to another.
        const std::string outside = MakeTempFolder("outside") + "/copy";
        const std::string planted = target + "/" + c.planted;
        // The copy holds what the folder held, so that following the link would find a match.
        ASSERT_EQ(g_rename(planted.c_str(), outside.c_str()), 0);
        // This has to come after the rename: symlink() fails when the name is already taken.
        ASSERT_EQ(symlink(outside.c_str(), planted.c_str()), 0);
        const std::set<std::string> outsideBefore = c.wholeFolder ? FilesBelow(outside) : std::set<std::string>{};

        const RunResult verify = Verify(target);
        EXPECT_EQ(verify.result.exitStatus, 1) << verify.result.out;
        // Looks for one line instead of comparing the whole output, since replacing a folder can
        // affect other listed files below it too.
        EXPECT_TRUE(Contains(verify.result.out, c.verified + target + "/" + kVersionFile + "\n")) << verify.result.out;

        const RunResult uninstall = RunWith(target, {"--uninstall"});
        EXPECT_EQ(uninstall.result.exitStatus, 0) << uninstall.result.out;
        EXPECT_EQ(uninstall.outcome, "removed");
        if (!c.wholeFolder) {
            EXPECT_TRUE(Contains(uninstall.result.out, "Kept changed file " + planted + "\n")) << uninstall.result.out;
        }
        // lstat() describes the link itself. stat() would follow it and describe the copy, and
        // S_ISLNK would then be false even with the link in place.
        struct stat info;
        EXPECT_EQ(lstat(planted.c_str(), &info), 0);
        EXPECT_TRUE(S_ISLNK(info.st_mode));
        if (c.wholeFolder)
            EXPECT_EQ(FilesBelow(outside), outsideBefore);
        else
            EXPECT_TRUE(PathExists(outside));
    }
}

TEST_F(ReceiptRuns, FileOfAnotherUserCountsAsChangedAndStays)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "giving a file to another user needs root";
    const std::string target = Installed("anotherUser");
    const std::string path = target + "/" + kVersionFile;
    // The bytes stay as installed and only the owner and group change, so the "Changed: " line
    // below can't come from the contents.
    ASSERT_EQ(fchownat(AT_FDCWD, path.c_str(), 65534, 65534, AT_SYMLINK_NOFOLLOW), 0);

    const RunResult verify = Verify(target);
    EXPECT_EQ(verify.result.exitStatus, 1);
    EXPECT_EQ(verify.result.out, "Changed: " + path + "\nVerified 6 files of 3 components\n");
    const RunResult uninstall = RunWith(target, {"--uninstall"});
    // Of the 6 listed files one is kept, which leaves 5 removed. The receipt and the lock file go
    // as well, as the next check shows by finding only the kept file.
    EXPECT_EQ(uninstall.result.out, "Kept changed file " + path + "\nUninstall succeeded! Removed 5 files\n");
    EXPECT_EQ(FilesBelow(target), std::set<std::string>{kVersionFile});
}

TEST_F(ReceiptRuns, UninstallRemovesWhatIsAsInstalledAndNothingElse)
{
    struct Case {
        const char* name;
        std::vector<std::string> components; // after --components; none: all
        // Counts component files, not the receipt or the lock file. Removing everything reports 6
        // although those two disappear as well; removing LinuxSupport reports 2 and leaves both,
        // because other components are still installed.
        size_t removed;
        std::set<std::string> left; // files below the install folder
    } cases[] = {
        {"oneComponent", {"--components", "LinuxSupport"}, 2,
         Union({kEditorFiles, kDocumentationFiles, {Receipt::kFileName, InstallLock::kFileName, "Editor/mine.txt"}})},
        {"all", {}, 6, {"Editor/mine.txt"}},
        {"allByName", {"--components", "all"}, 6, {"Editor/mine.txt"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string target = Installed(c.name);
        WriteFile(target + "/Editor/mine.txt", "the user's own\n");
        std::vector<std::string> extra = {"--uninstall"};
        extra.insert(extra.end(), c.components.begin(), c.components.end());

        // A dry run first: it names what would go and changes nothing.
        const std::set<std::string> before = FilesBelow(target);
        // Same arguments plus --dry-run, so the prediction covers the same components as the real
        // run after it.
        std::vector<std::string> dry = extra;
        dry.push_back("--dry-run");
        const RunResult predicted = RunWith(target, dry);
        EXPECT_EQ(predicted.result.exitStatus, 0) << predicted.result.out;
        EXPECT_EQ(predicted.outcome, "would_change");
        // Holds for all three cases, since each selection includes LinuxSupport.
        EXPECT_NE(predicted.result.out.find("Would remove Linux Build Support\n"), std::string::npos)
            << predicted.result.out;
        EXPECT_EQ(FilesBelow(target), before);

        const RunResult uninstall = RunWith(target, extra);
        EXPECT_EQ(uninstall.result.exitStatus, 0) << uninstall.result.out;
        EXPECT_EQ(uninstall.outcome, "removed");
        EXPECT_EQ(LastLine(uninstall.result.out), "Uninstall succeeded! Removed " + std::to_string(c.removed) + " files");
        EXPECT_EQ(FilesBelow(target), c.left);
        // Folders left empty go; the one holding the user's file stays.
        EXPECT_FALSE(PathExists(target + "/Editor/Data/PlaybackEngines"));

        // LinuxSupport is gone in every case, whether the receipt still lists other components or
        // was removed with them. Asking again must succeed and change nothing.
        const RunResult again = RunWith(target, {"--uninstall", "--components", "LinuxSupport"});
        EXPECT_EQ(again.result.exitStatus, 0) << again.result.out;
        EXPECT_EQ(again.outcome, "unchanged");
        EXPECT_EQ(again.result.out, "Nothing of Orvex is installed in '" + target + "'\n");
    }
}

TEST_F(ReceiptRuns, UninstallWaitsForTheInstallationThatHoldsTheFolder)
{
    const std::string target = Installed("locked");
    // Opened without O_CREAT, so this relies on the installation leaving its lock file behind.
    // O_CLOEXEC keeps the descriptor out of the started program, which has to compete for the lock
    // and not inherit it.
    const int lock = open((target + "/" + InstallLock::kFileName).c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_NE(lock, -1);
    ASSERT_EQ(flock(lock, LOCK_EX), 0);
    const std::set<std::string> before = FilesBelow(target);
    const std::string report = MakeTempFolder("report") + "/report.json";
    ProgramRun run;
    run.arguments = {"--unattended", "--uninstall", "--install-location", target, "--report", report};
    // Limits the wait to one second, so the program gives up while the test still holds the lock.
    // The lock is released by close() only after the run has ended.
    run.environment = {{"ORVEXSETUP_LOCK_WAIT_SECONDS", "1"}};
    const ProgramResult result = RunOrvexSetup(run);
    close(lock);
    EXPECT_EQ(result.exitStatus, 1);
    EXPECT_EQ(LastLine(result.out), "Another installation into '" + target + "' is running") << result.out;
    EXPECT_EQ(OutcomeOf(report), "failed");
    EXPECT_EQ(FilesBelow(target), before);
}

TEST_F(ReceiptRuns, FolderWithoutAnInstallationIsSaidSo)
{
    const std::string empty = MakeTempFolder("empty");
    const RunResult verify = Verify(empty);
    // Verifying nothing is a failure, while uninstalling nothing counts as already done and exits
    // with 0.
    EXPECT_EQ(verify.result.exitStatus, 1);
    EXPECT_EQ(verify.result.out, "Nothing of Orvex is installed in '" + empty + "'\n");
    const std::string missing = empty + "/nowhere";
    const RunResult uninstall = RunWith(missing, {"--uninstall"});
    EXPECT_EQ(uninstall.result.exitStatus, 0);
    EXPECT_EQ(uninstall.outcome, "unchanged");
    // The uninstall must not create the folder on its way, for instance to put a lock file in it.
    EXPECT_FALSE(PathExists(missing));
}

SampleEntry FileEntry(const std::string& path, const std::string& contents)
{
    SampleEntry entry;
    entry.path = path;
    entry.contents = contents;
    return entry;
}

// A release of one component made by the test, installed from a local list
// and a download folder, so that a newer package can replace it.
class ReceiptUpgrade : public ::testing::Test {
protected:
    // Also called by a test at the start of each case to get fresh folders. The target itself is
    // not created here.
    void SetUp() override
    {
        downloads = MakeTempFolder("downloads");
        target = MakeTempFolder("upgrade") + "/Orvex";
    }
    // Packs the entries, then writes a list whose checksum and size are taken from the finished
    // package, so the package must come first. The section is [Orvex] on each call, which makes a
    // second call an upgrade of the same component and not an additional one.
    ProgramResult InstallPackage(const std::string& fileName, const std::vector<SampleEntry>& entries)
    {
        const std::string package = downloads + "/" + fileName;
        EXPECT_TRUE(WriteTarXz(package, entries));
        const std::string list = downloads + "/" + fileName + ".ini";
        g_autofree char* text = g_strdup_printf(
            "[Orvex]\ntitle=Orvex Editor\ndescription=The editor\nurl=%s\nmd5=%s\nsize=%llu\ninstalledsize=4096\n"
            "install=true\nmandatory=false\nrequires_orvex=false\n",
            fileName.c_str(), Md5OfFile(package).c_str(), static_cast<unsigned long long>(SizeOfFile(package)));
        WriteFile(list, text);
        ProgramRun run;
        run.arguments = {"--unattended",  "--accept-license", "--use-component-list", list, "--download-location",
                         downloads,       "--install-location", target};
        return RunOrvexSetup(run);
    }
    std::string downloads, target;
};

TEST_F(ReceiptUpgrade, NewPackageTakesAwayWhatItNoLongerHoldsUnlessTheUserChangedIt)
{
    const std::vector<SampleEntry> first = {FileEntry("Editor/Orvex", "editor 1\n"),
                                            FileEntry("Editor/Old/dropped.txt", "dropped\n"),
                                            FileEntry("Editor/Old/Deeper/gone.txt", "gone\n"),
                                            FileEntry("Editor/kept.txt", "kept\n")};
    // Compared with the first package, Editor/Orvex has new contents, kept.txt is the same, and
    // both files below Editor/Old are dropped.
    const std::vector<SampleEntry> second = {FileEntry("Editor/Orvex", "editor 2\n"),
                                             FileEntry("Editor/kept.txt", "kept\n")};
    struct Case {
        const char* name;
        std::function<void(const std::string& target)> change;
        // Without the receipt and the lock file, which the loop adds before comparing.
        std::set<std::string> left;
        const char* keptLine; // null: none
    } cases[] = {
        {"droppedFilesGo", [](const std::string&) {}, {"Editor/Orvex", "Editor/kept.txt"}, nullptr},
        {"editedDroppedFileStays",
         [](const std::string& t) { WriteFile(t + "/Editor/Old/dropped.txt", "mine\n"); },
         {"Editor/Orvex", "Editor/kept.txt", "Editor/Old/dropped.txt"}, "Editor/Old/dropped.txt"},
        {"usersOwnFileBesideStays", [](const std::string& t) { WriteFile(t + "/Editor/Old/notes.txt", "mine\n"); },
         {"Editor/Orvex", "Editor/kept.txt", "Editor/Old/notes.txt"}, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The framework has run SetUp() once for the whole test. Without this call the second case
        // would install into the folder the first one had upgraded.
        SetUp();
        ProgramResult installed = InstallPackage("Orvex-1.tar.xz", first);
        ASSERT_EQ(installed.exitStatus, 0) << installed.out;
        c.change(target);
        ProgramResult upgraded = InstallPackage("Orvex-2.tar.xz", second);
        ASSERT_EQ(upgraded.exitStatus, 0) << upgraded.out;
        std::set<std::string> left = c.left;
        left.insert({Receipt::kFileName, InstallLock::kFileName});
        EXPECT_EQ(FilesBelow(target), left);
        EXPECT_EQ(ReadFile(target + "/Editor/Orvex"), "editor 2\n");
        // gone.txt is never edited, so its folder ends up empty and goes in each case, even where
        // a file keeps Editor/Old itself alive.
        EXPECT_FALSE(PathExists(target + "/Editor/Old/Deeper"));
        if (c.keptLine) {
            EXPECT_TRUE(Contains(upgraded.out, std::string("Kept changed file ") + target + "/" + c.keptLine + "\n"))
                << upgraded.out;
        } else {
            EXPECT_FALSE(Contains(upgraded.out, "Kept changed file")) << upgraded.out;
        }
        // The kept file is the user's now: the receipt no longer lists it.
        EXPECT_FALSE(Contains(ReadFile(target + "/" + Receipt::kFileName), "Old/"));
    }
}

// The receipt holds each file as this run wrote it, without looking at the
// files again: whatever kind of entry made it, --verify finds it as recorded.
TEST_F(ReceiptUpgrade, EveryKindOfEntryIsRecordedAsItWasWritten)
{
    SampleEntry link;
    link.path = "Editor/current";
    // Relative to the link's own folder, so it points to Editor/Orvex.
    link.symlinkTarget = "Orvex";
    // Five entries make four files, because notes.txt occurs twice and the later entry replaces
    // the earlier. The link and the empty file count like the others, which gives the "Verified 4
    // files" below.
    const std::vector<SampleEntry> entries = {FileEntry("Editor/Orvex", "editor\n"), link,
                                              FileEntry("Editor/notes.txt", "first\n"),
                                              FileEntry("Editor/notes.txt", "second, longer\n"),
                                              FileEntry("Editor/empty.txt", "")};
    ProgramResult installed = InstallPackage("Orvex-1.tar.xz", entries);
    ASSERT_EQ(installed.exitStatus, 0) << installed.out;
    ASSERT_EQ(ReadFile(target + "/Editor/notes.txt"), "second, longer\n");

    ProgramRun verify;
    verify.arguments = {"--verify", "--install-location", target};
    ProgramResult verified = RunOrvexSetup(verify);
    EXPECT_EQ(verified.exitStatus, 0) << verified.out;
    EXPECT_EQ(verified.out, "Verified 4 files of 1 components\n");

    // Puts back the text of the earlier notes.txt entry. It was in the package too, but it must
    // count as changed, because the receipt has to hold what was written last.
    WriteFile(target + "/Editor/notes.txt", "first\n");
    verified = RunOrvexSetup(verify);
    EXPECT_EQ(verified.exitStatus, 1);
    EXPECT_EQ(verified.out, "Changed: " + target + "/Editor/notes.txt\nVerified 4 files of 1 components\n");
}

} // namespace
