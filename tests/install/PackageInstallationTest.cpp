/*
 * Runs the installer against small packages built on the spot and checks the files, console
 * output, step counters and wizard state it leaves. The base fixture points the global
 * installation settings at a temporary folder, and its helpers write .pkg, xar and tar.xz samples
 * there. Tests then either pass one component straight to an install function or fill
 * ComponentManager::components and call DoInstallation, which only schedules the work, so the
 * event loop must be pumped before results are read. The wizard fixture adds a real GTK window and
 * turns unattended mode off, so progress shows up in the bar and log buffer instead of on stdout.
 * Settings, component list and Installation counters are globals shared by the tests, which is why
 * set-up and tear-down order matters.
 */
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <glib/gstdio.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "SampleRelease.h"
#include "app/Options.h"
#include "app/Shell.h"
#include "catalogue/ComponentManager.h"
#include "install/Installation.h"
#include "install/Locations.h"
#include "support/EventPump.h"
#include "support/Folders.h"
#include "support/StdoutCapture.h"
#include "support/TestSupport.h"
#include "support/WizardWindow.h"
#include "wizard/StateManager.h"

using testing_support::ListFolder;
using testing_support::MakeTempFolder;
using testing_support::PathExists;
using testing_support::ReadFile;
using testing_support::StdoutCapture;
using testing_support::TrashFilesFolder;
using testing_support::WriteFile;

namespace {

SampleEntry File(const std::string& path, const std::string& contents)
{
    return {path, contents, 0644, false, ""};
}

// Returns a raw pointer that the caller must place somewhere: InstallPkg holds it in a unique_ptr,
// while whole-run tests put it in ComponentManager::components. The title also serves as the name
// argument before it. Passing false for downloaded gives a record that a run reports as skipped.
ComponentManager::Component* DownloadedComponent(const char* title, const std::string& path, bool downloaded = true)
{
    auto* component = new ComponentManager::Component(true, title, const_cast<char*>(title), nullptr, nullptr,
                                                      nullptr, false, 0, 0, false);
    // The path is a GLib copy, so the record does not depend on the lifetime of the caller's
    // string.
    component->path = g_strdup(path.c_str());
    component->downloaded = downloaded;
    return component;
}

class PackageInstallationTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        g_Unattended = TRUE;
        g_Verbose = FALSE;
        root = MakeTempFolder("packages");
        // Only the parent folder exists at this point. The Orvex folder below it is left for the
        // installer to make, so a test can tell whether anything was written.
        installFolder = MakeTempFolder("install") + "/Orvex";
        InstallationSettings* settings = GetInstallationSettings();
        // The original GFile pointer is kept without an extra reference. It must go back into the
        // settings in TearDown, and must not be released by the fixture.
        savedLocation = settings->installLocation;
        settings->installLocation = g_file_new_for_path(installFolder.c_str());
        ComponentManager::Cleanup();
    }
    void TearDown() override
    {
        ComponentManager::Cleanup();
        InstallationSettings* settings = GetInstallationSettings();
        // Releases the fixture's own GFile, which may be the one UseInstallFolder put there,
        // before the saved pointer overwrites it.
        g_object_unref(settings->installLocation);
        settings->installLocation = savedLocation;
        g_Unattended = FALSE;
        g_Verbose = FALSE;
        // Answering a failure dialog with quit leaves this static flag set, and it would outlive
        // the test.
        Installation::shouldCancel = false;
    }

    // Changes the string and the GFile together, because tests check files through installFolder
    // while the installer reads the settings. The original location in savedLocation is not
    // affected.
    void UseInstallFolder(const std::string& folder)
    {
        installFolder = folder;
        InstallationSettings* settings = GetInstallationSettings();
        g_object_unref(settings->installLocation);
        settings->installLocation = g_file_new_for_path(folder.c_str());
    }

    // The install tables are filled at the start of a run; an empty install
    // list makes the run itself a no-op.
    void StartRun(guint64 stepCount)
    {
        Installation::DoInstallation();
        FlushEvents();
        // Set only after the events are flushed, because the run works out its own count from the
        // list, which is 0 for an empty one, and would overwrite an earlier value.
        Installation::stepCount = stepCount;
    }

    // The counter is raised before use, so names start at package-1.pkg and never collide within a
    // test. A failed write is recorded as a test failure, but the path is still returned.
    std::string Pkg(const std::string& location, const std::vector<SampleEntry>& payload,
                    PayloadFormat format = PayloadFormat::CpioGzip)
    {
        const std::string path = root + "/package-" + std::to_string(++packages) + ".pkg";
        EXPECT_TRUE(WritePkg(path, location, payload, format));
        return path;
    }

    // Writes just the outer archive with exactly the given entries, which lets a test leave out
    // PackageInfo or Payload, or add a second payload.
    std::string Xar(const std::vector<SampleEntry>& entries)
    {
        const std::string path = root + "/package-" + std::to_string(++packages) + ".pkg";
        EXPECT_TRUE(WriteXar(path, entries));
        return path;
    }

    std::string TarXz(const std::vector<SampleEntry>& entries)
    {
        const std::string path = root + "/archive-" + std::to_string(++packages) + ".tar.xz";
        EXPECT_TRUE(WriteTarXz(path, entries));
        return path;
    }

    struct Outcome {
        bool ok = false;
        std::string out;
        guint64 steps = 0;
    };

    // Installs one .pkg and checks that its temporary folder went to the trash.
    Outcome InstallPkg(const char* title, const std::string& path)
    {
        // The names are recorded before the install so that the comparison afterwards finds any
        // folder the installer adds and leaves behind. The package must already exist by then.
        const std::set<std::string> temporaryBefore = ListFolder(g_get_tmp_dir());
        const size_t trashedBefore = ListFolder(TrashFilesFolder()).size();
        const guint64 stepBefore = Installation::currentStep;
        // The component is not in the global list here, so this pointer is its only owner and
        // frees it on return.
        std::unique_ptr<ComponentManager::Component> component(DownloadedComponent(title, path));
        Outcome outcome;
        StdoutCapture capture;
        outcome.ok = Installation::InstallComponentFromPkg(component.get());
        // Capture ends before the checks below, so that their failure messages reach the real
        // stdout.
        outcome.out = capture.Finish();
        // A difference rather than the absolute counter, so it holds whatever step the caller
        // started from.
        outcome.steps = Installation::currentStep - stepBefore;
        EXPECT_EQ(ListFolder(g_get_tmp_dir()), temporaryBefore) << "temporary folder left behind";
        // Exactly one new trash item is required after failed installs too, since the tests of
        // refused and broken packages also come through here.
        EXPECT_EQ(ListFolder(TrashFilesFolder()).size(), trashedBefore + 1);
        return outcome;
    }

    std::string root;
    std::string installFolder;
    GFile* savedLocation = nullptr;
    int packages = 0;
};

