/*
 * Checks how the install and download folders are proposed, made, judged and cleaned up, and how
 * space figures are worded and compared. Tests that touch the settings behind
 * GetInstallationSettings do so in a child forked by RunInChild, so their changes end with that
 * child. The child prints key=value lines through ReportSettings, the parent picks them out with
 * Reported, and then looks at the folders left on disk. The last group runs the real program
 * through UnattendedLocations on a local component list and compares its messages and folders.
 */
#include <gtest/gtest.h>

#include <glib/gstdio.h>

#include <algorithm>
#include <functional>
#include <map>
#include <poll.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <pwd.h>
#include <sys/wait.h>
#include <unistd.h>

#include "OrvexConfig.h"
#include "app/Lifecycle.h"
#include "common/MainLoop.h"
#include "common/Options.h"
#include "common/RunOutput.h"
#include "install/FolderWalk.h"
#include "install/Locations.h"
#include "support/EventPump.h"
#include "support/Folders.h"
#include "support/LocationFixtures.h"
#include "support/StdoutCapture.h"
#include "support/TestSupport.h"

using namespace testing_support;
using testing_support::HomeFolder;
using testing_support::MakeTempFolder;
using testing_support::PathExists;
using testing_support::PrivateRoot;
using testing_support::ProgramResult;
using testing_support::ProgramRun;
using testing_support::ReadFile;
using testing_support::SplitLines;
using testing_support::TrashFilesFolder;
using testing_support::WriteFile;

