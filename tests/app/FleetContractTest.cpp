// The console contract that configuration management builds on, with the real
// executable against the sample release on loopback: statuses that mean what
// they say, a second run that changes nothing, the JSON report, one run per
// install folder, download-only runs and shared package folders, and runs
// ended by a signal.
#include <gtest/gtest.h>

#include <glib.h>
#include <glib/gstdio.h>
#include <json-glib/json-glib.h>

#include <csignal>
#include <functional>
#include <fcntl.h>
#include <map>
#include <poll.h>
#include <set>
#include <string>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "SampleRelease.h"
#include "TestServer.h"
#include "install/InstallLock.h"
#include "install/Receipt.h"
#include "support/BackgroundProgram.h"
#include "support/Folders.h"
#include "support/ServedRelease.h"
#include "support/TestSupport.h"

using namespace testing_support;

namespace {

// Both files stay in the install folder after a successful run, so an exact comparison of its
// contents has to allow for them beside the files of the components.
const std::set<std::string> kRunFiles = {Receipt::kFileName, InstallLock::kFileName};

// What the default set leaves in the install folder (the component sets are
// another file's constants, so this is made when asked for).
std::set<std::string> DefaultSetFiles()
{
    // Samples is absent because a run without --components does not select it.
    return Union({kEditorFiles, kLinuxSupportFiles, kDocumentationFiles, kRunFiles});
}

// A report as a test reads it back.
struct Report {
    // Set after the last member has been read, so it tells a report that was found from one whose
    // fields are merely empty. The numbers start at -1 for the same reason: an unread report must
    // not look like exit status 0.
    bool parsed = false;
    long long format = -1;
    std::string outcome;
    std::string cause; // empty when null
    long long exitStatus = -1;
    std::string installLocation;
    std::map<std::string, std::string> actions; // by component name
    std::map<std::string, long long> bytes;
    std::map<std::string, std::string> errors;  // failed components only
    std::map<std::string, std::string> causes;  // likewise
};

// Turns both an absent member and a JSON null into an empty string. Presence is asked first
// because the json-glib getters complain about a name the object does not have.
std::string StringMember(JsonObject* object, const char* name)
{
    const char* text = json_object_has_member(object, name) && !json_object_get_null_member(object, name)
                           ? json_object_get_string_member(object, name)
                           : nullptr;
    return text ? text : "";
}

// A file that cannot be loaded gives back the defaults, with parsed still false. Most tests then
// fail on the outcome; the table of run endings checks parsed first.
Report ReadReport(const std::string& path)
{
    Report report;
    // Frees the tree on both ways out. Everything kept from it is copied into the report before
    // that happens.
    g_autoptr(JsonParser) parser = json_parser_new();
    if (!json_parser_load_from_file(parser, path.c_str(), nullptr))
        return report;
    JsonObject* root = json_node_get_object(json_parser_get_root(parser));
    report.format = json_object_get_int_member(root, "format");
    report.outcome = StringMember(root, "outcome");
    report.cause = StringMember(root, "cause");
    report.exitStatus = json_object_get_int_member(root, "exit_status");
    report.installLocation = StringMember(root, "install_location");
    JsonArray* components = json_object_get_array_member(root, "components");
    for (guint index = 0; index < json_array_get_length(components); ++index) {
        JsonObject* component = json_array_get_object_element(components, index);
        const std::string name = StringMember(component, "name");
        report.actions[name] = StringMember(component, "action");
        report.bytes[name] = json_object_get_int_member(component, "bytes_downloaded");
        // Components without an error get no entry at all, so a test can compare the whole map
        // with an empty one to show that nothing failed.
        if (!StringMember(component, "error").empty())
            report.errors[name] = StringMember(component, "error");
        if (!StringMember(component, "cause").empty())
            report.causes[name] = StringMember(component, "cause");
    }
    report.parsed = true;
    return report;
}

// Names all four components of the sample release. Comparing the complete map also catches a
// component that is missing from the report or listed in addition. The arguments follow the order
// of the parameters, so a swap would go unnoticed by the compiler.
std::map<std::string, std::string> Actions(const std::string& orvex, const std::string& linuxSupport,
                                           const std::string& samples, const std::string& documentation)
{
    return {{"Orvex", orvex}, {"LinuxSupport", linuxSupport}, {"Samples", samples}, {"Documentation", documentation}};
}

class FleetContract : public ServedReleaseTest {
protected:
    // Gives the package file on disk, from which a test can read the bytes to serve in a different
    // manner.
    std::string PackagePath(const std::string& group) const
    {
        return release->folder + "/" + PackageOf(*release, group);
    }
    std::vector<std::string> Arguments(const std::string& installFolder, std::vector<std::string> extra) const
    {
        // The extra arguments go last. Cases that need another component list pass a second
        // --inifile through them and expect it to prevail over the one given here.
        std::vector<std::string> arguments = {"--unattended", "--inifile", settings};
        // An empty folder leaves the option out altogether, as the download-only runs need.
        if (!installFolder.empty())
            arguments.insert(arguments.end(), {"--install-location", installFolder});
        arguments.insert(arguments.end(), extra.begin(), extra.end());
        return arguments;
    }
    // An accepted run that writes its report to reportPath.
    ProgramResult Install(const std::string& installFolder, const std::string& reportPath,
                          std::vector<std::string> extra = {}, std::map<std::string, std::string> environment = {})
    {
        // The list was passed by value, so adding to it here leaves the caller's own arguments as
        // they were for a later run.
        extra.insert(extra.end(), {"--accept-license", "--report", reportPath});
        ProgramRun run;
        run.arguments = Arguments(installFolder, extra);
        run.environment = std::move(environment);
        return RunOrvexSetup(run);
    }
    // Each call makes another folder and gives a path at which no file exists yet. Two runs of one
    // test thus keep separate reports, and neither lies in the install folder, whose contents are
    // compared exactly.
    std::string NewReportPath() const { return MakeTempFolder("report") + "/report.json"; }

};


TEST_F(FleetContract, SecondRunFindsEverythingInstalledAndChangesNothing)
{
    // The last part of the path does not exist, so the first run has to make the install folder
    // itself.
    const std::string target = MakeTempFolder("twice") + "/Orvex";
    const std::string firstReport = NewReportPath();
    ProgramResult first = Install(target, firstReport);
    ASSERT_EQ(first.exitStatus, 0) << first.out;
    EXPECT_EQ(FilesBelow(target), DefaultSetFiles());
    Report report = ReadReport(firstReport);
    EXPECT_EQ(report.outcome, "installed");
    // The exact map shows that the default selection takes three of the four components and that
    // the fourth is still reported.
    EXPECT_EQ(report.actions, Actions("installed", "installed", "not_selected", "installed"));
    EXPECT_GT(report.bytes["Orvex"], 0);

    // A local edit that keeps the size of the file stays: nothing is unpacked again.
    const std::string startup = target + "/Editor/Data/Resources/startup.txt";
    // As many x characters as the file had bytes. The size still agrees with what was installed,
    // so the component counts as unchanged, while unpacking it again would bring back the old text
    // and be noticed below.
    const std::string edited = std::string(ReadFile(startup).size(), 'x');
    WriteFile(startup, edited);
    // Taken after the first installation, whose own downloads would otherwise be counted against
    // the second.
    const size_t requestsBefore = PackageRequests();
    const std::string secondReport = NewReportPath();
    ProgramResult second = Install(target, secondReport);
    EXPECT_EQ(second.exitStatus, 0) << second.out;
    for (const char* title : {"Orvex Editor", "Linux Build Support", "Documentation"})
        EXPECT_NE(second.out.find(std::string(title) + " is already installed\n"), std::string::npos) << second.out;
    // The closing message is the same as after a real installation, so a script that waits for it
    // need not know that nothing was left to do.
    EXPECT_NE(second.out.find("Installation succeeded! Run 'cd " + target + "/Editor; ./Orvex'\n"), std::string::npos);
    EXPECT_EQ(second.out.find("Downloading"), std::string::npos) << second.out;
    EXPECT_EQ(PackageRequests(), requestsBefore);
    EXPECT_EQ(ReadFile(startup), edited);
    report = ReadReport(secondReport);
    EXPECT_EQ(report.outcome, "unchanged");
    EXPECT_EQ(report.exitStatus, 0);
    EXPECT_EQ(report.actions, Actions("unchanged", "unchanged", "not_selected", "unchanged"));
}

TEST_F(FleetContract, ComponentIsInstalledAgainWhenTheFolderNoLongerMatchesItsReceipt)
{
    // Each case starts from a complete default installation, disturbs it or asks for something
    // else, and states what the next run must repair.
    struct Case {
        const char* name;
        std::function<void(const std::string& target)> change;
        std::vector<std::string> extra;
        std::map<std::string, std::string> actions;
        // How many packages the second run may fetch. It equals the number of components marked
        // installed in the same case: one for a removed file, three when the receipt is unreadable
        // and nothing can be recognized.
        size_t packageRequests;
    } cases[] = {
        {"fileRemoved", [](const std::string& target) { g_unlink((target + "/Editor/Orvex").c_str()); }, {},
         Actions("installed", "unchanged", "not_selected", "unchanged"), 1},
        {"receiptOfAnotherPackage",
         [](const std::string& target) {
             const std::string receipt = target + "/" + Receipt::kFileName;
             std::string text = ReadFile(receipt);
             // The inner search finds the section of LinuxSupport and the outer one starts from
             // there, so the digest of an earlier component is not hit by mistake.
             const size_t at = text.find("md5=", text.find("[Component LinuxSupport]"));
             // Skips the four characters of md5= and overwrites the 32 hexadecimal digits of an
             // MD5 digest with as many zeros. The receipt keeps its form and still describes the
             // other components, hence a single package is fetched.
             text.replace(at + 4, 32, std::string(32, '0'));
             WriteFile(receipt, text);
         },
         {}, Actions("unchanged", "installed", "not_selected", "unchanged"), 1},
        {"damagedReceipt",
         [](const std::string& target) { WriteFile(target + "/" + Receipt::kFileName, "[not a receipt\n\x01"); }, {},
         Actions("installed", "installed", "not_selected", "installed"), 3},
        {"reinstallOption", [](const std::string&) {}, {"--reinstall"},
         Actions("installed", "installed", "not_selected", "installed"), 3},
        {"anotherComponentAdded", [](const std::string&) {}, {"--components", "Orvex,Samples"},
         Actions("unchanged", "not_selected", "installed", "not_selected"), 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string target = MakeTempFolder(c.name) + "/Orvex";
        ASSERT_EQ(Install(target, NewReportPath()).exitStatus, 0);
        c.change(target);
        // The count includes the first installation and the earlier cases, so the difference is
        // what the second run asked for.
        const size_t requestsBefore = PackageRequests();
        const std::string reportPath = NewReportPath();
        ProgramResult result = Install(target, reportPath, c.extra);
        EXPECT_EQ(result.exitStatus, 0) << result.out;
        const Report report = ReadReport(reportPath);
        EXPECT_EQ(report.outcome, "installed");
        EXPECT_EQ(report.actions, c.actions);
        EXPECT_EQ(PackageRequests() - requestsBefore, c.packageRequests);
        // In the first case this is the file that was removed, so here it shows that the reported
        // installation really put it back.
        EXPECT_TRUE(PathExists(target + "/Editor/Orvex"));
        // The receipt now speaks for every component in the folder: a third run changes nothing.
        const std::string thirdReport = NewReportPath();
        // The third run must ask for the same components as the second, or it would find something
        // new to do. The reinstall option is dropped because it would install everything again
        // whatever the receipt says.
        std::vector<std::string> sameSelection = c.extra;
        if (!sameSelection.empty() && sameSelection[0] == "--reinstall")
            sameSelection.clear();
        ASSERT_EQ(Install(target, thirdReport, sameSelection).exitStatus, 0);
        EXPECT_EQ(ReadReport(thirdReport).outcome, "unchanged");
    }
}

TEST_F(FleetContract, ReportAndStatusSayHowTheRunEnded)
{
    // A list whose editor digest is wrong, so its download fails.
    std::string badList = ReadFile(release->componentListPath);
    // Replaces the first digest in the list, which has to be the editor's: the case that uses this
    // list expects Orvex to be the component that fails.
    badList.replace(badList.find("md5=") + 4, 32, std::string(32, '0'));
    // The altered list lies beside the real one in the served folder, so the relative package
    // addresses in it still lead to the same packages.
    WriteFile(release->folder + "/mismatch.ini", badList);
    const std::string badSettings = MakeTempFolder("settings") + "/mismatch-settings.ini";
    WriteFile(badSettings, "[settings]\nsample=" + server.Url("/mismatch.ini") + "\n");
    // A list whose editor package is not on the server.
    std::string goneList = ReadFile(release->componentListPath);
    // Points just behind url= in the section of the editor. The replacement below reaches to the
    // end of that line, so url=name becomes url=gone.tar.xz and the following lines stay as they
    // are.
    const size_t editorUrl = goneList.find("url=", goneList.find("[Orvex]")) + 4;
    goneList.replace(editorUrl, goneList.find('\n', editorUrl) - editorUrl, "gone.tar.xz");
    WriteFile(release->folder + "/gone.ini", goneList);
    // Writes a settings file that names one list address, in a folder of its own, and gives back
    // its path for --inifile.
    auto settingsFor = [this](const std::string& name, const std::string& url) {
        const std::string path = MakeTempFolder("settings") + "/" + name + "-settings.ini";
        WriteFile(path, "[settings]\nsample=" + url + "\n");
        return path;
    };
    const std::string goneSettings = settingsFor("gone", server.Url("/gone.ini"));
    const std::string noListSettings = settingsFor("no-list", server.Url("/no-such-list.ini"));
    std::string closedUrl;
    {
        // This server lives just long enough to lend its address. After the block nothing answers
        // there, which makes the failure one of the network, unlike the missing list, where a
        // server does answer and the cause is http.
        TestServer closed;
        closedUrl = closed.Url("/components.ini");
    }
    const std::string unreachableSettings = settingsFor("unreachable", closedUrl);

    const long anyCount = -1; // packages beside a failing one may or may not have started
    // Each row ties together what a caller can observe of one run: the exit status, the last line
    // of output, the report and the traffic. A run that says one thing on the console and another
    // in the report fails.
    struct Case {
        const char* name;
        std::vector<std::string> arguments; // after the install location
        // Fed to standard input. An empty text means that input ends at once, which the license
        // question must take as a refusal and not as consent.
        std::string input;
        int exitStatus;
        // Left empty where the last line is not checked.
        std::string lastLine;
        std::string outcome;
        std::string cause; // empty: null
        std::map<std::string, std::string> actions;
        std::map<std::string, std::string> causes; // of the failed components
        // Counts packages alone, so cases that fail after fetching the list can still expect zero.
        long packageRequests;
    } cases[] = {
        {"installed", {"--accept-license"}, "", 0, "", "installed", "",
         Actions("installed", "installed", "not_selected", "installed"), {}, 3},
        // The list is not awaited once the license is declined: the report names no component.
        {"declined", {}, "n\n", 1, "License agreement rejected, quitting", "rejected", "license", {}, {}, 0},
        {"noAnswer", {}, "", 1, "License agreement rejected, quitting", "rejected", "license", {}, {}, 0},
        // Refused before it begins, the run still says why in the report it was asked for.
        {"unknownOption", {"--accept-license", "--no-such-option"}, "", 1,
         "Unknown option --no-such-option (see --help)", "failed", "usage", {}, {}, 0},
        {"jsonWithoutListing", {"--accept-license", "--json"}, "", 1, "Error: --json is only for --list-components",
         "failed", "usage", {}, {}, 0},
        {"misspeltComponent", {"--accept-license", "--components", "Orvex,Documentaton"}, "", 1,
         "Unknown components requested, aborting", "failed", "usage",
         Actions("skipped", "not_selected", "not_selected", "not_selected"), {}, 0},
        {"failedDownload", {"--accept-license", "--inifile", badSettings}, "", 1, "", "failed", "checksum",
         // The other packages were on their way beside it when it failed.
         Actions("failed", "skipped", "not_selected", "skipped"), {{"Orvex", "checksum"}}, 3},
        {"packageNotFound", {"--accept-license", "--inifile", goneSettings}, "", 1, "", "failed", "http",
         Actions("failed", "skipped", "not_selected", "skipped"), {{"Orvex", "http"}}, anyCount},
        {"listNotFound", {"--accept-license", "--inifile", noListSettings}, "", 1,
         "Unable to download any valid component lists, aborting", "failed", "http", {}, {}, 0},
        {"listUnreachable", {"--accept-license", "--inifile", unreachableSettings}, "", 1,
         "Unable to download any valid component lists, aborting", "failed", "network", {}, {}, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string target = MakeTempFolder(c.name) + "/Orvex";
        const std::string reportPath = NewReportPath();
        ProgramRun run;
        run.arguments = Arguments(target, c.arguments);
        // The report option comes last, so with the unknown option it stands behind the argument
        // that is refused. The run is still expected to find it and write the report.
        run.arguments.insert(run.arguments.end(), {"--report", reportPath});
        run.input = c.input;
        const size_t requestsBefore = PackageRequests();
        ProgramResult result = RunOrvexSetup(run);
        EXPECT_EQ(result.exitStatus, c.exitStatus) << result.out;
        if (!c.lastLine.empty()) {
            std::vector<std::string> lines = SplitLines(result.out);
            // An empty output has no last line to look at, so the case ends here before back() is
            // called.
            ASSERT_FALSE(lines.empty());
            EXPECT_EQ(lines.back(), c.lastLine);
        }
        // The marker has to be sorted out before the conversion, since -1 as a size_t would be a
        // huge count.
        if (c.packageRequests != anyCount) {
            EXPECT_EQ(PackageRequests() - requestsBefore, static_cast<size_t>(c.packageRequests));
        }
        Report report = ReadReport(reportPath);
        // A report is required of every case, including those refused before any list was fetched.
        // Without this check the defaults would give less telling messages.
        ASSERT_TRUE(report.parsed) << result.out;
        EXPECT_EQ(report.format, 1);
        EXPECT_EQ(report.outcome, c.outcome);
        EXPECT_EQ(report.cause, c.cause);
        EXPECT_EQ(report.causes, c.causes);
        // The status in the report must agree with the one the process really returned, as a
        // caller may read either.
        EXPECT_EQ(report.exitStatus, c.exitStatus);
        EXPECT_EQ(report.installLocation, target);
        // For the misspelt name the map shows Orvex as skipped and Documentation as not_selected:
        // the valid part of the request was recognized, but none of it was carried out.
        EXPECT_EQ(report.actions, c.actions);
        // The error text is examined in this one case. It must name the full address of the
        // package, so that whoever reads the report can see what was being fetched.
        if (std::string(c.name) == "failedDownload") {
            EXPECT_NE(report.errors["Orvex"].find("Error downloading '" + server.Url("/" + PackageOf(*release, "Orvex"))),
                      std::string::npos)
                << report.errors["Orvex"];
        }
    }
    // The two lists were put into the served release folder and not into a temporary one, so they
    // are taken out again by hand.
    g_unlink((release->folder + "/mismatch.ini").c_str());
    g_unlink((release->folder + "/gone.ini").c_str());
}

// The test holds the lock the way a run into the same folder would.
TEST_F(FleetContract, RunWaitsForAnotherInstallationIntoTheSameFolder)
{
    const std::string target = MakeTempFolder("locked") + "/Orvex";
    // The lock file lies inside the install folder, which therefore has to exist before the test
    // can open it.
    ASSERT_EQ(g_mkdir_with_parents(target.c_str(), 0755), 0);
    // O_CLOEXEC keeps the descriptor from passing to the programs started below. The run opens the
    // file for itself, and since flock ties a lock to one opening of a file, it is held off by
    // this one.
    const int lock = open((target + "/" + InstallLock::kFileName).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    ASSERT_NE(lock, -1);
    ASSERT_EQ(flock(lock, LOCK_EX), 0);

    const std::string waiting = "Waiting for another installation into '" + target + "' to end\n";
    const std::string busyReport = NewReportPath();
    // One second instead of the usual wait keeps the test short, and the lock is held all that
    // time, so this run has to give up.
    ProgramResult busy = Install(target, busyReport, {}, {{"ORVEXSETUP_LOCK_WAIT_SECONDS", "1"}});
    EXPECT_EQ(busy.exitStatus, 1);
    EXPECT_NE(busy.out.find(waiting), std::string::npos) << busy.out;
    std::vector<std::string> lines = SplitLines(busy.out);
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back(), "Another installation into '" + target + "' is running");
    // The run may not fetch packages while it lacks the lock. The server has counted since the
    // start of this test, so zero is the right number here.
    EXPECT_EQ(PackageRequests(), 0u);
    EXPECT_EQ(ReadReport(busyReport).cause, "busy");

    // Let go while the next run waits: it goes on and installs.
    std::thread release([lock] {
        // The pause must be long enough for the run to meet the lock and say that it waits, and
        // well under its limit of 30 seconds. The thread's name hides the fixture's member release
        // for the rest of this test.
        g_usleep(1500 * 1000);
        flock(lock, LOCK_UN);
    });
    ProgramResult patient = Install(target, NewReportPath(), {}, {{"ORVEXSETUP_LOCK_WAIT_SECONDS", "30"}});
    // The join comes before close because the thread still uses the descriptor. No assertion may
    // return between starting the thread and this line: destroying a thread that has not been
    // joined ends the whole test program.
    release.join();
    close(lock);
    EXPECT_EQ(patient.exitStatus, 0) << patient.out;
    EXPECT_NE(patient.out.find(waiting), std::string::npos) << patient.out;
    EXPECT_EQ(FilesBelow(target), DefaultSetFiles());
}

// Runs the executable with folder read-only for it: as the superuser (who
// writes to read-only modes) under a read-only bind mount in a mount namespace
// of its own, otherwise with the folder's mode. Where no such namespace can be
// had, exitStatus is 77 and err says why.
ProgramResult RunWithReadOnlyFolder(const std::string& folder, const std::vector<std::string>& arguments)
{
    ProgramRun run;
    run.arguments = arguments;
    if (geteuid() != 0) {
        // Without superuser rights the mode is enough to keep the program from writing. It is set
        // back afterwards so that the test can change the folder again.
        chmod(folder.c_str(), 0555);
        ProgramResult result = RunOrvexSetup(run);
        chmod(folder.c_str(), 0755);
        return result;
    }
    // A chroot, for one, may not allow a mount namespace of its own.
    const std::vector<std::string> privateMounts = {"unshare", "--mount", "--propagation", "private"};
    // Tries the same unshare call with a command that does nothing. A failure then says that the
    // system forbids the namespace, and cannot be confused with a failure of the installer.
    std::vector<std::string> probe = privateMounts;
    probe.push_back("true");
    ProgramResult probed = RunProgram(probe, ProgramRun());
    if (probed.exitStatus != 0) {
        // The original status is replaced because it might equal one the installer uses, such as
        // 1. The captured error text is kept for the skip message.
        probed.exitStatus = 77;
        return probed;
    }
    std::vector<std::string> argv = privateMounts;
    // The shell receives the folder as $0, the dash as $1 and the executable with its arguments
    // after that; shift drops the dash and exec runs the rest. The folder is bound onto itself
    // first, as only a mount can be remounted read-only. Thanks to exec, the status returned is
    // that of the executable, or 77 when a mount failed.
    argv.insert(argv.end(), {"sh", "-c",
                                     "mount --bind \"$0\" \"$0\" && mount -o remount,bind,ro \"$0\" || exit 77; "
                                     "shift; exec \"$@\"",
                                     folder, "-", ORVEX_SETUP_EXECUTABLE});
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    return RunProgram(argv, run);
}

TEST_F(FleetContract, DownloadOnlyFillsASharedFolderThatReadOnlyRunsInstallFrom)
{
    // The packages folder does not exist yet, so the first download-only run has to make it.
    const std::string share = MakeTempFolder("share") + "/packages";
    const std::string fillReport = NewReportPath();
    // An empty install folder leaves out --install-location, and All adds Samples to the default
    // components, so four packages are expected.
    ProgramResult fill = Install("", fillReport, {"--download-only", "--download-location", share,
                                                  "--components", "All"});
    ASSERT_EQ(fill.exitStatus, 0) << fill.out;
    EXPECT_NE(fill.out.find("Download succeeded! The packages are in '" + share + "'\n"), std::string::npos)
        << fill.out;
    EXPECT_EQ(fill.out.find("Installing"), std::string::npos) << fill.out;
    std::set<std::string> packages;
    for (const SampleComponent& component : release->components)
        packages.insert(component.fileName);
    // The comparison is exact, so a lock, a partial download or any other file left in the share
    // would fail it.
    EXPECT_EQ(ListFolder(share), packages);
    Report report = ReadReport(fillReport);
    EXPECT_EQ(report.outcome, "downloaded");
    EXPECT_EQ(report.actions, Actions("downloaded", "downloaded", "downloaded", "downloaded"));

    const std::string refillReport = NewReportPath();
    // Uses the short option -d for the same folder. Every package is already there, so each action
    // becomes reused and the outcome unchanged.
    ASSERT_EQ(Install("", refillReport, {"--download-only", "-d", share, "--components", "All"}).exitStatus, 0);
    report = ReadReport(refillReport);
    EXPECT_EQ(report.outcome, "unchanged");
    EXPECT_EQ(report.actions, Actions("reused", "reused", "reused", "reused"));

    // Another machine installs from the share it may only read.
    const size_t requestsBefore = PackageRequests();
    // No components are named from here on, so this run needs the three default packages although
    // the share holds four. That is why three lines about existing packages are expected below.
    const std::string target = MakeTempFolder("from-share") + "/Orvex";
    ProgramResult install = RunWithReadOnlyFolder(
        share, Arguments(target, {"--accept-license", "--download-location", share}));
    // The filling of the share has been checked by now, so a system without such folders skips
    // just the read-only part.
    if (install.exitStatus == 77)
        GTEST_SKIP() << "no read-only folder can be made here: " << install.err;
    EXPECT_EQ(install.exitStatus, 0) << install.out;
    EXPECT_EQ(CountOf(install.out, "Using existing '" + share + "/"), 3u) << install.out;
    EXPECT_EQ(PackageRequests(), requestsBefore);
    EXPECT_EQ(FilesBelow(target), DefaultSetFiles());

    // With one package missing the share would need writing: the run says it cannot.
    g_unlink((share + "/" + PackageOf(*release, "Documentation")).c_str());
    // The trailing underscore is there because short is a keyword.
    const std::string short_ = MakeTempFolder("short-share") + "/Orvex";
    ProgramResult missing = RunWithReadOnlyFolder(
        share, Arguments(short_, {"--accept-license", "--download-location", share}));
    EXPECT_EQ(missing.exitStatus, 1) << missing.out;
    std::vector<std::string> lines = SplitLines(missing.out);
    ASSERT_FALSE(lines.empty());
    // The server could supply the missing package, but there is nowhere to put it. The run has to
    // notice this before fetching, as the unchanged count below confirms.
    EXPECT_EQ(lines.back(), "Unable to write to download location '" + share + "', aborting");
    EXPECT_EQ(PackageRequests(), requestsBefore);
}

// A report that could not be written was found only once the work was done
// ("Installation succeeded!" and then status 1); now the run does not start.
TEST_F(FleetContract, ReportThatCannotBeWrittenIsFoundBeforeAnythingIsDownloaded)
{
    // Each case prepares one kind of obstacle at the report's path, and the loop demands the same
    // early refusal for all of them.
    struct Case {
        const char* name;
        // Creates the obstacle, if there is one, and returns the path to pass to --report.
        std::function<std::string(const std::string& folder)> place; // the report's path in a new folder
        bool readOnlyFolder;
        std::string cause; // empty: the system's words for a folder that cannot be written
    } cases[] = {
        {"folderInItsPlace",
         [](const std::string& folder) {
             g_mkdir((folder + "/report.json").c_str(), 0755);
             return folder + "/report.json";
         },
         false, "it is not a regular file"},
        {"linkInItsPlace",
         [](const std::string& folder) {
             // The link leads to an ordinary file, so a check that followed it would be satisfied.
             // The text kept lets the loop see whether something was written through the link.
             WriteFile(folder + "/elsewhere.txt", "kept");
             symlink("elsewhere.txt", (folder + "/report.json").c_str());
             return folder + "/report.json";
         },
         false, "it is not a regular file"},
        {"fifoInItsPlace",
         [](const std::string& folder) {
             // Opening a FIFO for writing normally blocks until someone reads from it. A run that
             // simply opened the path would hang here instead of refusing.
             mkfifo((folder + "/report.json").c_str(), 0644);
             return folder + "/report.json";
         },
         false, "it is not a regular file"},
        // Last: where no read-only folder can be made, the test ends here.
        {"readOnlyFolder", [](const std::string& folder) { return folder + "/report.json"; }, true, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string folder = MakeTempFolder(c.name);
        // The obstacle has to be in place before the folder is made read-only for the run.
        const std::string reportPath = c.place(folder);
        const std::string target = MakeTempFolder(c.name) + "/Orvex";
        const std::vector<std::string> arguments = Arguments(target, {"--accept-license", "--report", reportPath});
        ProgramResult result;
        if (c.readOnlyFolder) {
            result = RunWithReadOnlyFolder(folder, arguments);
            if (result.exitStatus == 77)
                GTEST_SKIP() << "no read-only folder can be made here: " << result.err;
        } else {
            ProgramRun run;
            run.arguments = arguments;
            result = RunOrvexSetup(run);
        }
        EXPECT_EQ(result.exitStatus, 1) << result.out;
        const std::string refusal = "Error: Unable to write the report '" + reportPath + "': ";
        // Compares just the beginning, since the rest is the system's own wording in the read-only
        // case. Where the cause is known, the entire output is compared next.
        EXPECT_EQ(result.out.substr(0, refusal.size()), refusal) << result.out;
        if (!c.cause.empty()) {
            EXPECT_EQ(result.out, refusal + c.cause + "\n");
        }
        EXPECT_EQ(SplitLines(result.out).size(), 1u) << result.out;
        // Not even the component list has been asked for, which shows that the report's path is
        // tried before any traffic.
        EXPECT_EQ(server.TotalRequests(), 0u);
        EXPECT_FALSE(PathExists(target));
        // An obstacle must still be there after the refusal, and in the read-only folder no report
        // may have appeared.
        EXPECT_EQ(ListFolder(folder).count("report.json"), c.readOnlyFolder ? 0u : 1u);
        // Exists in the link case alone.
        if (PathExists(folder + "/elsewhere.txt")) {
            EXPECT_EQ(ReadFile(folder + "/elsewhere.txt"), "kept");
        }
    }
}

// Lists the system's temporary folder, where a run might leave files behind. The signal test
// compares this listing from before and after.
std::set<std::string> TemporaryFolderEntries()
{
    return ListFolder(g_get_tmp_dir());
}

TEST_F(FleetContract, SignalEndsTheRunWithItsStatusAndLeavesNoTemporaryFiles)
{
    // The editor's package trickles in, so the signal comes while it downloads.
    ScriptedReply slow = Reply(ReadFile(PackagePath("Orvex")));
    // At 40 bytes a second about 12 bytes arrive during the 300 milliseconds the test waits before
    // the signal, so the download is still under way when it comes.
    slow.bytesPerSecond = 40;
    // Takes the place of the normal answer for the editor's package, while the list and the other
    // packages are served as usual.
    server.Add("/" + PackageOf(*release, "Orvex"), slow);
    struct Case {
        const char* name;
        int signal;
        // Follows the shell's custom of 128 plus the number of the signal: SIGINT is 2 and gives
        // 130, SIGTERM 15 gives 143, SIGHUP 1 gives 129.
        int exitStatus;
        bool acceptOnCommandLine; // otherwise the signal comes at the license question
    } cases[] = {
        {"interruptAtTheLicenseQuestion", SIGINT, 130, false},
        {"interruptWhileDownloading", SIGINT, 130, true},
        {"terminateWhileDownloading", SIGTERM, 143, true},
        {"hangUpWhileDownloading", SIGHUP, 129, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string target = MakeTempFolder(c.name) + "/Orvex";
        const std::string reportPath = NewReportPath();
        // Recorded after the folders for the target and the report were made, as they would
        // otherwise look like files the run left behind.
        const std::set<std::string> temporaryBefore = TemporaryFolderEntries();
        std::vector<std::string> extra = {"--report", reportPath};
        if (c.acceptOnCommandLine)
            extra.push_back("--accept-license");
        std::vector<std::string> argv = {ORVEX_SETUP_EXECUTABLE};
        const std::vector<std::string> arguments = Arguments(target, extra);
        argv.insert(argv.end(), arguments.begin(), arguments.end());
        // The program runs beside the test, which a signal sent at a chosen moment requires.
        BackgroundProgram run(argv, {});
        // The text that shows the run has reached the stage the case is about: the start of the
        // editor's download, or the license question when acceptance was not given.
        const std::string cue = c.acceptOnCommandLine ? "Downloading Orvex Editor\n" : "(y/n)\n";
        ASSERT_TRUE(run.WaitForOutput(cue, 20000));
        // The cue is printed just before the run begins to download or to read the answer, so it
        // gets a moment to be in the middle of it.
        g_usleep(300 * 1000);
        run.Signal(c.signal);
        // Standard input stays open until the run has ended: its end would be an answer.
        run.WaitForOutput("Installation interrupted\n", 20000);
        // Allows 20 seconds, so a run that ignores the signal fails the test instead of blocking
        // it.
        ProgramResult result = run.Finish(20);
        ASSERT_FALSE(result.timedOut) << result.out;
        EXPECT_EQ(result.exitStatus, c.exitStatus) << result.out;
        std::vector<std::string> lines = SplitLines(result.out);
        ASSERT_FALSE(lines.empty());
        EXPECT_EQ(lines.back(), "Installation interrupted");
        EXPECT_EQ(TemporaryFolderEntries(), temporaryBefore);
        // The lock is taken after the license has been accepted. Interrupted during the download,
        // a run therefore leaves the lock file and nothing else; interrupted at the question, it
        // leaves no file at all.
        EXPECT_EQ(FilesBelow(target), c.acceptOnCommandLine ? std::set<std::string>{InstallLock::kFileName}
                                                            : std::set<std::string>());
        // The report has to be written on the way out of an interrupted run too, with the status
        // the process then returns.
        const Report report = ReadReport(reportPath);
        EXPECT_EQ(report.outcome, "interrupted");
        EXPECT_EQ(report.cause, "interrupted");
        EXPECT_EQ(report.exitStatus, c.exitStatus);
    }
}

// What --list-components --json says of a component: the URL a machine would
// fetch (resolved against the list's folder on the server, or as a local list
// spells it) and sizes that no reader takes for negative.
TEST_F(FleetContract, ListAsJsonGivesUrlsAsFetchedAndSizesThatFit)
{
    // The sizes probe the limit of a signed 64-bit number. 9223372036854775807 is the largest that
    // fits and stays; one more, and also 18446744073709551615, must be cut down to it. Left-out
    // sizes are expected as 0, and a left-out address as null.
    const std::string list = "[Plain]\nurl=plain.tar.xz\nsize=1024\ninstalledsize=4096\n"
                             "[Above]\nurl=../shared/above.pkg\nsize=9223372036854775807\n"
                             "installedsize=9223372036854775808\n"
                             "[Elsewhere]\nurl=http://mirror.example/elsewhere.pkg\n"
                             "size=18446744073709551615\n"
                             "[Unnamed]\nsize=1\n";
    // The list is served one folder below the root so that ../shared/above.pkg has somewhere to
    // go: it resolves to /shared/above.pkg, while plain.tar.xz becomes /lists/plain.tar.xz.
    server.Add("/lists/components.ini", Reply(list));
    const std::string listSettings = MakeTempFolder("json") + "/settings.ini";
    WriteFile(listSettings, "[settings]\nsample=" + server.Url("/lists/components.ini") + "\n");
    // Holds the same text as the served list, so any difference between the two cases comes from
    // how the list was reached.
    const std::string localList = MakeTempFolder("json") + "/components.ini";
    WriteFile(localList, list);
    const long long largest = 9223372036854775807LL;
    // What one element of the array should say. The order counts, since elements are compared by
    // position with the sections of the list.
    struct Component {
        const char* name;
        std::string url; // empty: null
        long long size;
        long long installedSize;
    };
    struct Case {
        const char* name;
        std::vector<std::string> arguments;
        std::vector<Component> components;
    } cases[] = {
        {"downloadedList", {"--inifile", listSettings},
         {{"Plain", server.Url("/lists/plain.tar.xz"), 1024, 4096},
          {"Above", server.Url("/shared/above.pkg"), largest, largest},
          {"Elsewhere", "http://mirror.example/elsewhere.pkg", largest, 0},
          {"Unnamed", "", 1, 0}}},
        {"localList", {"--use-component-list", localList},
         {{"Plain", "plain.tar.xz", 1024, 4096},
          {"Above", "../shared/above.pkg", largest, largest},
          {"Elsewhere", "http://mirror.example/elsewhere.pkg", largest, 0},
          {"Unnamed", "", 1, 0}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ProgramRun run;
        run.arguments = {"--list-components", "--json"};
        run.arguments.insert(run.arguments.end(), c.arguments.begin(), c.arguments.end());
        ProgramResult result = RunOrvexSetup(run);
        // Standard output should hold the JSON alone, so a failure is explained with the error
        // stream.
        ASSERT_EQ(result.exitStatus, 0) << result.err;
        g_autoptr(JsonParser) parser = json_parser_new();
        // The length of -1 tells json-glib that the text ends at its terminating zero.
        ASSERT_TRUE(json_parser_load_from_data(parser, result.out.c_str(), -1, nullptr)) << result.out;
        // Scripts read a bare array; the report's format field is not wrapped around it.
        ASSERT_TRUE(JSON_NODE_HOLDS_ARRAY(json_parser_get_root(parser))) << result.out;
        JsonArray* components = json_node_get_array(json_parser_get_root(parser));
        // Checked before the loop, which uses the expected count to reach into the array and would
        // otherwise ask for elements that are not there.
        ASSERT_EQ(json_array_get_length(components), c.components.size());
        for (guint index = 0; index < c.components.size(); ++index) {
            const Component& expected = c.components[index];
            SCOPED_TRACE(expected.name);
            JsonObject* component = json_array_get_object_element(components, index);
            EXPECT_EQ(StringMember(component, "name"), expected.name);
            // For the section without an address the JSON null arrives here as an empty string.
            EXPECT_EQ(StringMember(component, "url"), expected.url);
            EXPECT_EQ(json_object_get_int_member(component, "size"), expected.size);
            EXPECT_EQ(json_object_get_int_member(component, "installed_size"), expected.installedSize);
        }
    }
}

// A cache between the installer and the server asks the server again for the
// list, so a newer release at the same URL is seen at once; packages, whose
// names carry their release, are asked for as any cache may answer.
TEST_F(FleetContract, ListIsRequestedForRevalidationAndPackagesAsCacheable)
{
    const std::string target = MakeTempFolder("cache-control") + "/Orvex";
    // A default installation fetches the list and three packages, which gives both kinds of
    // request in one run.
    ASSERT_EQ(Install(target, NewReportPath()).exitStatus, 0);
    // The server offers the list at its root under the plain file name, so that name is enough to
    // recognize the request.
    g_autofree char* listName = g_path_get_basename(release->componentListPath.c_str());
    size_t listRequests = 0;
    size_t packageRequests = 0;
    // Whatever is not the list counts as a package. A request of some other kind would therefore
    // push the count past three and be noticed at the end.
    for (const RequestRecord& request : server.Requests()) {
        SCOPED_TRACE(request.target);
        if (request.target == std::string("/") + listName) {
            ++listRequests;
            EXPECT_EQ(request.cacheControl, "no-cache");
        } else {
            ++packageRequests;
            EXPECT_EQ(request.cacheControl, "");
        }
    }
    // The totals also guard the loop itself: had no request been recorded, its checks would have
    // passed without testing anything.
    EXPECT_EQ(listRequests, 1u);
    EXPECT_EQ(packageRequests, 3u);
}

} // namespace