TEST_F(PackageInstallationTest, RemapTables)
{
    StartRun(2);
    // Each row sets either path or title, and that choice selects the function called. An empty
    // expected string differs from null: "/Users/Shared/Orvex" matches and leaves nothing after
    // the prefix, while "Documentation/Z" does not match at all.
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
        char* result = c.path ? Installation::RemapInstallationPath(const_cast<char*>(c.path))
                              : Installation::RemapTitle(const_cast<char*>(c.title));
        if (c.expected)
            EXPECT_STREQ(result, c.expected);
        else
            EXPECT_EQ(result, nullptr);
        // The result belongs to the caller. Rows without a match pass null, which g_free accepts.
        g_free(result);
    }
    EXPECT_EQ(Installation::RemapInstallationPath(nullptr), nullptr);
    EXPECT_EQ(Installation::RemapTitle(nullptr), nullptr);

    // Filling the tables again must not add entries: there are still two path prefixes and one
    // title.
    StartRun(2);
    EXPECT_EQ(Installation::osxPathMap.size(), 2u);
    EXPECT_EQ(Installation::osxTitleMap.size(), 1u);
}

TEST_F(PackageInstallationTest, InstallLocationDecidesTheTargetFolder)
{
    // For the playback engine row, "/Applications/Orvex/PlaybackEngines/X" loses its application
    // folder, "PlaybackEngines/X" is remapped to "Editor/Data/PlaybackEngines/X", and that is
    // joined to the install folder with a slash. Where the remaining part itself starts with a
    // slash, as "/Y" does, the join gives "//Y", which the file system treats like "/Y".
    struct Case {
        const char* name;
        const char* title;
        const char* location;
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
        // Each row gets its own parent folder, so files from an earlier row cannot satisfy or
        // spoil a later check.
        const std::string installParent = MakeTempFolder("install");
        UseInstallFolder(installParent + "/Orvex");
        StartRun(4);
        Installation::currentStep = 0;
        Outcome outcome = InstallPkg(c.title, Pkg(c.location, {File("./marker.txt", c.name)}));
        if (c.target) {
            EXPECT_TRUE(outcome.ok);
            // The marker holds the row's name, so its contents also prove that it came from this
            // row's package.
            EXPECT_EQ(ReadFile(installFolder + c.target + "/marker.txt"), c.name);
            // One step is for preparing, which opens the outer package, and one for installing the
            // payload.
            EXPECT_EQ(outcome.steps, 2u);
            EXPECT_EQ(outcome.out, std::string("Preparing ") + c.title + "\nInstalling " + c.title + "\n");
        } else {
            EXPECT_FALSE(outcome.ok);
            // Checking the parent covers more than the install folder:
            // "/Users/Shared/Orvex/../escape" would otherwise end up beside it, as
            // installParent/escape.
            EXPECT_TRUE(ListFolder(installParent).empty()) << "something was written";
            EXPECT_NE(outcome.out.find("Error: Install location '"), std::string::npos) << outcome.out;
            EXPECT_NE(outcome.out.find("' leads outside the install folder\n"), std::string::npos) << outcome.out;
        }
    }
}