namespace {

// What a forked child printed and how it ended; exitStatus is -1 when it was
// killed (a hang is cut short by an alarm).
struct ChildResult {
    int exitStatus = -1;
    std::string out;
    std::string err;
};

// Runs body in a forked child in console mode, with its standard output and
// error captured, so that the checks that end the process can be watched. The
// child's status is body's return value unless body ends the process itself.
ChildResult RunInChild(const std::function<int()>& body)
{
    ChildResult result;
    int out[2], err[2];
    // Without pipes no child is started and the status stays -1, so a test that expects 0 or more
    // fails.
    if (pipe(out) != 0 || pipe(err) != 0)
        return result;
    // Text still buffered here would be copied into the child by fork and then be flushed into the
    // pipe, where it would count as the child's output.
    fflush(stdout);
    fflush(stderr);
    pid_t child = fork();
    if (child == 0) {
        dup2(out[1], STDOUT_FILENO);
        dup2(err[1], STDERR_FILENO);
        close(out[0]);
        close(err[0]);
        // The child shares the private root with the test; its exit must not remove it.
        setenv("ORVEX_KEEP_TEST_FILES", "1", 1);
        alarm(30);
        UseConsoleMode();
        int status = body();
        // _exit does not flush stdio, so what body printed would be lost without this. _exit is
        // used to keep the child from running the exit handlers it inherited.
        fflush(stdout);
        fflush(stderr);
        _exit(status);
    }
    // While the parent holds a writing end, read never reports the end of that pipe, and the loop
    // below would wait for ever after the child has gone.
    close(out[1]);
    close(err[1]);
    // Both pipes are drained together. Reading one to its end first could leave the child blocked
    // on the other once that pipe is full.
    struct pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
    int open = 2;
    while (open > 0 && poll(fds, 2, -1) > 0) {
        for (int i = 0; i < 2; ++i) {
            if (!fds[i].revents)
                continue;
            char buffer[4096];
            ssize_t got = read(fds[i].fd, buffer, sizeof buffer);
            if (got > 0) {
                (i == 0 ? result.out : result.err).append(buffer, static_cast<size_t>(got));
            } else {
                // poll ignores an entry with a negative descriptor. A read error counts as the end
                // too, so the loop stops once both pipes are done. The real descriptor is still in
                // out or err and is closed below.
                fds[i].fd = -1;
                --open;
            }
        }
    }
    close(out[0]);
    close(err[0]);
    int status = 0;
    // Waiting comes after the pipes are empty; a child with more output than a pipe holds could
    // not end before someone reads it.
    waitpid(child, &status, 0);
    if (WIFEXITED(status))
        result.exitStatus = WEXITSTATUS(status);
    return result;
}

// The last line a child printed that starts with key, without the key.
std::string Reported(const ChildResult& result, const std::string& key)
{
    std::string value;
    // A later line replaces an earlier one, and no match leaves the result empty. The rest of the
    // line is kept whole: "created=" on "created=1 temporary=1" gives "1 temporary=1".
    for (const std::string& line : SplitLines(result.out)) {
        if (line.rfind(key, 0) == 0)
            value = line.substr(key.size());
    }
    return value;
}

// Prints the settings in the key=value form that Reported reads. An unset location prints as an
// empty path. It returns 0 so that a child's body can end with it.
int ReportSettings()
{
    InstallationSettings* settings = GetInstallationSettings();
    printf("install=%s\n", PathOf(settings->installLocation).c_str());
    printf("download=%s\n", PathOf(settings->downloadLocation).c_str());
    printf("created=%d temporary=%d\n", settings->createdInstallLocation, settings->useTemporaryDownloadLocation);
    return 0;
}

// The folder at path as the run holds it once reached; -1 when it is no folder.
int HeldFolder(const std::string& path)
{
    // Nothing is made here, so a missing path gives -1 as a file does. The descriptor is left to
    // the process, which in these tests is a child about to end.
    return FolderWalk::Reach(path.c_str(), false).fd;
}

// Differs from the 0 and 1 that the bodies return, so a folder that could not be prepared leads to
// a skip and not to a wrong verdict.
const int kFixtureUnavailable = 77;

// Makes folder read-only for the child, then runs body. The superuser writes
// to read-only modes, so there the folder is covered by a read-only mount in a
// mount namespace of the child's own, which ends with it. Returns
// kFixtureUnavailable when GIO still reports the folder as writable.
int WithReadOnlyFolder(const std::string& folder, const std::function<int()>& body)
{
    if (geteuid() == 0) {
        // The order matters: first a mount namespace of its own, then every mount in it made
        // private, and only then the read-only tmpfs. With shared mounts the tmpfs would otherwise
        // spread to the parent's namespace and cover the folder there.
        if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            mount("tmpfs", folder.c_str(), "tmpfs", MS_RDONLY | MS_NOSUID | MS_NODEV, "size=64k,mode=0755") != 0)
            return kFixtureUnavailable;
    } else if (chmod(folder.c_str(), 0555) != 0) {
        return kFixtureUnavailable;
    }
    GFile* file = NewFile(folder);
    GFileInfo* info = g_file_query_info(file, G_FILE_ATTRIBUTE_ACCESS_CAN_WRITE, G_FILE_QUERY_INFO_NONE, nullptr,
                                        nullptr);
    g_object_unref(file);
    // A failed query counts as writable, so body runs only on a folder that GIO has reported as
    // read-only.
    bool writable = !info || g_file_info_get_attribute_boolean(info, G_FILE_ATTRIBUTE_ACCESS_CAN_WRITE);
    if (info)
        g_object_unref(info);
    return writable ? kFixtureUnavailable : body();
}


