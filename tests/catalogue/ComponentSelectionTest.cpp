/*
 * Checks how the --components value turns into a selection, at two levels. The first test runs the
 * real setup program once per case and compares only the output lines that concern the selection.
 * The fixture below it loads the same list in-process and inspects the install list and the
 * required space that SelectComponents leaves behind. Both rely on the group order and the sizes
 * in kSelectionList.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "catalogue/ComponentManager.h"
#include "common/Options.h"
#include "install/Locations.h"
#include "support/CatalogueFixtures.h"
#include "support/TestSupport.h"

namespace {

// The third group is mandatory but not selected by default; the last is neither.
const char* const kSelectionList = "[Editor]\ntitle=Editor Title\ninstall=true\ninstalledsize=1073741824\n"
                                   "[Docs]\ntitle=Docs\ninstall=true\nrequires_orvex=true\ninstalledsize=536870912\n"
                                   "[Extra]\nmandatory=true\ninstalledsize=0\n"
                                   "[Samples]\ninstalledsize=4096\n";

// Group names in file order; the title of Editor does not appear, which matches titles not being
// accepted as names.
const char* const kAvailable = "Available components: Editor,Docs,Extra,Samples";
const char* const kNothingSelected = "No components selected. See --help.";
const char* const kUnknownAborting = "Unknown components requested, aborting";

// Searching backwards from position 0 can only match at the start, so this is a plain prefix test.
// "Unknown component" also covers the aborting line, which starts with the same words.
bool IsSelectionLine(const std::string& line)
{
    for (const char* prefix : {"Selecting ", "Unknown component", "Available components: ", kNothingSelected}) {
        if (line.rfind(prefix, 0) == 0)
            return true;
    }
    return false;
}

// The value is split at commas without trimming, and an unknown part does not stop the parts after
// it. "Docs,,Editor" has the parts Docs, an empty name and Editor: two are selected, one is
// reported, and then the available names and the abort follow once. Without the option, the
// mandatory Extra is not selected.
TEST(ComponentsOption, UnattendedSelectionLines)
{
    struct Case {
        const char* name;
        const char* option; // null: no --components
        std::vector<std::string> lines;
    };
    const Case cases[] = {
        {"absentSelectsDefaultsOnly", nullptr, {"Selecting Editor", "Selecting Docs"}},
        {"allLowerCase", "all", {"Selecting Editor", "Selecting Docs", "Selecting Extra", "Selecting Samples"}},
        {"allUpperCase", "ALL", {"Selecting Editor", "Selecting Docs", "Selecting Extra", "Selecting Samples"}},
        {"allCapitalised", "All", {"Selecting Editor", "Selecting Docs", "Selecting Extra", "Selecting Samples"}},
        {"emptyValue", "", {kNothingSelected}},
        {"namesInGivenOrder", "Samples,Editor", {"Selecting Samples", "Selecting Editor"}},
        {"sameNameTwice", "Docs,Docs", {"Selecting Docs", "Selecting Docs"}},
        // Any unknown name ends the run before a download, even when others are known.
        {"emptyPartInside", "Docs,,Editor",
         {"Selecting Docs", "Unknown component '' requested", "Selecting Editor", kAvailable, kUnknownAborting}},
        {"trailingComma", "Docs,", {"Selecting Docs", "Unknown component '' requested", kAvailable, kUnknownAborting}},
        {"blankAfterComma", "Docs, Editor",
         {"Selecting Docs", "Unknown component ' Editor' requested", kAvailable, kUnknownAborting}},
        {"titleIsNoName", "Editor Title", {"Unknown component 'Editor Title' requested", kAvailable, kUnknownAborting}},
        {"namesAreCaseSensitive", "editor", {"Unknown component 'editor' requested", kAvailable, kUnknownAborting}},
    };

    std::string folder = testing_support::MakeTempFolder("select");
    std::string list = folder + "/components.ini";
    testing_support::WriteFile(list, kSelectionList);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        testing_support::ProgramRun run;
        run.arguments = {"--unattended", "-l", testing_support::MakeTempFolder("install"), "-d",
                         testing_support::MakeTempFolder("download"), "--use-component-list", list};
        // A null leaves the option out, which selects the defaults, while an empty string passes
        // "--components=", which selects nothing.
        if (c.option)
            run.arguments.push_back(std::string("--components=") + c.option);
        run.input = "y\n";
        testing_support::ProgramResult result = testing_support::RunOrvexSetup(run);

        std::vector<std::string> lines;
        for (const std::string& line : testing_support::SplitLines(result.out)) {
            if (IsSelectionLine(line))
                lines.push_back(line);
        }
        EXPECT_EQ(lines, c.lines) << result.out;
        // These two endings stop the run with status 1. The status of the other cases is not
        // checked, as only their selection matters here.
        if (!c.lines.empty() && (c.lines.back() == kNothingSelected || c.lines.back() == kUnknownAborting)) {
            EXPECT_EQ(result.exitStatus, 1);
            // Nothing was set up for an installation, let alone downloaded.
            EXPECT_EQ(result.out.find("Required installation size"), std::string::npos) << result.out;
        }
    }
}

class SelectionInProcess : public catalogue_testing::ConsoleCatalogueTest {
protected:
    void SetUp() override
    {
        // The base class has to switch to unattended mode before the list is loaded. A failed
        // assertion here makes GoogleTest skip the test body.
        ConsoleCatalogueTest::SetUp();
        ASSERT_TRUE(catalogue_testing::UseComponentList(kSelectionList));
    }
};

// Required space is the sum of the installed sizes in GiB: Editor has 1073741824 bytes, which is
// 1.0, and Docs half of that, so the defaults need 1.5. A name given twice is counted twice.
TEST_F(SelectionInProcess, InstallListAndRequiredSpace)
{
    struct Case {
        const char* name;
        const char* option;
        std::vector<std::string> names;
        double requiredSpace;
    };
    const Case cases[] = {
        {"defaults", nullptr, {"Editor", "Docs"}, 1.5},
        {"threeIncludingEmptySize", "Editor,Docs,Extra", {"Editor", "Docs", "Extra"}, 1.5},
        {"duplicateCountsTwice", "Docs,Docs", {"Docs", "Docs"}, 1.0},
        {"unknownOnly", "nothing", {}, 0.0},
        {"empty", "", {}, 0.0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // All cases share the list loaded in SetUp, so the expected names hold only if the
        // previous case's selection is gone by the time of the next one.
        ComponentManager::DoComponentSelection();
        // No sum can be -1, so the cases that expect 0.0 also prove that the value was written.
        GetInstallationSettings()->requiredSpace = -1;
        // SelectComponents takes a non-const char pointer, so it gets a writable copy that
        // outlives the call; null still means that the option is absent.
        std::string option = c.option ? c.option : "";
        ComponentManager::SelectComponents(c.option ? &option[0] : nullptr);

        std::vector<ComponentManager::Component*>* list = ComponentManager::GetComponentsForInstall();
        EXPECT_EQ(list, &ComponentManager::InstallList());
        std::vector<std::string> names;
        for (ComponentManager::Component* component : *list)
            names.push_back(component->name);
        EXPECT_EQ(names, c.names);
        if (list->size() == 2) {
            EXPECT_NE((*list)[0], (*list)[1]) << "each occurrence has a record of its own";
        }
        EXPECT_DOUBLE_EQ(GetInstallationSettings()->requiredSpace, c.requiredSpace);
    }
}

} // namespace