TEST_F(PackageInstallationTest, EveryPayloadFormatInstalls)
{
    for (PayloadFormat format :
         {PayloadFormat::CpioGzip, PayloadFormat::CpioXz, PayloadFormat::TarGzip, PayloadFormat::TarXz}) {
        StartRun(2);
        // The format's number goes into both the folder name and the file contents, so a file left
        // by one format cannot pass for another's.
        const std::string name = "format-" + std::to_string(static_cast<int>(format));
        Outcome outcome = InstallPkg("Formats", Pkg("/Users/Shared/Orvex/" + name, {File("./a/b.txt", name)}, format));
        EXPECT_TRUE(outcome.ok) << name;
        EXPECT_EQ(ReadFile(installFolder + "//" + name + "/a/b.txt"), name);
    }
}

TEST_F(PackageInstallationTest, PackagesMissingAPart)
{
    const std::string payload = root + "/payload.cpio.gz";
    ASSERT_TRUE(WriteArchive(payload, PayloadFormat::CpioGzip, {File("./inside.txt", "x")}));
    // The raw payload bytes are needed because these packages are put together entry by entry with
    // Xar instead of Pkg.
    const std::string payloadBytes = ReadFile(payload);
    const std::string info = "<pkg-info install-location=\"/Applications/Orvex\"/>";
    const std::string notXar = root + "/broken.pkg";
    WriteFile(notXar, "not a xar");
    struct Case {
        const char* name;
        std::string path;
        // Only the first and last lines are compared, which leaves room for other messages between
        // them when an archive cannot be read.
        const char* lastLine;
    } cases[] = {
        {"empty xar", Xar({}), "Error: Missing payload in package"},
        {"not a xar", notXar, "Error: Missing payload in package"},
        {"package info only", Xar({File("PackageInfo", info)}), "Error: Missing payload in package"},
        {"payload only", Xar({File("Payload", payloadBytes)}), "Error: Missing package info in package"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        StartRun(2);
        Installation::currentStep = 0;
        Outcome outcome = InstallPkg("Broken", c.path);
        EXPECT_FALSE(outcome.ok);
        EXPECT_EQ(outcome.steps, 1u) << "the second step never begins";
        std::vector<std::string> lines = testing_support::SplitLines(outcome.out);
        // Stops here on empty output, because front() and back() on an empty vector are undefined.
        ASSERT_FALSE(lines.empty());
        EXPECT_EQ(lines.front(), "Preparing Broken");
        EXPECT_EQ(lines.back(), c.lastLine);
        // Matters most for the row with a payload but no package info: the payload is readable,
        // yet nothing may be unpacked from it.
        EXPECT_FALSE(PathExists(installFolder + "/inside.txt"));
    }
}

TEST_F(PackageInstallationTest, LastPayloadInArchiveOrderIsUsed)
{
    const std::string first = root + "/first.cpio.gz";
    const std::string second = root + "/second.cpio.gz";
    ASSERT_TRUE(WriteArchive(first, PayloadFormat::CpioGzip, {File("./first.txt", "1")}));
    ASSERT_TRUE(WriteArchive(second, PayloadFormat::CpioGzip, {File("./second.txt", "2")}));
    StartRun(2);
    // "Scripts.Payload" counts as a payload as well and comes later in the archive, so it replaces
    // the first one. The package info has no install-location, so the files go directly into the
    // install folder.
    Outcome outcome = InstallPkg("Twice", Xar({File("Payload", ReadFile(first)), File("PackageInfo", "<pkg-info/>"),
                                               File("Scripts.Payload", ReadFile(second))}));
    EXPECT_TRUE(outcome.ok);
    EXPECT_TRUE(PathExists(installFolder + "/second.txt"));
    EXPECT_FALSE(PathExists(installFolder + "/first.txt"));
}

TEST_F(PackageInstallationTest, TargetFolderThatCannotBeMade)
{
    // A regular file stands where a parent folder is needed, so creating root/file/Orvex must fail
    // whatever the permissions are.
    WriteFile(root + "/file", "in the way");
    const std::string blocked = root + "/file/Orvex";
    UseInstallFolder(blocked);
    const std::string expected = "Error creating extraction directory '" + blocked + "'\n";

    StartRun(4);
    Outcome pkg = InstallPkg("Blocked", Pkg("/Applications/Orvex", {File("./a.txt", "a")}));
    EXPECT_FALSE(pkg.ok);
    // The folder is made only once the payload's turn comes, so both status lines appear before
    // the error.
    EXPECT_EQ(pkg.out, "Preparing Blocked\nInstalling Blocked\n" + expected);

    std::unique_ptr<ComponentManager::Component> archive(DownloadedComponent("Blocked", TarXz({File("a.txt", "a")})));
    Installation::currentStep = 0;
    StdoutCapture capture;
    const bool ok = Installation::InstallComponentFromArchive(archive.get());
    const std::string out = capture.Finish();
    EXPECT_FALSE(ok);
    EXPECT_EQ(out, "Installing Blocked\n" + expected);
    // A plain archive prints one status line but still uses two steps, even when it fails. This
    // keeps the count at two per component, the same as for a .pkg.
    EXPECT_EQ(Installation::currentStep, 2u);
}

// A whole unattended run over one list: status lines, skips, unsupported kinds.
TEST_F(PackageInstallationTest, UnattendedRunPrintsStatusAndDetailsWhenVerbose)
{
    const std::string editor = TarXz({File("Editor/Orvex", "editor"), File("Editor/Data/a.txt", "a")});
    const std::string docs = Pkg("/Applications/Orvex/Documentation", {File("./manual.html", "manual")});
    const std::string zip = root + "/Other.zip";
    WriteFile(zip, "zip");
    // The third record is not marked as downloaded, so its path, which does not exist, is never
    // opened. The zip is downloaded but of an unsupported kind, and the run reports it without
    // stopping.
    const std::string statusOnly = "Installing Editor\nPreparing Documentation\nInstalling Documentation\n"
                                   "Skipping package Later\nUnsupported package type: " + zip + "\n";
    const std::string rule = "========================\n";
    // For the .pkg, the heading is printed between the two status lines, and only payload entries
    // are listed, not the outer archive's own entries such as PackageInfo.
    const std::string verbose = "Installing Editor\n"
                                "Extracting " + editor + "\n" + rule + "\n"
                                "Editor/Orvex\n\nEditor/Data/a.txt\n\n\n\n\n"
                                "Preparing Documentation\n"
                                "Extracting " + docs + "\n" + rule + "\n"
                                "Installing Documentation\n"
                                "./manual.html\n\n\n\n\n"
                                "Skipping package Later\nUnsupported package type: " + zip + "\n";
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
        g_Verbose = c.verbose;
        // The records of the previous row are cleared before the list is assigned again with new
        // ones.
        ComponentManager::Cleanup();
        ComponentManager::components = {
            DownloadedComponent("Editor", editor), DownloadedComponent("Documentation", docs),
            DownloadedComponent("Later", root + "/never.pkg", false), DownloadedComponent("Other", zip),
        };
        StdoutCapture capture;
        Installation::DoInstallation();
        // The work runs from the event loop, so it has to be pumped while the capture is still
        // active.
        FlushEvents();
        const std::string out = capture.Finish();
        EXPECT_EQ(out, c.expected);
        // Four components at two steps each. Skipped and unsupported ones use up their steps too,
        // so the counter still ends at the total.
        EXPECT_EQ(Installation::stepCount, 8u);
        EXPECT_EQ(Installation::currentStep, 8u);
        EXPECT_EQ(ReadFile(installFolder + "/Editor/Orvex"), "editor");
        // The title "Documentation" maps to Editor/Data and overrides the package's own
        // Documentation location.
        EXPECT_EQ(ReadFile(installFolder + "/Editor/Data/manual.html"), "manual");
    }
}