TEST_F(Locations, DefaultFolderIsProposedInTheSystemFolderOnlyWhenItIsAWritableFolder)
{
    const std::string scratch = MakeTempFolder("parents");
    const std::string writable = scratch + "/writable";
    const std::string file = scratch + "/file";
    const std::string link = scratch + "/link";
    g_mkdir(writable.c_str(), 0700);
    WriteFile(file, "not a folder");
    // The link and the writable folder are the same place on disk, reached by two names; the
    // proposal must keep the name it was given and not resolve it.
    ASSERT_EQ(symlink(writable.c_str(), link.c_str()), 0);

    struct Case {
        const char* name;
        std::string systemFolder;
        std::string expectedParent;
    } cases[] = {
        {"writable folder", writable, writable},
        {"symbolic link to a writable folder", link, link},
        {"missing", scratch + "/missing", HomeFolder()},
        {"regular file", file, HomeFolder()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ChildResult result = RunInChild([&] {
            g_setenv("ORVEXSETUP_SYSTEM_FOLDER", c.systemFolder.c_str(), TRUE);
            ProposeDefaultInstallLocation();
            return ReportSettings();
        });
        const std::string expected = c.expectedParent + "/" + DefaultFolderName();
        EXPECT_EQ(result.exitStatus, 0) << result.out;
        EXPECT_EQ(Reported(result, "install="), expected);
        EXPECT_EQ(Reported(result, "created="), "1 temporary=1");
        EXPECT_TRUE(IsFolder(expected));
        // Two pairs of cases end in the same folder on disk. A folder left over would be found by
        // the next one, which would then report created=0.
        RemoveInsidePrivateRoot(expected);
    }
}

TEST_F(Locations, ReadOnlySystemFolderSendsTheDefaultFolderHomeAndFailsTheInstallCheck)
{
    const std::string readOnly = MakeTempFolder("read-only");
    ChildResult proposal = RunInChild([&] {
        return WithReadOnlyFolder(readOnly, [&] {
            g_setenv("ORVEXSETUP_SYSTEM_FOLDER", readOnly.c_str(), TRUE);
            ProposeDefaultInstallLocation();
            return ReportSettings();
        });
    });
    if (proposal.exitStatus == kFixtureUnavailable)
        GTEST_SKIP() << "no read-only folder can be made here: as the superuser that needs a private mount "
                        "namespace, and GIO must report the folder as not writable";
    EXPECT_EQ(proposal.exitStatus, 0) << proposal.out;
    EXPECT_EQ(Reported(proposal, "install="), HomeFolder() + "/" + DefaultFolderName());

    ChildResult check = RunInChild([&] {
        return WithReadOnlyFolder(readOnly, [&] {
            GetInstallationSettings()->installLocation = NewFile(readOnly);
            // A fresh child has to cover the folder again, because the first child's mount went
            // with it. The folder is opened inside the body, after the mount: a descriptor taken
            // before would still refer to the writable folder beneath.
            GetInstallationSettings()->installFolder = HeldFolder(readOnly);
            return ValidateInstallationSettings() ? 0 : 1;
        });
    });
    EXPECT_EQ(check.exitStatus, 1);
    EXPECT_EQ(check.out, "Unable to write to install location '" + readOnly + "', aborting\n");
    // The mount vanishes with the child, but the mode an ordinary user set with chmod stays on the
    // folder and is put back here.
    chmod(readOnly.c_str(), 0700);
}

TEST_F(Locations, CleanupTrashesOnlyAFolderTheInstallerMadeAndOnlyWhenNotCompleted)
{
    const std::string folder = StandIn() + "/" + DefaultFolderName();
    struct Case {
        const char* name;
        bool existedBefore;
        bool completed;
        bool trashed;
    } cases[] = {
        {"made by the installer, cancelled", false, false, true},
        {"made by the installer, completed", false, true, false},
        {"there before, cancelled", true, false, false},
        {"there before, completed", true, true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.existedBefore) {
            g_mkdir(folder.c_str(), 0700);
            WriteFile(folder + "/keep.txt", "the user's own file");
        }
        ChildResult result = RunInChild([&] {
            ProposeDefaultInstallLocation();
            ReportSettings();
            DoInstallationCleanup(c.completed);
            return 0;
        });
        EXPECT_EQ(result.exitStatus, 0) << result.out;
        EXPECT_EQ(Reported(result, "created="), std::string(c.existedBefore ? "0" : "1") + " temporary=1");
        EXPECT_EQ(IsFolder(folder), !c.trashed);
        // The folder is moved to the trash and not deleted, so both places are checked. Only the
        // first case, made here and cancelled, may arrive there.
        EXPECT_EQ(IsFolder(Trashed(DefaultFolderName())), c.trashed);
        if (c.existedBefore) {
            EXPECT_EQ(ReadFile(folder + "/keep.txt"), "the user's own file");
        }
        // Every case needs a clean start: a folder left behind would change created, and an old
        // trash would look like a folder trashed by the next case.
        RemoveInsidePrivateRoot(folder);
        RemoveInsidePrivateRoot(HomeFolder() + "/.local/share/Trash");
    }
}

TEST_F(Locations, ProposalMovingToAnExistingFolderDoesNotMarkItAsMade)
{
    const std::string made = StandIn() + "/" + DefaultFolderName();
    const std::string existing = HomeFolder() + "/" + DefaultFolderName();
    g_mkdir(existing.c_str(), 0700);
    WriteFile(existing + "/keep.txt", "the user's own file");
    ChildResult result = RunInChild([&] {
        ProposeDefaultInstallLocation();
        // The first proposal makes a folder and sets created to 1. With the system folder now
        // missing, the second one goes to the home folder, which already holds the user's folder,
        // so the flag has to return to 0.
        g_setenv("ORVEXSETUP_SYSTEM_FOLDER", (StandIn() + "/missing").c_str(), TRUE);
        ProposeDefaultInstallLocation();
        ReportSettings();
        DoInstallationCleanup(false);
        return 0;
    });
    EXPECT_EQ(result.exitStatus, 0) << result.out;
    EXPECT_EQ(Reported(result, "install="), existing);
    EXPECT_EQ(Reported(result, "created="), "0 temporary=1");
    EXPECT_EQ(ReadFile(existing + "/keep.txt"), "the user's own file");
    EXPECT_FALSE(PathExists(made));
    // The folder from the first proposal must end in the trash, although the settings no longer
    // name it. keep.txt, checked above, shows that the trashed one is not the user's.
    EXPECT_TRUE(IsFolder(Trashed(DefaultFolderName())));
}

TEST(LocationRules, SpaceFiguresAndEnoughSpace)
{
    struct Case {
        const char* name;
        double required;
        double available;
        bool console; // equal amounts pass
        bool wizard;  // strictly more is needed
        const char* requiredText;
        const char* availableText;
    } cases[] = {
        {"plenty", 1.5, 20.25, true, true, "Total space required: 1.50 GB", "Space available: 20.25 GB"},
        {"equal", 2.0, 2.0, true, false, "Total space required: 2.00 GB", "Space available: 2.00 GB"},
        {"short", 3.0, 2.999, false, false, "Total space required: 3.00 GB", "Space available: 3.00 GB"},
        {"nothingNeeded", 0.0, 0.0, true, false, "Total space required: 0.00 GB", "Space available: 0.00 GB"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        InstallationSettings settings;
        settings.requiredSpace = c.required;
        settings.availableSpace = c.available;
        // The comparison uses the unrounded figures: 3.0 against 2.999 is too little, although
        // both print as 3.00 GB. With equal amounts, 0 against 0 included, the console passes and
        // the wizard does not.
        EXPECT_EQ(HasEnoughSpace(&settings, false), c.console);
        EXPECT_EQ(HasEnoughSpace(&settings, true), c.wizard);
        g_autofree char* required = FormatSpaceFigure(SpaceFigure::Required, c.required);
        g_autofree char* available = FormatSpaceFigure(SpaceFigure::Available, c.available);
        EXPECT_STREQ(required, c.requiredText);
        EXPECT_STREQ(available, c.availableText);
    }
}

TEST_F(Locations, ConsolePrintsRequiredAndAvailableSpace)
{
    const std::string folder = MakeTempFolder("space");
    ChildResult result = RunInChild([&] {
        GetInstallationSettings()->requiredSpace = 1.5;
        ShowRequiredSpace();
        if (!SetInstallationLocations(folder.c_str(), nullptr))
            return 2;
        UpdateAvailableSpace();
        printf("available=%.6f\n", GetInstallationSettings()->availableSpace);
        return 0;
    });
    ASSERT_EQ(result.exitStatus, 0) << result.out;
    std::vector<std::string> lines = SplitLines(result.out);
    ASSERT_EQ(lines.size(), 3u) << result.out;
    EXPECT_EQ(lines[0], "Required installation size: Total space required: 1.50 GB");
    char expected[64];
    // The child passes the figure with six decimals, and the parent rounds it to two as the
    // message does; the test needs no fixed amount of free space.
    snprintf(expected, sizeof expected, "Available space: Space available: %0.2f GB",
             std::stod(Reported(result, "available=")));
    EXPECT_EQ(lines[1], expected);

    struct statvfs volume;
    ASSERT_EQ(statvfs(folder.c_str(), &volume), 0);
    // f_bavail counts the blocks open to ordinary users, in units of f_frsize; dividing by
    // 1073741824, which is 1024 cubed, gives the GB of the messages.
    const double freeNow = static_cast<double>(volume.f_bavail) * volume.f_frsize / 1073741824.0;
    // Other programs may write to the volume between the two measurements, hence the margin of
    // half a GB.
    EXPECT_NEAR(std::stod(Reported(result, "available=")), freeNow, 0.5);
}

TEST_F(Locations, FailedSpaceQueryIsReportedAndKeepsTheOldValue)
{
    const std::string missing = MakeTempFolder("space") + "/missing";
    ChildResult result = RunInChild([&] {
        GetInstallationSettings()->installLocation = NewFile(missing);
        // 7.25 is put in beforehand, so finding it afterwards shows that the failed query did not
        // overwrite the figure with 0.
        GetInstallationSettings()->availableSpace = 7.25;
        UpdateAvailableSpace();
        printf("available=%0.2f\n", GetInstallationSettings()->availableSpace);
        return 0;
    });
    EXPECT_EQ(result.out, "Unable to query available space for '" + missing + "'.\navailable=7.25\n");
}

// GLib finds the home folder once per process (from HOME, else the user
// database), so the cases compare with what it found; "~name" is that user's.
TEST_F(Locations, UserPathsExpandTildeToAHomeFolder)
{
    UseConsoleMode();
    const std::string working = testing_support::CurrentDirectory();
    const std::string home = g_get_home_dir();
    const struct passwd* root = getpwuid(0);
    ASSERT_NE(root, nullptr);
    // getpwuid may reuse its record at the next lookup, so the name and the home folder are copied
    // into strings before FileForUserPath runs.
    const std::string rootHome = root->pw_dir;
    const char* const noSuchUser = "orvex-no-such-user";
    struct Case {
        const char* name;
        bool unsetHome;
        std::string path;
        std::string expected; // empty: refused
        std::string out;
    } cases[] = {
        {"tilde slash", false, "~/x", home + "/x", ""},
        {"tilde alone", false, "~", home, ""},
        {"home unset", true, "~/apps/x", home + "/apps/x", ""},
        {"named user", false, "~" + std::string(root->pw_name) + "/Orvex", rootHome + "/Orvex", ""},
        {"named user alone", false, "~" + std::string(root->pw_name), rootHome, ""},
        {"no such user", false, "~" + std::string(noSuchUser) + "/Orvex", "",
         "No such user '" + std::string(noSuchUser) + "' in '~" + noSuchUser + "/Orvex', aborting\n"},
        {"tilde not first", false, "/a/~/x", "/a/~/x", ""},
        {"absolute path", false, "/srv/orvex", "/srv/orvex", ""},
        {"relative path", false, "apps/x", working + "/apps/x", ""},
    };
    const std::string savedHome = g_getenv("HOME") ? g_getenv("HOME") : "";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // g_get_home_dir has already run above, so GLib has its answer stored and "~" still
        // expands with HOME gone.
        if (c.unsetHome)
            g_unsetenv("HOME");
        StdoutCapture capture;
        GFile* file = FileForUserPath(c.path.c_str());
        EXPECT_EQ(capture.Finish(), c.out);
        g_setenv("HOME", savedHome.c_str(), TRUE);
        // A refused path gives a null file, for which PathOf returns an empty string; that is what
        // an empty expected stands for.
        EXPECT_EQ(PathOf(file), c.expected);
        if (file)
            g_object_unref(file);
    }
}

TEST_F(Locations, UnattendedLocationsAreMadeWithEveryMissingParent)
{
    const std::string user = MakeTempFolder("user");
    ChildResult result = RunInChild([&] {
        const std::string install = user + "/apps/x";
        const std::string download = user + "/cache/packages";
        if (!SetInstallationLocations(install.c_str(), download.c_str()))
            return 2;
        return ReportSettings();
    });
    EXPECT_EQ(result.exitStatus, 0) << result.out;
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(Reported(result, "install="), user + "/apps/x");
    EXPECT_EQ(Reported(result, "download="), user + "/cache/packages");
    // Both folders were just made, yet created is 0: the flag belongs to the proposed default
    // folder, not to folders named by the user. Naming a download folder also turns the temporary
    // choice off.
    EXPECT_EQ(Reported(result, "created="), "0 temporary=0");
    EXPECT_TRUE(IsFolder(user + "/apps/x"));
    EXPECT_TRUE(IsFolder(user + "/cache/packages"));

    // Every folder exists now: the second run meets EEXIST at each level and says nothing.
    ChildResult again = RunInChild([&] {
        const std::string install = user + "/apps/x";
        if (!SetInstallationLocations(install.c_str(), nullptr))
            return 2;
        return ReportSettings();
    });
    EXPECT_EQ(again.exitStatus, 0);
    EXPECT_EQ(again.err, "");
    EXPECT_EQ(Reported(again, "download="), "");
    EXPECT_EQ(Reported(again, "created="), "0 temporary=1");
}

TEST_F(Locations, FolderThatCannotBeMadeIsReportedThenRejected)
{
    const std::string scratch = MakeTempFolder("unmakeable");
    WriteFile(scratch + "/file", "in the way");
    const std::string install = scratch + "/file/apps/x";
    ChildResult result = RunInChild([&] {
        // SetInstallationLocations does not refuse a folder it cannot make: it prints the error
        // and goes on, and ValidateInstallationSettings then rejects it. Status 1 instead of 2
        // tells the two apart.
        if (!SetInstallationLocations(install.c_str(), nullptr))
            return 2;
        return ValidateInstallationSettings() ? 0 : 1;
    });
    EXPECT_EQ(result.exitStatus, 1);
    // The walk needs apps below a regular file, so the message names that first element and not
    // the whole path.
    EXPECT_EQ(result.err, scratch + "/file/apps: Not a directory\n");
    std::vector<std::string> lines = SplitLines(result.out);
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back(), "Unable to write to install location '" + install + "', aborting");
    EXPECT_EQ(ReadFile(scratch + "/file"), "in the way");
}

