// The toolkit is the wizard's alone: the real executable in each mode, as the
// dynamic loader reports what it maps, and the module file it carries.
#include <gtest/gtest.h>

#include <cstdlib>
#include <set>
#include <sstream>
#include <string>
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