// Groups of a component list need not have a title.
TEST_F(PackageInstallationTest, ComponentWithoutTitleIsNamedByItsGroup)
{
    const std::string archive = TarXz({File("untitled.txt", "u")});
    auto* untitled = new ComponentManager::Component(true, "untitled-group", nullptr, nullptr, nullptr, nullptr,
                                                     false, 0, 0, false);
    untitled->path = g_strdup(archive.c_str());
    untitled->downloaded = true;
    // Neither path nor downloaded is set, so this record takes the skip branch, which must also
    // cope with a null title.
    auto* skipped = new ComponentManager::Component(true, "skipped-group", nullptr, nullptr, nullptr, nullptr,
                                                    false, 0, 0, false);
    ComponentManager::components = {untitled, skipped};
    StdoutCapture capture;
    Installation::DoInstallation();
    FlushEvents();
    EXPECT_EQ(capture.Finish(), "Installing untitled-group\nSkipping package skipped-group\n");
    EXPECT_EQ(ReadFile(installFolder + "/untitled.txt"), "u");
}

TEST_F(PackageInstallationTest, UnattendedFailureEndsTheProcess)
{
    const std::string broken = root + "/Broken.tar.xz";
    WriteFile(broken, "not an archive");
    const std::string good = TarXz({File("good.txt", "good")});
    const std::string outPath = root + "/child-out";
    // The run's private package folder, as the download queue leaves it.
    char* packageFolder = g_dir_make_tmp("orvex-packages-XXXXXX", nullptr);
    // The settings take over this string for the run, and it is released with g_free at the end of
    // the test.
    ASSERT_NE(packageFolder, nullptr);
    const std::string packages = packageFolder;
    WriteFile(packages + "/fetched.pkg", "package");
    GetInstallationSettings()->temporaryDownloadFolder = packageFolder;
    // Text still buffered in stdout would be copied by fork and could be written by both
    // processes.
    fflush(stdout);
    // The failure is expected to end the process, so the run happens in a child and the parent
    // inspects its exit status, output and files.
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // The child must leave the private test folders to its parent.
        setenv("ORVEX_KEEP_TEST_FILES", "1", 1);
        // The child's output goes to a file that the parent reads afterwards. Exit status 3 marks
        // a failed redirection and cannot be mistaken for the expected 1.
        FILE* out = freopen(outPath.c_str(), "w", stdout);
        if (!out)
            _exit(3);
        ComponentManager::components = {DownloadedComponent("Broken", broken), DownloadedComponent("Good", good)};
        Installation::DoInstallation();
        FlushEvents();
        // Reached only if the run returned despite the failure, so status 0 makes the parent's
        // check fail. _exit also keeps the child from carrying on with the remaining tests.
        _exit(0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    // Separates a regular exit from death by a signal, for which WEXITSTATUS has no meaning.
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 1);
    std::vector<std::string> lines = testing_support::SplitLines(ReadFile(outPath));
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.front(), "Installing Broken");
    EXPECT_EQ(lines.back(), "Installation failed, aborting");
    EXPECT_FALSE(PathExists(installFolder + "/good.txt"));
    EXPECT_FALSE(PathExists(packages)) << "the run's packages were left in the temporary directory";
    // The child removed the folder on disk but had only its own copy of this memory, so the parent
    // still has to free the string. The null keeps later tests from using the old path.
    g_free(GetInstallationSettings()->temporaryDownloadFolder);
    GetInstallationSettings()->temporaryDownloadFolder = nullptr;
}

