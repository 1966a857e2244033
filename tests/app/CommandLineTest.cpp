// The command line of the real executable, without a display unless a case asks for one.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <set>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include <glib.h>
#include <json-glib/json-glib.h>
#include <unistd.h>

#include "OrvexConfig.h"
#include "support/Folders.h"
#include "support/TestSupport.h"

using testing_support::ProgramRun;
using testing_support::RunOrvexSetup;

namespace {

// Each of these is the whole of standard output for a refused run and is compared by equality, so
// the newline at its end belongs to it.
const char* const kNoDisplay = "GTK cannot open DISPLAY. Are you trying to run --unattended or --list-components?\n";
const char* const kNeedsInstallLocation = "Error: Unattended installations must provide install location\n";
const char* const kNeedsDownloadLocation =
    "Error: Local component list requires local component cache (download-location)\n";
// Used in two ways: as the text a wizard run's output must start with, and joined in front of
// another message when the run is refused right after the warning.
const char* const kWizardOnlyWarning =
    "Warning: install-location, download-location, and components are only for unattended builds\n";

// The three sections cover the three states a component can have: Editor is mandatory, Docs is
// only selected by default, Extras is neither. Docs alone has a checksum, in upper case, so that
// the JSON case can see it come out in lower case. The doubled backslash puts a backslash and an n
// into the file, not a line break.
const char* const kThreeComponents =
    "# comments are not part of the list\n"
    "[Editor]\ntitle=Orvex Editor\ndescription=The editor\nurl=Editor.tar.xz\ninstall=true\nmandatory=true\n"
    "[Docs]\ntitle=Documentation\ndescription=Manual with a \\n kept raw\nurl=Docs.pkg\ninstall=true\n"
    "sha256=ABABABABABABABABABABABABABABABABABABABABABABABABABABABABABABABAB\n"
    "[Extras]\ntitle=Extras\ndescription=Optional things\nurl=Extras.pkg\n";

// A build without a trusted key says so once, before the list.
const char* const kNotVerified = "Component lists are not verified: no signing key is trusted\n";

// What the plain listing prints for kThreeComponents, the unverified notice included. Editor has
// both install=true and mandatory=true and is marked '!', so mandatory wins over selected by
// default.
const char* const kThreeComponentsListed =
    "Component lists are not verified: no signing key is trusted\n"
    "Usage:\n"
    "  For default component set, do not specify --components.\n"
    "  For all components: --components=All\n"
    "  For select components: --components=(comma separated list)\n"
    "Available components (case sensitive):\n"
    " (!) Editor: The editor\n"
    " (*) Docs: Manual with a \\n kept raw\n"
    " ( ) Extras: Optional things\n"
    "Key: '!' = required; '*' = selected by default.\n";

// A temporary folder for one test with a good component list and a file that is no list. A table
// of cases shares one fixture, so what one run leaves behind is there for the next.
struct Fixture {
    // Must stay the first member: members are initialised in the order of their declaration, and
    // the two paths below are built from it.
    std::string folder = testing_support::MakeTempFolder("cli");
    std::string list = folder + "/components.ini";
    // This file exists but cannot be parsed, unlike DIR/none.ini, which is never made; the two
    // cases cover both ways in which loading can fail.
    std::string notAKeyFile = folder + "/garbage.ini";
    Fixture()
    {
        testing_support::WriteFile(list, kThreeComponents);
        testing_support::WriteFile(notAKeyFile, "<html>this is not a key file</html>\n");
    }
    // Stands in for the placeholders of a case's arguments and expected output.
    std::string Expand(std::string text) const
    {
        // The words are matched anywhere in the text and in upper case only, so
        // "--list-components" stays as it is while "DIR/none.ini" becomes the fixture's folder
        // followed by "/none.ini". The passes run in this order, and a path put in by an earlier
        // pass is searched again by the later ones.
        const std::pair<const char*, std::string> placeholders[] = {
            {"GARBAGE", notAKeyFile}, {"LIST", list}, {"DIR", folder}};
        for (const auto& placeholder : placeholders) {
            // The search goes on behind the text just put in. Starting again at the same place
            // would never end if a path contained its own placeholder.
            for (size_t at = text.find(placeholder.first); at != std::string::npos;
                 at = text.find(placeholder.first, at + placeholder.second.size()))
                text.replace(at, strlen(placeholder.first), placeholder.second);
        }
        return text;
    }
};

// One run and what it must give. Arguments may hold the placeholders of Fixture::Expand; the
// expected output may hold them only where the test expands it as well.
struct Case {
    const char* name;
    std::vector<std::string> arguments;
    int exitStatus;
    std::string expectedOutput; // the whole of standard output
};

} // namespace

