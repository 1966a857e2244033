// What `cmake --install` of this build puts under a prefix, and whether what
// arrives passes the tools a distribution checks it with: the desktop entry and
// AppStream validators, groff and man on the man page, and bash-completion
// driving the completion against the installed executable.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include <glib.h>
#include <glib/gstdio.h>

#include "OrvexConfig.h"
#include "support/Folders.h"
#include "support/TestSupport.h"

using testing_support::ProgramResult;
using testing_support::ProgramRun;
using testing_support::RunProgram;

namespace {

const char* const kAppId = "org.orvex.OrvexSetup";
const char* const kBashCompletion = "/usr/share/bash-completion/bash_completion";

// Installed once for each test process, as a package build installs: under
// /usr, into a scratch DESTDIR.
class InstallTree : public testing::Test {
protected:
    static void SetUpTestSuite()
    {
        s_destdir = new std::string(testing_support::MakeTempFolder("destdir"));
        ProgramRun run;
        run.environment["DESTDIR"] = *s_destdir;
        s_installed = new ProgramResult(
            RunProgram({ORVEX_CMAKE_COMMAND, "--install", ORVEX_BUILD_DIR, "--prefix", "/usr"}, run));
    }
    static void TearDownTestSuite()
    {
        delete s_installed;
        delete s_destdir;
    }
    void SetUp() override
    {
        ASSERT_EQ(s_installed->exitStatus, 0) << s_installed->out << s_installed->err;
    }

    static std::string Usr(const std::string& relative) { return *s_destdir + "/usr/" + relative; }
    static std::string Executable() { return Usr("bin/OrvexSetup"); }
    static std::string ManPage() { return Usr("share/man/man1/OrvexSetup.1"); }