class PackageInstallationWizardTest : public PackageInstallationTest {
protected:
    void SetUp() override
    {
        PackageInstallationTest::SetUp();
        builder = testing_support::OpenWizard(testing_support::WizardHandlers::Connected);
        // A skip in SetUp still leads to TearDown, so CloseWizard is then called with a null
        // builder.
        if (!builder)
            GTEST_SKIP() << "no display";
        // Must follow the base SetUp, which switches unattended mode on.
        g_Unattended = FALSE;
        // 5 is the installing page. A run that finishes moves on to 6, the completion page, while
        // a stopped one stays at 5.
        StateManager::state = 5;
    }
    void TearDown() override
    {
        // The window is closed while the fixture's settings are still in place. The base class
        // restores them afterwards.
        testing_support::CloseWizard(builder);
        PackageInstallationTest::TearDown();
    }

    GtkProgressBar* Bar() { return GTK_PROGRESS_BAR(gtk_builder_get_object(builder, "installingProgressBar")); }

    std::string DetailsText()
    {
        return testing_support::BufferText(
            GTK_TEXT_BUFFER(gtk_builder_get_object(builder, "installationDetailsBuffer")));
    }

    // Runs the installation the way the installing page does: scheduled, then
    // carried out by the main loop.
    std::string RunInstallation()
    {
        StdoutCapture capture;
        Installation::DoInstallation();
        testing_support::DrainEvents();
        return capture.Finish();
    }

