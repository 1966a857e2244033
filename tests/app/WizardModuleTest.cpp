// The toolkit is the wizard's alone: the real executable in each mode, as the
// dynamic loader reports what it maps, and the module file it carries.
#include <gtest/gtest.h>

#include <glib.h>

#include <cstdlib>
#include <set>
#include <sstream>
#include <string>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "support/Folders.h"
#include "support/TestSupport.h"

using testing_support::ProgramRun;

namespace {

// GTK and a few of the libraries only GTK brings along.
const char* const kToolkitLibraries[] = {"libgtk-3.so", "libgdk-3.so", "libcairo.so", "libpango-1.0.so",
                                         "libX11.so"};

const char* const kTwoComponents = "[Editor]\ntitle=Orvex Editor\nurl=Editor.tar.xz\ninstall=true\nmandatory=true\n"
                                   "[Docs]\ntitle=Documentation\nurl=Docs.pkg\n";

// True when the loader's log (LD_DEBUG=files) shows a module loaded through
// a descriptor of the loading process, named by that process's own id.
bool LoadedThroughOwnDescriptor(const std::string& log)
{
    g_autoptr(GRegex) loaded =
        g_regex_new("(\\d+):\\s+file=/proc/(\\d+)/fd/\\d+ \\[0\\];\\s+dynamically loaded", G_REGEX_DEFAULT,
                    G_REGEX_MATCH_DEFAULT, nullptr);
    g_autoptr(GMatchInfo) match = nullptr;
    if (!g_regex_match(loaded, log.c_str(), G_REGEX_MATCH_DEFAULT, &match))
        return false;
    g_autofree char* loader = g_match_info_fetch(match, 1);
    g_autofree char* named = g_match_info_fetch(match, 2);
    return g_strcmp0(loader, named) == 0;
}

// True when the loader's log shows the module file at path loaded: it names
// the object by its path when it maps what the module needs.
bool LoadedFile(const std::string& log, const std::string& path)
{
    return log.find("needed by " + path + " [0]") != std::string::npos;
}

// The strong global definitions of a file's dynamic symbol table, without the
// ones the linker makes for every file.
std::set<std::string> DefinedSymbols(const std::string& file)
{
    auto result = testing_support::RunProgram({"nm", "-D", "--defined-only", file}, ProgramRun());
    EXPECT_EQ(result.exitStatus, 0) << result.err;
    std::set<std::string> symbols;
    std::istringstream lines(result.out);
    std::string address, type, name;
    while (lines >> address >> type >> name) {
        const bool strong = type == "T" || type == "D" || type == "B" || type == "R";
        if (strong && name != "_edata" && name != "_end" && name != "__bss_start")
            symbols.insert(name);
    }
    return symbols;
}

} // namespace

// LD_DEBUG=files names every object the loader maps, needed or loaded later.
// Console runs keep the display: even with one they never load GTK. The wizard
// does, and finds every handler its window names.
TEST(WizardModule, OnlyTheWizardLoadsTheToolkit)
{
    const std::string folder = testing_support::MakeTempFolder("toolkit");
    const std::string list = folder + "/components.ini";
    testing_support::WriteFile(list, kTwoComponents);
    struct Case {
        const char* name;
        std::vector<std::string> arguments;
        bool wizard;
    };
    const Case cases[] = {
        {"list mode", {"--list-components", "--use-component-list", list}, false},
        {"help", {"--help"}, false},
        {"unattended installation", {"-u", "--accept-license", "-l", folder + "/Orvex", "-d", folder,
                                     "--use-component-list", list}, false},
        {"unattended without install location", {"--unattended"}, false},
        {"wizard", {"-d", folder, "--use-component-list", list}, true},
    };
    const bool display = getenv("DISPLAY") != nullptr;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.wizard && !display)
            continue;
        ProgramRun run;
        run.arguments = c.arguments;
        run.withDisplay = true;
        run.environment = {{"LD_DEBUG", "files"}};
        run.timeoutSeconds = c.wizard ? 4 : 60; // the window stays open until the test ends it
        auto result = testing_support::RunOrvexSetup(run);
        EXPECT_EQ(result.timedOut, c.wizard) << result.out;
        for (const char* library : kToolkitLibraries)
            EXPECT_EQ(result.err.find(library) != std::string::npos, c.wizard) << library;
        EXPECT_EQ(result.err.find("Could not find signal handler"), std::string::npos) << result.err;
    }
    if (!display)
        GTEST_SKIP() << "the wizard's case needs a display (the suite runs under Xvfb)";
}

// Two copies of a core object would be two copies of its state: the module
// defines nothing the executable defines, and the executable exports the core.
TEST(WizardModule, HoldsNoCopyOfTheCore)
{
    const std::set<std::string> executable = DefinedSymbols(ORVEX_SETUP_EXECUTABLE);
    const std::set<std::string> module = DefinedSymbols(ORVEX_WIZARD_MODULE);
    EXPECT_NE(executable.count("g_GladeUI"), 0u) << "the core's symbols are exported for the module";
    EXPECT_NE(module.count("OrvexWizardRun"), 0u);
    for (const std::string& symbol : module)
        EXPECT_EQ(executable.count(symbol), 0u) << symbol << " is defined in the executable and in the module";
}