TEST_F(Locations, FolderNamedOnTheCommandLineIsNeverTrashed)
{
    const std::string own = MakeTempFolder("own");
    WriteFile(own + "/keep.txt", "the user's own file");
    ChildResult result = RunInChild([&] {
        // The proposal makes the default folder and the named one then takes its place, which
        // clears created. The cleanup therefore trashes neither, and the proposed folder stays
        // where it was made.
        ProposeDefaultInstallLocation();
        SetInstallationLocations(own.c_str(), nullptr);
        ReportSettings();
        DoInstallationCleanup(false);
        return 0;
    });
    EXPECT_EQ(result.exitStatus, 0) << result.out;
    EXPECT_EQ(Reported(result, "created="), "0 temporary=1");
    EXPECT_EQ(ReadFile(own + "/keep.txt"), "the user's own file");
    EXPECT_TRUE(IsFolder(StandIn() + "/" + DefaultFolderName()));
    EXPECT_FALSE(PathExists(TrashFilesFolder()));
}

TEST_F(Locations, UnattendedChecksStopAtTheFirstFailureWithItsMessage)
{
    const std::string scratch = MakeTempFolder("checks");
    const std::string folder = scratch + "/folder";
    const std::string file = scratch + "/file";
    const std::string missing = scratch + "/missing";
    g_mkdir(folder.c_str(), 0700);
    WriteFile(file, "");
    const std::string badDownload = "Unable to write to download location '%s', aborting\n";
    const std::string badInstall = "Unable to write to install location '%s', aborting\n";
    auto with = [](std::string format, const std::string& path) {
        return format.replace(format.find("%s"), 2, path);
    };
    struct Case {
        const char* name;
        std::string install; // empty: none
        std::string download; // empty: the temporary choice
        double required;
        double available;
        int exitStatus;
        std::string out;
    } cases[] = {
        {"all usable", folder, folder, 1.0, 2.0, 0, ""},
        {"temporary download", folder, "", 1.0, 2.0, 0, ""},
        {"equal space is accepted", folder, folder, 1.5, 1.5, 0, ""},
        {"download is a file", folder, file, 0, 1, 1, with(badDownload, file)},
        {"download is missing", folder, missing, 0, 1, 1, with(badDownload, missing)},
        {"install is a file", file, "", 0, 1, 1, with(badInstall, file)},
        {"install is missing", missing, folder, 0, 1, 1, with(badInstall, missing)},
        {"no install folder", "", "", 0, 1, 1, with(badInstall, "")},
        {"download is judged first", file, file, 9, 1, 1, with(badDownload, file)},
        {"install before space", missing, "", 9, 1, 1, with(badInstall, missing)},
        {"too little space", folder, "", 1.5, 1.25, 1,
         "Required space 1.50GB is greater than available space 1.25GB on volume, aborting\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ChildResult result = RunInChild([&] {
            InstallationSettings* settings = GetInstallationSettings();
            if (!c.install.empty()) {
                settings->installLocation = NewFile(c.install);
                // For a file or a missing path this is -1, which the checks must report under the
                // path kept in installLocation.
                settings->installFolder = HeldFolder(c.install);
            }
            if (!c.download.empty()) {
                settings->downloadLocation = NewFile(c.download);
                settings->downloadFolder = HeldFolder(c.download);
                settings->useTemporaryDownloadLocation = false;
            }
            settings->requiredSpace = c.required;
            settings->availableSpace = c.available;
            // The order is download, install, space: with a file for both folders and 9 GB wanted
            // of 1, only the download message appears.
            return ValidateInstallationSettings() ? 0 : 1;
        });
        EXPECT_EQ(result.exitStatus, c.exitStatus);
        EXPECT_EQ(result.out, c.out);
    }
}