    GtkBuilder* builder = nullptr;
};

TEST_F(PackageInstallationWizardTest, SuccessfulRunFillsTheBarAndLogAndMovesOn)
{
    const std::string editor = TarXz({File("Editor/Orvex", "editor")});
    const std::string linuxSupport = Pkg("/Applications/Orvex/PlaybackEngines/LinuxSupport", {File("./player", "p")});
    ComponentManager::components = {DownloadedComponent("Editor", editor),
                                    DownloadedComponent("Linux", linuxSupport)};
    GtkTextBuffer* buffer = GTK_TEXT_BUFFER(gtk_builder_get_object(builder, "installationDetailsBuffer"));
    // Old text is planted so that the exact comparison below fails unless the run clears the log
    // first.
    gtk_text_buffer_set_text(buffer, "left from an earlier run", -1);
    const std::string out = RunInstallation();
    // With a window, status goes to the progress bar and details to the log buffer, so stdout
    // stays empty.
    EXPECT_EQ(out, "");
    EXPECT_DOUBLE_EQ(gtk_progress_bar_get_fraction(Bar()), 1.0);
    EXPECT_STREQ(gtk_progress_bar_get_text(Bar()), "Installing Linux");
    const std::string rule = "========================\n";
    EXPECT_EQ(DetailsText(), "Extracting " + editor + "\n" + rule + "Editor/Orvex\n\n\n" +
                                 "Extracting " + linuxSupport + "\n" + rule + "./player\n\n\n");
    EXPECT_TRUE(PathExists(installFolder + "/Editor/Data/PlaybackEngines/LinuxSupport/player"));
    EXPECT_EQ(StateManager::state, 6);
}

TEST_F(PackageInstallationWizardTest, EmptyListGoesStraightToTheCompletionPage)
{
    RunInstallation();
    // No components means no steps, yet the run must still advance the page.
    EXPECT_EQ(Installation::stepCount, 0u);
    EXPECT_EQ(StateManager::state, 6);
}