// The module is loaded from nothing but the descriptor its bytes were written
// through: a memfd, or where memfd_create is refused (a seccomp policy) a file
// made anew in a private folder of the temporary directory, which goes at
// once. A temporary directory that cannot give such a folder refuses the
// wizard. --help-gtk needs the module (it lists the toolkit's options) and
// then ends the run.
TEST(WizardModule, IsLoadedOnlyThroughTheDescriptorItWasWrittenWith)
{
    enum class TemporaryFolder { Private, OpenToAnotherUser, Missing, File, NotOursToWrite, NoExec };
    struct Case {
        const char* name;
        bool memfdRefused;
        TemporaryFolder temporary;
        std::string reason; // why the wizard is refused; empty: it loads
    } cases[] = {
        {"from memory, no temporary folder needed", false, TemporaryFolder::Missing, ""},
        {"from a private folder", true, TemporaryFolder::Private, ""},
        {"from a private folder among another user's", true, TemporaryFolder::OpenToAnotherUser, ""},
        {"temporary folder missing", true, TemporaryFolder::Missing,
         "Unable to make a private folder in 'TMP': No such file or directory"},
        {"temporary folder is a file", true, TemporaryFolder::File,
         "Unable to make a private folder in 'TMP': Not a directory"},
        {"temporary folder the user cannot write to", true, TemporaryFolder::NotOursToWrite,
         "Unable to make a private folder in 'TMP': Permission denied"},
        {"temporary folder on a noexec file system", true, TemporaryFolder::NoExec,
         "Unable to run the wizard from 'TMP': its file system is mounted noexec (set TMPDIR to another folder)"},
    };
    const bool display = getenv("DISPLAY") != nullptr;
    const bool root = geteuid() == 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const bool loads = c.reason.empty();
        const bool asOtherUser = c.temporary == TemporaryFolder::NotOursToWrite;
        const bool needsRoot = asOtherUser || c.temporary == TemporaryFolder::OpenToAnotherUser ||
                               c.temporary == TemporaryFolder::NoExec;
        if ((loads && !display) || (needsRoot && !root))
            continue;
        const std::string folder = testing_support::MakeTempFolder("module");
        std::string temporary = folder + "/tmp";
        switch (c.temporary) {
        case TemporaryFolder::Private:
            ASSERT_EQ(mkdir(temporary.c_str(), 0755), 0);
            break;
        case TemporaryFolder::NotOursToWrite:
            ASSERT_EQ(mkdir(temporary.c_str(), 0755), 0);
            ASSERT_EQ(chown(temporary.c_str(), 65534, 65534), 0);
            break;
        case TemporaryFolder::OpenToAnotherUser:
            ASSERT_EQ(mkdir(temporary.c_str(), 0777), 0);
            ASSERT_EQ(chmod(temporary.c_str(), 0777), 0);
            ASSERT_EQ(chown(temporary.c_str(), 65534, 65534), 0);
            break;
        case TemporaryFolder::Missing:
            temporary = folder + "/missing";
            break;
        case TemporaryFolder::File:
            testing_support::WriteFile(temporary, "");
            break;
        case TemporaryFolder::NoExec:
            ASSERT_EQ(mkdir(temporary.c_str(), 0755), 0);
            ASSERT_EQ(mount("tmpfs", temporary.c_str(), "tmpfs", MS_NOEXEC | MS_NOSUID | MS_NODEV, "size=1m"), 0)
                << g_strerror(errno);
            break;
        }
        std::vector<std::string> argv;
        // Root without the capability to override file modes meets the folder
        // as another user would, and can still reach the executable wherever
        // the checkout is (a folder below /root is closed to other users).
        if (asOtherUser)
            argv = {"setpriv", "--bounding-set=-dac_override,-dac_read_search"};
        if (c.memfdRefused)
            argv.push_back(ORVEX_WITHOUT_MEMFD);
        argv.insert(argv.end(), {ORVEX_SETUP_EXECUTABLE, "--help-gtk"});
        ProgramRun run;
        run.withDisplay = true;
        run.environment = {{"TMPDIR", temporary}, {"LD_DEBUG", "files"}};
        auto result = testing_support::RunProgram(argv, run);
        if (c.temporary == TemporaryFolder::NoExec) {
            EXPECT_EQ(testing_support::ListFolder(temporary), std::set<std::string>{}) << "nothing was made there";
            EXPECT_EQ(umount(temporary.c_str()), 0) << g_strerror(errno);
        }
        ASSERT_FALSE(result.timedOut);
        if (loads) {
            EXPECT_EQ(result.exitStatus, 0) << result.out;
            EXPECT_NE(result.out.find("GTK+ Options"), std::string::npos) << result.out;
            EXPECT_TRUE(LoadedThroughOwnDescriptor(result.err));
            EXPECT_EQ(testing_support::ListFolder(c.temporary == TemporaryFolder::Missing ? folder : temporary),
                      std::set<std::string>{}) << "the private folder and its file are gone";
        } else {
            std::string reason = c.reason;
            reason.replace(reason.find("TMP"), 3, temporary);
            EXPECT_EQ(result.exitStatus, 1);
            EXPECT_EQ(result.out, "Error loading the wizard: " + reason + "\n");
        }
    }
    if (!display || !root)
        GTEST_SKIP() << "the cases that load need a display (the suite runs under Xvfb), another user's need root";
}