TEST(CommandLine, ValidationAndListModeWithoutDisplay)
{
    Fixture fixture;
    // Besides the single messages, the table pins which check comes first. With -u and no -l the
    // install location is missed before anything else; with -l given and a local list, the
    // download location is missed next. "-u -L" lists the components and exits 0, although as an
    // unattended run it would lack its install location.
    const Case cases[] = {
        {"no options needs a display", {}, 1, kNoDisplay},
        {"wizard options still need a display", {"--components=All"}, 1, kNoDisplay},
        {"unattended without install location", {"--unattended"}, 1, kNeedsInstallLocation},
        {"short unattended without install location", {"-u", "-c", "All"}, 1, kNeedsInstallLocation},
        {"local list without download folder", {"-u", "-l", "DIR", "--use-component-list", "LIST"}, 1,
         kNeedsDownloadLocation},
        {"list mode needs no download folder", {"--list-components", "--use-component-list", "LIST"}, 0,
         kThreeComponentsListed},
        {"list mode wins over unattended", {"-u", "-L", "--use-component-list", "LIST"}, 0, kThreeComponentsListed},
        {"missing component list", {"-L", "--use-component-list", "DIR/none.ini"}, 1,
         "Error loading components from 'DIR/none.ini', aborting\n"},
        {"component list that is no key file", {"-L", "--use-component-list", "GARBAGE"}, 1,
         "Error loading components from 'GARBAGE', aborting\n"},
        {"download only without download folder", {"-u", "--download-only", "-l", "DIR"}, 1,
         "Error: --download-only requires a download location (--download-location)\n"},
        {"json without list mode", {"-u", "--json", "-l", "DIR"}, 1, "Error: --json is only for --list-components\n"},
        {"report into a missing folder", {"-u", "-l", "DIR", "--report", "DIR/missing/report.json"}, 1,
         "Error: The folder of the report 'DIR/missing/report.json' does not exist\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ProgramRun run;
        for (const std::string& argument : c.arguments)
            run.arguments.push_back(fixture.Expand(argument));
        // The run asks for no display, so a case that got as far as the wizard would end with
        // kNoDisplay instead of the message expected here.
        auto result = RunOrvexSetup(run);
        EXPECT_EQ(result.exitStatus, c.exitStatus);
        // Messages quote paths as they were given, so the expected text goes through the same
        // expansion as the arguments.
        EXPECT_EQ(result.out, fixture.Expand(c.expectedOutput));
        // Refusals go to standard output too; anything on standard error, such as a warning from a
        // library, fails the case.
        EXPECT_EQ(result.err, "");
    }
}

// The report may not take the place of the run's own files: found at option
// checking where the folders tell, once the list is loaded where its packages
// do, and in either case before any package is touched. Folders are matched as
// they are on disk, however the options spell them.
TEST(CommandLine, ReportInThePlaceOfTheRunsOwnFilesIsRefused)
{
    Fixture fixture;
    const std::string install = fixture.folder + "/Orvex";
    const std::string packages = fixture.folder + "/packages";
    // Makes the install folder and the staging folder in it in one call. The staging folder stays
    // empty, so a report written into it would show in the listing at the end of each case.
    ASSERT_EQ(g_mkdir_with_parents((install + "/.orvex-staging-0a1b2c3d").c_str(), 0755), 0);
    ASSERT_EQ(g_mkdir_with_parents(packages.c_str(), 0755), 0);
    // The target is relative to the folder that holds the link, so "same" is a second name for the
    // install folder. Comparing paths as text would miss it; the cases through "same" need the
    // folders compared as they are on disk.
    ASSERT_EQ(symlink("Orvex", (fixture.folder + "/same").c_str()), 0);
    // Files that a report could replace, each with a known content to compare later. Docs.pkg and
    // Extras.pkg are left out on purpose: cases below name them as the report, and they must be
    // refused although no such file exists yet.
    const std::vector<std::string> kept = {install + "/.orvex-install.ini", install + "/.orvex-install.lock",
                                           packages + "/Editor.tar.xz", packages + "/Editor.tar.xz.part",
                                           packages + "/Editor.tar.xz.part.validator"};
    for (const std::string& path : kept)
        testing_support::WriteFile(path, "kept");
    // Taken once, before the first run. All cases work on the same folders, so a file left by one
    // of them fails that case and the ones after it.
    const std::set<std::string> installBefore = testing_support::ListFolder(install);
    const std::set<std::string> packagesBefore = testing_support::ListFolder(packages);

    // Without -c the default components are chosen, here Editor and Docs. The case
    // "packageNotChosen" adds "-c Editor" and still expects Extras.pkg to be refused: every
    // package of the list counts, not only the chosen ones.
    const std::vector<std::string> installRun = {"-u", "--accept-license", "--use-component-list", "LIST", "-d",
                                               "DIR/packages", "-l", "DIR/Orvex"};
    // The first cases aim at the folders and at files with fixed names in the install folder,
    // which are known from the options alone. The later ones aim at package files, whose names
    // come from the url entries of the list, so the refusal has to wait until the list is loaded.
    // Trailing slashes and the link are there to vary the spelling of the same folder.
    struct ReportCase {
        const char* name;
        std::vector<std::string> arguments; // before --report
        std::string report;
        std::string overwritten;
        bool atOptionChecking; // otherwise once the list is loaded
        bool inFolder;         // run in DIR
    } cases[] = {
        {"receipt", installRun, "DIR/Orvex/.orvex-install.ini", "the receipt of the install location", true, false},
        {"receiptThroughALink", installRun, "DIR/same/.orvex-install.ini", "the receipt of the install location", true,
         false},
        {"relativeReportAndInstallFolderThroughALink",
         {"-u", "--accept-license", "--use-component-list", "LIST", "-d", "packages", "-l", "same/"},
         "Orvex/.orvex-install.ini", "the receipt of the install location", true, true},
        {"installFolderNotMadeYet",
         {"-u", "--accept-license", "--use-component-list", "LIST", "-d", "DIR/packages", "-l", "DIR/Fresh/"},
         "DIR/Fresh", "the install location", true, false},
        {"downloadFolderNotMadeYet",
         {"-u", "--accept-license", "--use-component-list", "LIST", "-d", "DIR/FreshPackages", "-l", "DIR/Orvex"},
         "DIR/FreshPackages", "the download location", true, false},
        {"lock", installRun, "DIR/Orvex/.orvex-install.lock", "the install lock", true, false},
        {"insideAStagingFolder", installRun, "DIR/same/.orvex-staging-0a1b2c3d/report.json",
         "a staging folder of the install location", true, false},
        {"package", installRun, "DIR/packages/Editor.tar.xz", "the package 'Editor.tar.xz'", false, false},
        {"packageNotChosen",
         {"-u", "--accept-license", "--use-component-list", "LIST", "-d", "DIR/packages", "-l", "DIR/Orvex", "-c",
          "Editor"},
         "DIR/packages/Extras.pkg", "the package 'Extras.pkg'", false, false},
        {"partialDownload", installRun, "DIR/packages/Editor.tar.xz.part",
         "the partial download of the package 'Editor.tar.xz'", false, false},
        {"validator", installRun, "DIR/packages/Editor.tar.xz.part.validator",
         "the partial download of the package 'Editor.tar.xz'", false, false},
        {"downloadOnly", {"-u", "--accept-license", "--use-component-list", "LIST", "--download-only", "-d",
                          "DIR/packages/"},
         "DIR/packages/Docs.pkg", "the package 'Docs.pkg'", false, false},
    };
    for (const ReportCase& c : cases) {
        SCOPED_TRACE(c.name);
        ProgramRun run;
        for (const std::string& argument : c.arguments)
            run.arguments.push_back(fixture.Expand(argument));
        // The report option goes last, after the case's own arguments, so installRun can be shared
        // unchanged by the cases.
        run.arguments.insert(run.arguments.end(), {"--report", fixture.Expand(c.report)});
        // The relative paths of that case, "packages", "same/" and "Orvex/.orvex-install.ini",
        // mean the fixture's folders only when the run starts there.
        if (c.inFolder)
            run.workingDirectory = fixture.folder;
        auto result = RunOrvexSetup(run);
        EXPECT_EQ(result.exitStatus, 1);
        // The refusal quotes the report as the user spelled it: a path through "same" is shown
        // with "same", even though it was matched as the install folder.
        const std::string refusal =
            "Error: --report '" + fixture.Expand(c.report) + "' would overwrite " + c.overwritten + ", aborting";
        // At option checking nothing has been printed before, so the refusal is the whole output.
        if (c.atOptionChecking) {
            EXPECT_EQ(result.out, refusal + "\n");
        } else {
            // Loading the list may print lines of its own first, so only the last line is
            // compared. The missing "Verifying" shows that the run stopped before it checked a
            // package.
            const std::vector<std::string> lines = testing_support::SplitLines(result.out);
            ASSERT_FALSE(lines.empty());
            EXPECT_EQ(lines.back(), refusal);
            EXPECT_EQ(result.out.find("Verifying"), std::string::npos) << result.out;
        }
        // Exit status and message alone would not show a file that was opened for writing before
        // the refusal; contents and listings do.
        for (const std::string& path : kept)
            EXPECT_EQ(testing_support::ReadFile(path), "kept") << path;
        EXPECT_EQ(testing_support::ListFolder(install), installBefore);
        EXPECT_EQ(testing_support::ListFolder(install + "/.orvex-staging-0a1b2c3d"), std::set<std::string>());
        EXPECT_EQ(testing_support::ListFolder(packages), packagesBefore);
        // The complete list of names also shows that "Fresh" and "FreshPackages" were not made,
        // although two of the cases name them as the install or download folder.
        EXPECT_EQ(testing_support::ListFolder(fixture.folder),
                  (std::set<std::string>{"components.ini", "garbage.ini", "Orvex", "packages", "same"}));
    }
}

// The version, and arguments the parser does not know, are answered before
// any display is opened and whatever the mode; GTK's own options still work
// in the wizard.
TEST(CommandLine, VersionAndUnknownArgumentsNeedNoDisplay)
{
    Fixture fixture;
    // Taken from the build's own configuration, so a new version number needs no change here.
    const std::string version = std::string("OrvexSetup ") + OrvexConfig::OrvexVersion + "\n";
    // Null when the suite runs without a display; it is tested before a case that needs one is
    // started.
    const char* const display = getenv("DISPLAY");
    // The version wins over everything beside it, even over "--json", a mistyped mode and an extra
    // argument in one command line. Among unknown arguments the first is named, without its value:
    // "--compnents=All" is reported as "--compnents", and "-uz" as "-z", since u is known.
    // "--display" is unknown only in a console run. A missing value is the one message that begins
    // with the path of the executable.
    struct ArgumentCase {
        const char* name;
        std::vector<std::string> arguments;
        bool withDisplay;
        int exitStatus;
        std::string expectedOutput;
    } cases[] = {
        {"version", {"--version"}, false, 0, version},
        {"version in the wizard", {"--version"}, true, 0, version},
        {"version with an install", {"-u", "-l", "DIR/Orvex", "--accept-license", "--version"}, false, 0, version},
        {"version in list mode", {"-L", "--use-component-list", "LIST", "--version"}, false, 0, version},
        {"version before invalid options", {"--version", "--json", "--unatended", "extra"}, false, 0, version},
        {"mistyped mode", {"--unatended"}, false, 1, "Unknown option --unatended (see --help)\n"},
        {"mistyped mode with a display", {"--unatended", "-d", "DIR", "--use-component-list", "LIST"}, true, 1,
         "Unknown option --unatended (see --help)\n"},
        {"unknown in unattended mode", {"-u", "--no-such-option"}, false, 1,
         "Unknown option --no-such-option (see --help)\n"},
        {"unknown in list mode", {"-L", "--no-such-option"}, false, 1, "Unknown option --no-such-option (see --help)\n"},
        {"unknown with a value", {"-u", "--compnents=All"}, false, 1, "Unknown option --compnents (see --help)\n"},
        {"unknown short option among known ones", {"-uz", "-l", "DIR/Orvex"}, false, 1,
         "Unknown option -z (see --help)\n"},
        {"gtk option in a console run", {"-u", "--display", ":0"}, false, 1, "Unknown option --display (see --help)\n"},
        {"extra argument", {"-u", "-l", "DIR/Orvex", "--accept-license", "Orvex"}, false, 1,
         "Unknown option Orvex (see --help)\n"},
        {"extra argument in the wizard", {"setup.ini"}, false, 1, "Unknown option setup.ini (see --help)\n"},
        {"extra argument after the end of options", {"-L", "--use-component-list", "LIST", "--", "-x"}, false, 1,
         "Unknown option -x (see --help)\n"},
        {"first of several", {"-u", "one", "--two"}, false, 1, "Unknown option one (see --help)\n"},
        {"missing value", {"-u", "--install-location"}, false, 1,
         std::string(ORVEX_SETUP_EXECUTABLE) + ": Missing argument for --install-location\n"},
    };
    for (const ArgumentCase& c : cases) {
        SCOPED_TRACE(c.name);
        // A missing display counts as a failure and not as a skip, since the other cases must
        // still run and a skip would end the whole test. The case itself is left out, as it could
        // not tell anything.
        if (c.withDisplay && !display) {
            ADD_FAILURE() << "needs a display (the suite runs under Xvfb)";
            continue;
        }
        ProgramRun run;
        run.withDisplay = c.withDisplay;
        // A run that wrongly opens the wizard would wait in its main loop for a user; the limit
        // ends it and sets timedOut, which is checked first because it explains the failures after
        // it.
        run.timeoutSeconds = 10;
        for (const std::string& argument : c.arguments)
            run.arguments.push_back(fixture.Expand(argument));
        auto result = RunOrvexSetup(run);
        EXPECT_FALSE(result.timedOut) << "a window was opened";
        EXPECT_EQ(result.exitStatus, c.exitStatus);
        EXPECT_EQ(result.out, fixture.Expand(c.expectedOutput));
        EXPECT_EQ(result.err, "");
    }
}

// A name that differs from a component only in case is refused like any
// unknown one, and the component it most likely means is offered.
TEST(CommandLine, ComponentNameDifferingInCaseIsRefusedWithAHint)
{
    Fixture fixture;
    ProgramRun run;
    // One exact name, two that differ only in case and one that matches nothing. The exact one
    // must not save the run: a single unknown name refuses the whole request.
    run.arguments = {"-u", "--accept-license", "-l", fixture.folder + "/Orvex", "-d", fixture.folder,
                     "--use-component-list", fixture.list, "-c", "Extras,editor,Nothing,DOCS"};
    auto result = RunOrvexSetup(run);
    EXPECT_EQ(result.exitStatus, 1);
    // The unknown names come in the order of the request, and Extras is not among them. The hints
    // come last and in the same order; "Nothing" gets none because no component is like it. Only
    // the end of the output is compared, so lines printed earlier do not matter.
    const std::string tail = "Unknown component 'editor' requested\n"
                             "Unknown component 'Nothing' requested\n"
                             "Unknown component 'DOCS' requested\n"
                             "Available components: Editor,Docs,Extras\n"
                             "Unknown components requested, aborting\n"
                             "Did you mean 'Editor'?\n"
                             "Did you mean 'Docs'?\n";
    // Has to be an ASSERT: with a shorter output the subtraction below would wrap round to a huge
    // position and substr would throw.
    ASSERT_GE(result.out.size(), tail.size()) << result.out;
    EXPECT_EQ(result.out.substr(result.out.size() - tail.size()), tail) << result.out;
    // The names are checked before the install folder is made, so a refused request leaves no
    // empty folder behind.
    EXPECT_FALSE(testing_support::PathExists(fixture.folder + "/Orvex"));
}

TEST(CommandLine, HelpNeedsNoDisplayAndListsOnlyOurOptions)
{
    ProgramRun run;
    run.arguments = {"--help"};
    auto result = RunOrvexSetup(run);
    EXPECT_EQ(result.exitStatus, 0);
    // Options and descriptions are looked for separately, so the width of the column between them
    // may change. Each must appear somewhere in the output; their order is not checked here.
    const char* const lines[] = {
        "-i, --inifile=FILE",
        "Use local ini file FILE",
        "-u, --unattended",
        "Perform unattended install",
        "-L, --list-components",
        "List available components to install",
        "-l, --install-location=LOCATION",
        "Use install location LOCATION in unattended mode",
        "-d, --download-location=LOCATION",
        "Use download location LOCATION in unattended mode",
        "-c, --components=COMPONENTS",
        "Install comma separated list of components",
        "--save-component-list=FILE",
        "Save component list to FILE",
        "--use-component-list=FILE",
        "Use component list from FILE",
        "-v, --verbose",
        "Print verbose output",
        "--accept-license",
        "Accept the license agreement without showing it in unattended mode",
        "--download-only",
        "Download and verify the packages into the download location, install nothing",
        "--reinstall",
        "Install the components again even when the install location has them",
        "--report=FILE",
        "Write a JSON report of the unattended run to FILE",
        "--json",
        "Print the list of --list-components as JSON",
        "--version",
        "Print the version of OrvexSetup and exit",
    };
    for (const char* line : lines)
        EXPECT_NE(result.out.find(line), std::string::npos) << line;
    EXPECT_EQ(result.out.find("--display"), std::string::npos) << "GTK's options are not listed";
    // A sample of the order: find gives the first place of each. The loop above has already
    // required both, so neither position can be npos without a failure.
    EXPECT_LT(result.out.find("--inifile"), result.out.find("--verbose")) << "table order";
}

TEST(CommandLine, OptionValuesNeverReachAShell)
{
    Fixture fixture;
    // Exists only if some shell has run the command hidden in the option's value below.
    const std::string marker = fixture.folder + "/shell-ran";
    ProgramRun run;
    // The value holds both forms of command substitution, $(...) and backquotes. Taken literally
    // it is the name of a list file that does not exist, so the run fails with status 1 and makes
    // no marker.
    run.arguments = {"-L", "--use-component-list", "$(touch " + marker + ");`touch " + marker + "`"};
    auto result = RunOrvexSetup(run);
    EXPECT_EQ(result.exitStatus, 1);
    EXPECT_FALSE(testing_support::PathExists(marker));
}

TEST(CommandLine, WizardWarnsAboutConsoleOptionsAndOpensTheWindow)
{
    if (!getenv("DISPLAY"))
        GTEST_SKIP() << "needs a display (the suite runs under Xvfb)";
    Fixture fixture;
    // The two flags stand for two separate warnings: one for the locations and components, one for
    // options that mean something in unattended runs only.
    struct WizardCase {
        const char* name;
        std::vector<std::string> arguments;
        bool warns;
        bool warnsOfConsoleOnlyOptions;
    };
    // "-d" alone brings no warning, because the wizard itself needs it with a local list; adding
    // "-l" or "--components" does. Each case gives "-d" with the list, or the run would be refused
    // before the window opens. getenv cannot return null here, as the test has been skipped in
    // that case.
    const WizardCase cases[] = {
        {"components", {"--components=All", "-d", "DIR", "--use-component-list", "LIST"}, true, false},
        {"install location", {"-l", "DIR", "-d", "DIR", "--use-component-list", "LIST"}, true, false},
        {"download location with a local list", {"-d", "DIR", "--use-component-list", "LIST"}, false, false},
        {"console-only options", {"--accept-license", "--report", "DIR/r.json", "-d", "DIR", "--use-component-list",
                                  "LIST"}, false, true},
        {"gtk's own option", {"--display", getenv("DISPLAY"), "-d", "DIR", "--use-component-list", "LIST"}, false,
         false},
    };
    for (const WizardCase& c : cases) {
        SCOPED_TRACE(c.name);
        ProgramRun run;
        run.withDisplay = true;
        run.timeoutSeconds = 4; // the window stays open until the test ends it
        for (const std::string& argument : c.arguments)
            run.arguments.push_back(fixture.Expand(argument));
        auto result = RunOrvexSetup(run);
        // Here running into the time limit is the success: the window is open and waits for the
        // user. There is no exit status to check, since the run was stopped from outside.
        EXPECT_TRUE(result.timedOut) << "the main loop should still run: " << result.out;
        // Searching backwards from position 0 can match only at the very start, so this asks
        // whether the output begins with the warning, not whether it is somewhere in it.
        EXPECT_EQ(result.out.rfind(kWizardOnlyWarning, 0) == 0, c.warns) << result.out;
        // The warning is one fixed line that names all four options, though the case gives only
        // two of them. It may stand anywhere in the output.
        EXPECT_EQ(result.out.find("Warning: accept-license, download-only, reinstall and report are only for "
                                  "unattended builds\n") != std::string::npos,
                  c.warnsOfConsoleOnlyOptions)
            << result.out;
    }
}

// The local-list check holds in the wizard too: the run ends before any window opens.
TEST(CommandLine, WizardRefusesLocalListWithoutDownloadFolder)
{
    if (!getenv("DISPLAY"))
        GTEST_SKIP() << "needs a display (the suite runs under Xvfb)";
    Fixture fixture;
    // The second case pins the order: the warning about "--components" is printed first, then the
    // refusal ends the run.
    const Case cases[] = {
        {"local list alone", {"--use-component-list", "LIST"}, 1, kNeedsDownloadLocation},
        {"after the warning", {"--components=All", "--use-component-list", "LIST"}, 1,
         std::string(kWizardOnlyWarning) + kNeedsDownloadLocation},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ProgramRun run;
        run.withDisplay = true;
        // Reached only if a window was opened after all; a refused run ends by itself well before.
        run.timeoutSeconds = 10;
        for (const std::string& argument : c.arguments)
            run.arguments.push_back(fixture.Expand(argument));
        auto result = RunOrvexSetup(run);
        EXPECT_FALSE(result.timedOut) << "a window was opened";
        EXPECT_EQ(result.exitStatus, c.exitStatus);
        // Neither expected text holds a placeholder, so it is compared without being expanded.
        EXPECT_EQ(result.out, c.expectedOutput);
    }
}

// Cron jobs, containers and service units run in the C locale: paths are file
// names, taken byte for byte, not text to convert.
TEST(CommandLine, PathOptionsAreFileNamesInTheCLocale)
{
    Fixture fixture;
    // Neither this folder nor the next exists before the run. The accented letter is two bytes in
    // UTF-8 here and a single byte below, and both lie outside ASCII, so a conversion from the C
    // locale's character set would refuse either path.
    const std::string install = fixture.folder + "/Jos\xC3\xA9/Orvex";
    const std::string downloads = fixture.folder + "/Paquets-\xE9"; // Latin-1, not even UTF-8
    ProgramRun run;
    run.arguments = {"-u", "--accept-license", "-l", install, "-d", downloads, "--use-component-list", fixture.list,
                     "--components", "Editor"};
    // LC_ALL overrides LANG and the other locale variables, so the result does not depend on the
    // locale of whoever runs the suite.
    run.environment = {{"LC_ALL", "C"}, {"LANG", "C"}};
    auto result = RunOrvexSetup(run);
    // The words GLib uses when an option's value cannot be converted to UTF-8, which happens if a
    // path is declared as text and not as a file name.
    EXPECT_EQ(result.out.find("Invalid byte sequence"), std::string::npos) << result.out;
    // The message must carry both paths with the bytes they were given, with nothing escaped or
    // replaced.
    EXPECT_NE(result.out.find("\nBeginning unattended installation to '" + install + "', downloading packages to '" +
                              downloads + "'\n"),
              std::string::npos)
        << result.out;
    // Both folders are found under the exact bytes of the options, which shows that the paths were
    // also used unchanged on disk and not only printed so.
    EXPECT_TRUE(g_file_test(install.c_str(), G_FILE_TEST_IS_DIR));
    EXPECT_TRUE(g_file_test(downloads.c_str(), G_FILE_TEST_IS_DIR));
    // The local list names a package the download folder does not have.
    EXPECT_NE(result.out.find("Checksum failed for '" + downloads + "/Editor.tar.xz', skipping\n"), std::string::npos);
    // Editor is the only component chosen and it is skipped, so the run must not end as a success.
    EXPECT_EQ(result.exitStatus, 1);
}

TEST(CommandLine, HomeFolderOfAUserWhoDoesNotExistEndsTheRun)
{
    Fixture fixture;
    ProgramRun run;
    // No shell is between the test and the program, so the "~" arrives as written and the program
    // has to look up the user itself.
    run.arguments = {"-u", "--accept-license", "-l", "~orvex-no-such-user/Orvex", "-d", fixture.folder,
                     "--use-component-list", fixture.list};
    auto result = RunOrvexSetup(run);
    EXPECT_EQ(result.exitStatus, 1);
    std::vector<std::string> lines = testing_support::SplitLines(result.out);
    ASSERT_FALSE(lines.empty());
    // Compared with the last line only, since the run may print others before it resolves the
    // folder. The message names both the user and the whole path as given.
    EXPECT_EQ(lines.back(), "No such user 'orvex-no-such-user' in '~orvex-no-such-user/Orvex', aborting");
    EXPECT_FALSE(testing_support::PathExists(fixture.folder + "/~orvex-no-such-user"));
}

// The JSON is all of standard output; a program reads it without a filter.
TEST(CommandLine, ListAsJsonIsTheWholeOutput)
{
    Fixture fixture;
    ProgramRun run;
    run.arguments = {"-L", "--json", "--use-component-list", fixture.list};
    auto result = RunOrvexSetup(run);
    ASSERT_EQ(result.exitStatus, 0) << result.err;
    // With --json the notice moves to standard error; the plain listing prints it on standard
    // output, where it would break the JSON.
    EXPECT_EQ(result.err, kNotVerified);
    g_autoptr(JsonParser) parser = json_parser_new();
    g_autoptr(GError) error = nullptr;
    // ASSERT is used down to the length check because the code after it works on the parsed tree.
    // The nodes and the array belong to the parser and are not freed here.
    ASSERT_TRUE(json_parser_load_from_data(parser, result.out.c_str(), -1, &error)) << result.out;
    JsonNode* root = json_parser_get_root(parser);
    ASSERT_TRUE(JSON_NODE_HOLDS_ARRAY(root));
    JsonArray* components = json_node_get_array(root);
    ASSERT_EQ(json_array_get_length(components), 3u);

    // In the order of the list file, which the JSON has to keep: the elements are matched by
    // index, not by name.
    struct Expected {
        const char* name;
        const char* title;
        const char* description;
        const char* url;
        bool selected;
        bool mandatory;
        const char* sha256; // lower case, as the list's is compared; null: the list gives none
    } expected[] = {
        {"Editor", "Orvex Editor", "The editor", "Editor.tar.xz", true, true, nullptr},
        {"Docs", "Documentation", "Manual with a \\n kept raw", "Docs.pkg", true, false, "abababababababababababababababababababababababababababababababab"},
        {"Extras", "Extras", "Optional things", "Extras.pkg", false, false, nullptr},
    };
    for (guint index = 0; index < 3; ++index) {
        SCOPED_TRACE(expected[index].name);
        JsonObject* component = json_array_get_object_element(components, index);
        EXPECT_STREQ(json_object_get_string_member(component, "name"), expected[index].name);
        EXPECT_STREQ(json_object_get_string_member(component, "title"), expected[index].title);
        EXPECT_STREQ(json_object_get_string_member(component, "description"), expected[index].description);
        EXPECT_STREQ(json_object_get_string_member(component, "url"), expected[index].url);
        // The two checksums differ when the list gives none: "md5" is there with the value null,
        // while "sha256" is left out altogether.
        EXPECT_TRUE(json_object_get_null_member(component, "md5"));
        if (expected[index].sha256)
            EXPECT_STREQ(json_object_get_string_member(component, "sha256"), expected[index].sha256);
        else
            EXPECT_FALSE(json_object_has_member(component, "sha256"));
        // The list gives no sizes; the members are still present, as 0.
        EXPECT_EQ(json_object_get_int_member(component, "size"), 0);
        EXPECT_EQ(json_object_get_int_member(component, "installed_size"), 0);
        EXPECT_EQ(json_object_get_boolean_member(component, "selected_by_default"), expected[index].selected);
        EXPECT_EQ(json_object_get_boolean_member(component, "mandatory"), expected[index].mandatory);
        EXPECT_FALSE(json_object_get_boolean_member(component, "requires_orvex"));
    }
}

// A list handed over through a pipe (a shell's process substitution) or a FIFO
// is read like a file: once its writer has come, written and gone, however
// late that is.
TEST(CommandLine, ListFromAPipeOrAFifoIsReadOnceItsWriterIsDone)
{
    Fixture fixture;
    const std::string fifo = fixture.folder + "/components.fifo";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    // The writer comes only once the run is waiting at the FIFO it has opened.
    std::thread lateWriter([&] {
        int writer = -1;
        // Tries for about 30 seconds, 3000 times 10 ms, so that a run which never opens the FIFO
        // cannot hang the test.
        for (int attempt = 0; attempt < 3000 && writer == -1; ++attempt) {
            // Opening a FIFO for writing with O_NONBLOCK fails as long as nobody has it open for
            // reading. The first success therefore proves that the run has opened it.
            writer = open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
            if (writer == -1)
                g_usleep(10 * 1000);
        }
        if (writer == -1)
            return;
        // For 200 ms the run has a writer but no data. Taking that pause for the end of the list
        // would leave it with an empty one.
        g_usleep(200 * 1000);
        // The text is far smaller than a pipe's buffer, so a single write takes all of it.
        const ssize_t written = write(writer, kThreeComponents, strlen(kThreeComponents));
        EXPECT_EQ(written, static_cast<ssize_t>(strlen(kThreeComponents)));
        // The run sees the end of the list only when the last writer has closed; without this it
        // would wait on.
        close(writer);
    });
    // Hides the Case above: each entry here is a complete command line, program first. In the
    // second, bash makes the pipe, with the executable as $0 and the list as $1, so no path is
    // pasted into the script. exec puts the program in bash's place, and the exit status is the
    // program's own.
    struct Case {
        const char* name;
        std::vector<std::string> argv;
    } cases[] = {
        {"FIFO with a late writer", {ORVEX_SETUP_EXECUTABLE, "-L", "--use-component-list", fifo}},
        {"process substitution",
         {"bash", "-c", "exec \"$0\" -L --use-component-list <(cat \"$1\")", ORVEX_SETUP_EXECUTABLE, fixture.list}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const testing_support::ProgramResult result = testing_support::RunProgram(c.argv, ProgramRun());
        EXPECT_EQ(result.exitStatus, 0) << result.out;
        EXPECT_EQ(result.out, kThreeComponentsListed);
    }
    // A thread still joinable when it is destroyed ends the whole test program, so the loop above
    // uses only EXPECT: an ASSERT would return past this line.
    lateWriter.join();
}