// The test fills in response, and the callback fills in the rest. The texts are copied into
// strings because the dialog's own may be gone once it is answered. The record lives on the test's
// stack, so the timer using it must not outlast it.
struct DialogAnswer {
    gint response = 0;
    bool seen = false;
    std::string title;
    bool transientForMainWindow = false;
    std::string stopLabel;
    std::string continueLabel;
};

// Timer callback that polls for the dialog, since the test itself is inside RunInstallation while
// the dialog waits. It stays scheduled until a dialog is visible, answers it once and then removes
// itself.
gboolean AnswerFailureDialog(gpointer data)
{
    auto* answer = static_cast<DialogAnswer*>(data);
    GtkDialog* dialog = testing_support::VisibleDialog();
    if (!dialog)
        return G_SOURCE_CONTINUE;
    answer->seen = true;
    answer->title = gtk_window_get_title(GTK_WINDOW(dialog));
    answer->transientForMainWindow =
        gtk_window_get_transient_for(GTK_WINDOW(dialog)) == GTK_WINDOW(GetObject("mainWindow"));
    GtkWidget* stop = gtk_dialog_get_widget_for_response(dialog, 0);
    GtkWidget* go = gtk_dialog_get_widget_for_response(dialog, 1);
    // A missing button gives an empty label, so the test fails on the comparison instead of
    // crashing.
    answer->stopLabel = stop ? gtk_button_get_label(GTK_BUTTON(stop)) : "";
    answer->continueLabel = go ? gtk_button_get_label(GTK_BUTTON(go)) : "";
    // Comes last because the answer may close the dialog, after which its title and buttons cannot
    // be read.
    gtk_dialog_response(dialog, answer->response);
    return G_SOURCE_REMOVE;
}

TEST_F(PackageInstallationWizardTest, FailureDialogStopsOrContinues)
{
    const std::string broken = root + "/Broken.tar.xz";
    WriteFile(broken, "not an archive");
    const std::string good = TarXz({File("good.txt", "good")});
    // Only response 0 stops the run. Closing the window sends GTK_RESPONSE_DELETE_EVENT, a
    // negative value, and counts as continuing.
    struct Case {
        const char* name;
        gint response;
        bool goodInstalled;
        int finalState;
    } cases[] = {
        {"quit stops the run on this page", 0, false, 5},
        {"continue goes on", 1, true, 6},
        {"closing the dialog goes on", GTK_RESPONSE_DELETE_EVENT, true, 6},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        StateManager::state = 5;
        // The row before may have installed this file, and it would then look like this row's
        // result. In the first row there is nothing to remove and the call just fails.
        g_unlink((installFolder + "/good.txt").c_str());
        ComponentManager::Cleanup();
        ComponentManager::components = {DownloadedComponent("Broken", broken), DownloadedComponent("Good", good)};
        DialogAnswer answer;
        answer.response = c.response;
        // Has to be scheduled before the run, because the dialog appears, and must be answered,
        // inside RunInstallation.
        const guint timer = g_timeout_add(20, AnswerFailureDialog, &answer);
        RunInstallation();
        // After answering, the callback has already removed its source, and removing it twice
        // makes GLib complain. Without an answer the timer is still live and would later write to
        // a dead stack variable.
        if (!answer.seen)
            g_source_remove(timer);
        ASSERT_TRUE(answer.seen);
        EXPECT_EQ(answer.title, "Installation failed");
        EXPECT_TRUE(answer.transientForMainWindow);
        EXPECT_EQ(answer.stopLabel, "gtk-quit");
        EXPECT_EQ(answer.continueLabel, "Continue");
        EXPECT_EQ(PathExists(installFolder + "/good.txt"), c.goodInstalled);
        // The first row leaves the flag set and the second expects it clear, so each run has to
        // reset it when it starts.
        EXPECT_EQ(Installation::shouldCancel, c.response == 0);
        EXPECT_EQ(StateManager::state, c.finalState);
    }
}