    static std::string* s_destdir;
    static ProgramResult* s_installed;
};

std::string* InstallTree::s_destdir = nullptr;
ProgramResult* InstallTree::s_installed = nullptr;

bool HasProgram(const char* name)
{
    g_autofree char* path = g_find_program_in_path(name);
    return path != nullptr;
}

std::set<std::string> Lines(const std::string& text)
{
    std::vector<std::string> lines = testing_support::SplitLines(text);
    return std::set<std::string>(lines.begin(), lines.end());
}

// The option names of a help text or of a man page's item lines ("  -i,
// --inifile=FILE   Use ..."), each without its argument.
std::set<std::string> OptionNamesIn(const std::string& line)
{
    std::set<std::string> names;
    g_auto(GStrv) words = g_regex_split_simple("[\\s,=\\[\\]|]+", line.c_str(), G_REGEX_DEFAULT, G_REGEX_MATCH_DEFAULT);
    for (char** word = words; *word; ++word) {
        if (g_regex_match_simple("^--?[A-Za-z][A-Za-z-]*$", *word, G_REGEX_DEFAULT, G_REGEX_MATCH_DEFAULT))
            names.insert(*word);
        else if (**word && **word != '-')
            break; // the description begins
    }
    return names;
}

std::set<std::string> OptionsOfHelp(const std::string& help)
{
    std::set<std::string> options;
    for (const std::string& line : testing_support::SplitLines(help)) {
        if (g_regex_match_simple("^\\s+-", line.c_str(), G_REGEX_DEFAULT, G_REGEX_MATCH_DEFAULT)) {
            for (const std::string& name : OptionNamesIn(line))
                options.insert(name);
        }
    }
    return options;
}

// The page as man shows it, in plain ASCII without emphasis, on lines long
// enough that no item's names wrap.
std::string RenderedManPage(const std::string& page, std::string* warnings)
{
    ProgramResult rendered = RunProgram({"groff", "-ww", "-man", "-Tascii", "-rLL=200n", "-P-cbou", page}, ProgramRun());
    EXPECT_EQ(rendered.exitStatus, 0);
    *warnings = rendered.err;
    return rendered.out;
}

// The options the items of the OPTIONS section name: the lines that start at
// the section's item indent with a dash.
std::set<std::string> OptionsOfManPage(const std::string& rendered)
{
    std::set<std::string> options;
    bool inOptions = false;
    for (const std::string& line : testing_support::SplitLines(rendered)) {
        if (!line.empty() && line[0] != ' ')
            inOptions = line == "OPTIONS";
        else if (inOptions && g_str_has_prefix(line.c_str(), "       -"))
            for (const std::string& name : OptionNamesIn(line))
                options.insert(name);
    }
    return options;
}

TEST_F(InstallTree, HoldsTheExecutableItsPageCompletionAndDesktopFiles)
{
    const std::string id = kAppId;
    const std::set<std::string> expected = {
        "usr/bin/OrvexSetup",
        "usr/share/man/man1/OrvexSetup.1",
        "usr/share/bash-completion/completions/OrvexSetup",
        "usr/share/applications/" + id + ".desktop",
        "usr/share/metainfo/" + id + ".metainfo.xml",
        "usr/share/icons/hicolor/scalable/apps/" + id + ".svg",
    };
    EXPECT_EQ(testing_support::FilesBelow(*s_destdir), expected);
    EXPECT_TRUE(testing_support::IsExecutable(Executable()));

    ProgramResult version = RunProgram({Executable(), "--version"}, ProgramRun());
    EXPECT_EQ(version.exitStatus, 0) << version.err;
    EXPECT_EQ(version.out, std::string("OrvexSetup ") + OrvexConfig::OrvexVersion + "\n");
}

// The menu's entry starts the wizard: the bare command, no console option.
TEST_F(InstallTree, DesktopEntryOpensTheWizardAndValidates)
{
    const std::string entry = Usr("share/applications/" + std::string(kAppId) + ".desktop");
    g_autoptr(GKeyFile) file = g_key_file_new();
    ASSERT_TRUE(g_key_file_load_from_file(file, entry.c_str(), G_KEY_FILE_NONE, nullptr));
    g_autofree char* exec = g_key_file_get_string(file, G_KEY_FILE_DESKTOP_GROUP, G_KEY_FILE_DESKTOP_KEY_EXEC, nullptr);
    g_autofree char* icon = g_key_file_get_string(file, G_KEY_FILE_DESKTOP_GROUP, G_KEY_FILE_DESKTOP_KEY_ICON, nullptr);
    EXPECT_STREQ(exec, "OrvexSetup");
    EXPECT_STREQ(icon, kAppId);
    EXPECT_FALSE(g_key_file_get_boolean(file, G_KEY_FILE_DESKTOP_GROUP, G_KEY_FILE_DESKTOP_KEY_TERMINAL, nullptr));

    if (!HasProgram("desktop-file-validate"))
        GTEST_SKIP() << "desktop-file-validate is not installed (desktop-file-utils)";
    ProgramResult validated = RunProgram({"desktop-file-validate", entry}, ProgramRun());
    EXPECT_EQ(validated.exitStatus, 0) << validated.out << validated.err;
    EXPECT_EQ(validated.out.find("error"), std::string::npos) << validated.out;
}

// validate-tree checks the metadata together with what it points to in the
// tree: the desktop entry its launchable names, the icon.
TEST_F(InstallTree, AppStreamMetadataValidatesWithItsDesktopEntry)
{
    if (!HasProgram("appstreamcli"))
        GTEST_SKIP() << "appstreamcli is not installed (appstream)";
    ProgramResult validated =
        RunProgram({"appstreamcli", "validate-tree", "--no-net", "--strict", *s_destdir + "/usr"}, ProgramRun());
    EXPECT_EQ(validated.exitStatus, 0) << validated.out << validated.err;
    EXPECT_NE(validated.out.find(std::string(kAppId) + ".metainfo.xml"), std::string::npos) << validated.out;
}

TEST_F(InstallTree, ManPageRendersWithoutWarnings)
{
    if (!HasProgram("groff") || !HasProgram("man"))
        GTEST_SKIP() << "groff or man is not installed (man-db)";
    ProgramResult checked = RunProgram({"groff", "-ww", "-man", "-z", ManPage()}, ProgramRun());
    EXPECT_EQ(checked.exitStatus, 0);
    EXPECT_EQ(checked.err, "");
    ProgramRun run;
    run.environment["MANWIDTH"] = "80";
    ProgramResult shown = RunProgram({"man", "--warnings", "-l", ManPage()}, run);
    EXPECT_EQ(shown.exitStatus, 0);
    EXPECT_EQ(shown.err, "");
    EXPECT_NE(shown.out.find("EXIT STATUS"), std::string::npos);
}

// The page is the reference: each option --help lists has an item of its own,
// and no item names an option the executable does not have.
TEST_F(InstallTree, ManPageHasAnItemForEveryOptionOfHelp)
{
    if (!HasProgram("groff"))
        GTEST_SKIP() << "groff is not installed (groff-base)";
    ProgramResult help = RunProgram({Executable(), "--help"}, ProgramRun());
    ASSERT_EQ(help.exitStatus, 0) << help.err;
    const std::set<std::string> ofHelp = OptionsOfHelp(help.out);
    ASSERT_TRUE(ofHelp.count("--unattended") && ofHelp.count("-u")) << help.out;

    std::string warnings;
    const std::set<std::string> ofPage = OptionsOfManPage(RenderedManPage(ManPage(), &warnings));
    EXPECT_EQ(warnings, "");
    for (const std::string& option : ofHelp)
        EXPECT_TRUE(ofPage.count(option)) << option << " has no item in the man page";
    for (const std::string& option : ofPage)
        EXPECT_TRUE(ofHelp.count(option)) << option << " has an item in the man page but is not in --help";
}

// The completion as bash-completion runs it: the installed file sourced, then
// its function called with the line and the words bash would split it into
// (bash splits at "=" too, and the completion joins them again). compopt only works inside a real completion, which the
// harness is not, and only changes how bash shows what is offered.
class BashCompletion : public InstallTree {
protected:
    void SetUp() override
    {
        InstallTree::SetUp();
        if (!HasProgram("bash") || !g_file_test(kBashCompletion, G_FILE_TEST_EXISTS))
            GTEST_SKIP() << "bash-completion is not installed";
        testing_support::WriteFile(m_folder + "/list.ini", "[Editor]\n");
        testing_support::WriteFile(m_folder + "/notes.txt", "");
        ASSERT_EQ(g_mkdir(FolderPath("packages").c_str(), 0755), 0);
        ASSERT_EQ(g_mkdir(FolderPath("target").c_str(), 0755), 0);
    }