// The unattended sequence of the real executable, on a local component list.
class UnattendedLocations : public Locations {
protected:
    void SetUp() override
    {
        Locations::SetUp();
        m_scratch = MakeTempFolder("unattended");
        m_list = m_scratch + "/components.ini";
        // The installed size of 536870912 bytes is half of 1073741824, which gives the "0.50 GB"
        // the tests look for.
        WriteFile(m_list, "[Orvex]\ntitle=Orvex Editor\nurl=Orvex.tar.xz\nmd5=0123456789abcdef0123456789abcdef\n"
                          "install=true\nmandatory=true\nsize=1024\ninstalledsize=536870912\n");
        m_downloads = m_scratch + "/downloads";
        g_mkdir(m_downloads.c_str(), 0700);
    }

    ProgramResult Run(const std::string& install, const std::string& download,
                      std::map<std::string, std::string> environment = {})
    {
        ProgramRun run;
        run.arguments = {"-u", "-l", install, "-d", download, "--use-component-list", m_list};
        run.input = "y\n";
        run.environment = std::move(environment);
        return testing_support::RunOrvexSetup(run);
    }

    std::string m_scratch, m_list, m_downloads;
};

TEST_F(UnattendedLocations, TildeLocationsAreMadeUnderHome)
{
    const std::string user = MakeTempFolder("user");
    // The tilde goes to the program as typed, and HOME points to a fresh folder, so ~/apps/x has
    // to appear as apps/x below user.
    ProgramResult result = Run("~/apps/x", "~/cache", {{"HOME", user}});
    std::vector<std::string> lines = SplitLines(result.out);
    EXPECT_NE(std::find(lines.begin(), lines.end(), "Required installation size: Total space required: 0.50 GB"),
              lines.end())
        << result.out;
    EXPECT_TRUE(IsFolder(user + "/apps/x"));
    EXPECT_TRUE(IsFolder(user + "/cache"));
    EXPECT_EQ(result.err.find("apps"), std::string::npos) << result.err;
}