TEST_F(PackageInstallationWizardTest, DetailsViewFollowsTheToggle)
{
    GtkToggleButton* toggle = GTK_TOGGLE_BUTTON(gtk_builder_get_object(builder, "showInstallationDetailsButton"));
    GtkWidget* view = GTK_WIDGET(gtk_builder_get_object(builder, "installationDetailsScrollView"));
    EXPECT_FALSE(gtk_widget_get_visible(view));
    gtk_toggle_button_set_active(toggle, TRUE);
    EXPECT_TRUE(gtk_widget_get_visible(view));
    gtk_toggle_button_set_active(toggle, FALSE);
    EXPECT_FALSE(gtk_widget_get_visible(view));
}

} // namespace

// The window's Cancel button runs the shutdown sequence from inside the
// installation (in one of its event pumps) before it quits: the install list is
// deleted and a folder the installer made goes to the trash. The run must stop
// without touching the deleted records, writing again, or asking anything.
struct CancelPoint {
    int atFractionChange; // the run is cancelled in the pump after this change
    int changesSeen = 0;
};

// Idle callback that does what the window's Cancel button does, once.
gboolean CancelTheWholeRun(gpointer)
{
    CleanupEverything(false);
    return G_SOURCE_REMOVE;
}

// Counts changes of the bar and, at the chosen one, only queues the shutdown. It therefore runs in
// the installer's next event pump and not in the middle of setting the bar. The equality test
// queues it once: with a target of 2, the third change does nothing more.
void CancelAtFractionChange(GObject*, GParamSpec*, gpointer data)
{
    auto* point = static_cast<CancelPoint*>(data);
    if (++point->changesSeen == point->atFractionChange)
        g_idle_add(CancelTheWholeRun, nullptr);
}

TEST_F(PackageInstallationWizardTest, CancelOfTheWholeRunStopsAtOnceWithoutTouchingTheList)
{
    // Bar changes with a .pkg of two xar entries and a two-entry payload first in a
    // list of two: 1 "Preparing", 2 and 3 the xar entries, 4 "Installing", 5 and 6
    // the payload entries.
    struct Case {
        const char* name;
        int atFractionChange;
    } cases[] = {
        {"while preparing", 1},
        {"inside the outer archive", 2},
        {"while starting the payload", 4},
        {"inside the payload", 5},
    };
    const std::string pkg = Pkg("/Applications/Orvex", {File("./one.txt", "1"), File("./two.txt", "2")});
    const std::string archive = TarXz({File("later.txt", "later")});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        StateManager::state = 5;
        // The previous row's cancel trashed the folder, so it is made again. Together with
        // createdInstallLocation it tells the shutdown that the installer owns the folder and
        // should trash it.
        ASSERT_EQ(g_mkdir_with_parents(installFolder.c_str(), 0755), 0);
        GetInstallationSettings()->createdInstallLocation = true;
        ComponentManager::components = {DownloadedComponent("Package", pkg), DownloadedComponent("Archive", archive)};
        const std::set<std::string> temporaryBefore = ListFolder(g_get_tmp_dir());
        CancelPoint point{c.atFractionChange};
        const gulong handler =
            g_signal_connect(Bar(), "notify::fraction", G_CALLBACK(CancelAtFractionChange), &point);
        DialogAnswer answer;
        // If a dialog appears against expectation, answering with continue keeps the test from
        // hanging, and answer.seen then reports it.
        answer.response = 1;
        const guint timer = g_timeout_add(20, AnswerFailureDialog, &answer);
        RunInstallation();
        if (!answer.seen)
            g_source_remove(timer);
        // The handler points at this row's CancelPoint, which is about to go out of scope.
        g_signal_handler_disconnect(Bar(), handler);
        // Makes sure the cancel was really triggered, as the checks below would otherwise say
        // nothing about it.
        EXPECT_GE(point.changesSeen, c.atFractionChange);
        EXPECT_FALSE(answer.seen) << "a cancelled run asked about a failed package";
        EXPECT_TRUE(ComponentManager::components.empty());
        EXPECT_FALSE(PathExists(installFolder)) << "the trashed install folder was made again";
        EXPECT_EQ(ListFolder(g_get_tmp_dir()), temporaryBefore) << "temporary folder left behind";
        EXPECT_EQ(StateManager::state, 5);
        // TearDown does not reset this flag, so it is cleared here before it can affect other
        // tests.
        GetInstallationSettings()->createdInstallLocation = false;
    }
}