// Every way to the module opens the same window: the carried one from memory or,
// memfd refused, from a private folder; a module file named in the
// environment; and, when tools/test.sh has built the layout that installs the
// module as a file (ORVEX_PLUGIN_SETUP names its executable), the file beside
// that executable. The window stays open until the test ends it.
TEST(WizardModule, EachSourceOpensTheWizard)
{
    if (!getenv("DISPLAY"))
        GTEST_SKIP() << "the wizard needs a display (the suite runs under Xvfb)";
    const std::string folder = testing_support::MakeTempFolder("sources");
    const std::string list = folder + "/components.ini";
    testing_support::WriteFile(list, kTwoComponents);
    const char* plugin = getenv("ORVEX_PLUGIN_SETUP");
    const std::string pluginSetup = plugin ? plugin : "";
    // The loader names a file it found on the executable's search path from
    // the executable's real folder.
    g_autofree char* pluginReal = plugin ? realpath(plugin, nullptr) : nullptr;
    g_autofree char* pluginFolder = g_path_get_dirname(pluginReal ? pluginReal : "");
    const std::string pluginModule = std::string(pluginFolder) + "/../lib/orvexsetup/OrvexSetup-wizard.so";
    struct Case {
        const char* name;
        std::vector<std::string> command;
        std::string moduleVariable;
        std::string loadedFile; // empty: loaded through the process's own descriptor
    } cases[] = {
        {"carried, from memory", {ORVEX_SETUP_EXECUTABLE}, "", ""},
        {"carried, memfd refused", {ORVEX_WITHOUT_MEMFD, ORVEX_SETUP_EXECUTABLE}, "", ""},
        {"a module file named in the environment", {ORVEX_SETUP_EXECUTABLE}, ORVEX_WIZARD_MODULE,
         ORVEX_WIZARD_MODULE},
        {"installed beside the executable", {pluginSetup}, "", pluginModule},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.command.front().empty())
            continue;
        std::vector<std::string> argv = c.command;
        argv.insert(argv.end(), {"-d", folder, "--use-component-list", list});
        ProgramRun run;
        run.withDisplay = true;
        run.environment = {{"LD_DEBUG", "files"}, {"ORVEX_WIZARD_MODULE", c.moduleVariable}};
        run.timeoutSeconds = 4;
        auto result = testing_support::RunProgram(argv, run);
        EXPECT_TRUE(result.timedOut) << result.out;
        if (c.loadedFile.empty())
            EXPECT_TRUE(LoadedThroughOwnDescriptor(result.err));
        else
            EXPECT_TRUE(LoadedFile(result.err, c.loadedFile)) << c.loadedFile;
    }
    if (pluginSetup.empty())
        GTEST_SKIP() << "ORVEX_PLUGIN_SETUP is not set: tools/test.sh builds the installed-module layout and sets it";
}

// A module file that is not there ends the run before the toolkit starts, and
// says which file the loader could not open.
TEST(WizardModule, RefusesAMissingModuleFile)
{
    const std::string missing = testing_support::MakeTempFolder("missing") + "/wizard.so";
    ProgramRun run;
    run.environment = {{"ORVEX_WIZARD_MODULE", missing}};
    auto result = testing_support::RunOrvexSetup(run);
    EXPECT_EQ(result.exitStatus, 1);
    EXPECT_EQ(result.out, "Error loading the wizard: " + missing +
                              ": cannot open shared object file: No such file or directory\n");
}

// A debugger opens the module under the name the loader was given, in its own
// process: the carried module's name stays valid there for the life of the
// run, so gdb reads its symbols and stops at its entry.
TEST(WizardModule, StopsAtTheCarriedModulesEntryUnderGdb)
{
    if (!getenv("DISPLAY"))
        GTEST_SKIP() << "the wizard needs a display (the suite runs under Xvfb)";
    if (testing_support::RunProgram({"sh", "-c", "command -v gdb"}, ProgramRun()).exitStatus != 0)
        GTEST_SKIP() << "gdb is not installed";
    const std::string folder = testing_support::MakeTempFolder("gdb");
    const std::string list = folder + "/components.ini";
    testing_support::WriteFile(list, kTwoComponents);
    ProgramRun run;
    run.withDisplay = true;
    run.timeoutSeconds = 240;
    auto result = testing_support::RunProgram({"gdb", "-batch", "-nx", "-ex", "set breakpoint pending on", "-ex",
                                               "break OrvexWizardInitialize", "-ex", "run", "--args",
                                               ORVEX_SETUP_EXECUTABLE, "-d", folder, "--use-component-list", list},
                                              run);
    ASSERT_FALSE(result.timedOut) << result.out << result.err;
    EXPECT_NE(result.out.find("Breakpoint 1, OrvexWizardInitialize"), std::string::npos) << result.out << result.err;
}