// Folders the options name are the only ones made or checked: no default
// folder appears, in the system folder or at home, and a home folder that is
// missing or not writable does not matter.
TEST_F(UnattendedLocations, OnlyTheNamedFoldersAreMadeAndChecked)
{
    struct Case {
        const char* name;
        std::map<std::string, std::string> environment;
    } cases[] = {
        {"usual home", {}},
        {"home missing", {{"HOME", "/nonexistent/orvex-home"}}},
        {"home unset", {{"HOME", ""}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The case's name is part of the path, so each run meets a missing parent and a missing
        // folder, whatever the cases before it made.
        const std::string install = m_scratch + "/" + c.name + "/install";
        ProgramResult result = Run(install, m_downloads, c.environment);
        std::vector<std::string> lines = SplitLines(result.out);
        EXPECT_NE(std::find(lines.begin(), lines.end(), "Required installation size: Total space required: 0.50 GB"),
                  lines.end())
            << result.out;
        EXPECT_EQ(result.out.find("Unable to write to install location"), std::string::npos) << result.out;
        EXPECT_TRUE(IsFolder(install));
        EXPECT_FALSE(PathExists(StandIn() + "/" + DefaultFolderName()));
        EXPECT_FALSE(PathExists(HomeFolder() + "/" + DefaultFolderName()));
        EXPECT_FALSE(PathExists("/nonexistent/orvex-home"));
    }
}

TEST_F(UnattendedLocations, UnusableFoldersEndTheRunWithTheirMessage)
{
    const std::string file = m_scratch + "/file";
    WriteFile(file, "");
    const std::string loop = m_scratch + "/loop";
    // The link names itself, so any walk through it ends with ELOOP.
    ASSERT_EQ(symlink("loop", loop.c_str()), 0);
    struct Case {
        const char* name;
        std::string install;
        std::string download;
        std::string lastLine;
        std::string err;
    } cases[] = {
        {"install is a file", file, m_downloads, "Unable to write to install location '" + file + "', aborting", ""},
        {"download is a file", m_scratch + "/install", file,
         "Unable to write to download location '" + file + "', aborting", ""},
        {"install under a file", file + "/x", m_downloads,
         "Unable to write to install location '" + file + "/x', aborting", file + "/x: Not a directory\n"},
        {"install through links in a loop", loop + "/x", m_downloads,
         "Unable to write to install location '" + loop + "/x', aborting",
         loop + ": Too many levels of symbolic links\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ProgramResult result = Run(c.install, c.download);
        EXPECT_EQ(result.exitStatus, 1);
        std::vector<std::string> lines = SplitLines(result.out);
        ASSERT_FALSE(lines.empty());
        EXPECT_EQ(lines.back(), c.lastLine) << result.out;
        // stderr names the element where the walk stopped and stdout the location as given: for
        // loop/x these are loop and loop/x. A plain file as the location gives no stderr line,
        // only the verdict.
        EXPECT_EQ(result.err, c.err);
        EXPECT_EQ(ReadFile(file), "");
    }
}

} // namespace