    std::string FolderPath(const std::string& name) const { return m_folder + "/" + name; }

    // What is offered for the last of words, the executable being the first.
    std::set<std::string> Offered(const std::vector<std::string>& words) const
    {
        const char* const harness = "source \"$1\"; source \"$2\"; shift 2\n"
                                    "compopt() { :; }\n"
                                    "COMP_WORDS=(\"$@\"); COMP_CWORD=$(($# - 1))\n"
                                    "COMP_LINE=$1; previous=$1\n"
                                    "for word in \"${@:2}\"; do\n"
                                    "    [[ $word == = || $previous == = ]] && COMP_LINE+=$word || COMP_LINE+=\" $word\"\n"
                                    "    previous=$word\n"
                                    "done\n"
                                    "COMP_POINT=${#COMP_LINE}\n"
                                    "_OrvexSetup \"$1\" \"${COMP_WORDS[COMP_CWORD]}\" \"${COMP_WORDS[COMP_CWORD-1]}\"\n"
                                    "printf '%s\\n' \"${COMPREPLY[@]}\"\n";
        std::vector<std::string> argv = {"bash", "-c", harness, "harness", kBashCompletion,
                                         Usr("share/bash-completion/completions/OrvexSetup"), Executable()};
        argv.insert(argv.end(), words.begin(), words.end());
        ProgramResult completed = RunProgram(argv, ProgramRun());
        EXPECT_EQ(completed.exitStatus, 0) << completed.err;
        std::set<std::string> offered = Lines(completed.out);
        offered.erase("");
        return offered;
    }

    std::string m_folder = testing_support::MakeTempFolder("completion");
};

TEST_F(BashCompletion, OffersEveryOptionOfHelp)
{
    ProgramResult help = RunProgram({Executable(), "--help"}, ProgramRun());
    std::set<std::string> longOptions;
    for (const std::string& option : OptionsOfHelp(help.out)) {
        if (!g_str_has_prefix(option.c_str(), "--"))
            continue;
        // An option that takes a value is offered with its "=", ready for it.
        const bool takesValue = help.out.find(option + "=") != std::string::npos;
        longOptions.insert(takesValue ? option + "=" : option);
    }
    ASSERT_TRUE(longOptions.count("--install-location="));
    EXPECT_EQ(Offered({"--"}), longOptions);
    EXPECT_EQ(Offered({"-u", "--ins"}), std::set<std::string>({"--install-location="}));
}

TEST_F(BashCompletion, FolderOptionsOfferFoldersAndFileOptionsFiles)
{
    const std::string dir = m_folder + "/";
    const std::set<std::string> folders = {FolderPath("packages"), FolderPath("target")};
    const std::set<std::string> everything = {FolderPath("packages"), FolderPath("target"), FolderPath("list.ini"),
                                              FolderPath("notes.txt")};
    struct Case {
        const char* name;
        std::vector<std::string> words;
        std::set<std::string> offered;
    };
    const Case cases[] = {
        {"install location", {"-u", "--install-location", dir}, folders},
        {"install location, short", {"-u", "-l", dir}, folders},
        {"download location after =", {"-u", "--download-location", "=", dir}, folders},
        {"download location, short", {"-u", "-d", dir}, folders},
        {"settings file", {"--inifile", dir}, everything},
        {"settings file, short", {"-i", dir}, everything},
        {"list to use", {"--use-component-list", dir}, everything},
        {"list to save after =", {"--save-component-list", "=", dir}, everything},
        {"report", {"-u", "--report", dir}, everything},
        {"component names are the list's", {"-u", "--components", ""}, {}},
        {"a plain word", {"-u", dir}, {}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(Offered(c.words), c.offered) << c.name;
}

} // namespace
