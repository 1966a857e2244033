// The toolkit is the wizard's alone: the real executable in each mode, as the
// dynamic loader reports what it maps, and the module file it carries.
#include <gtest/gtest.h>

#include <glib.h>

#include <cstdlib>
#include <set>
#include <sstream>
#include <string>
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
    enum class TemporaryFolder { Private, OpenToAnotherUser, Missing, File, NotOursToWrite };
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
    };
    const bool display = getenv("DISPLAY") != nullptr;
    const bool root = geteuid() == 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const bool loads = c.reason.empty();
        const bool asOtherUser = c.temporary == TemporaryFolder::NotOursToWrite;
        if ((loads && !display) || ((asOtherUser || c.temporary == TemporaryFolder::OpenToAnotherUser) && !root))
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
