/*
 * Clears the catalogue and the options before a component list is loaded and again when a console
 * test ends, so a list is not mixed with one an earlier test loaded.
 */
#include "support/CatalogueFixtures.h"

#include "catalogue/ComponentManager.h"
#include "common/Options.h"
#include "support/TestSupport.h"

namespace catalogue_testing {

void ResetCatalogue()
{
    ComponentManager::Reset();
    Options::Use(RunOptions{});
}

bool UseComponentList(const std::string& text)
{
    ResetCatalogue();
    std::string path = testing_support::MakeTempFolder("list") + "/components.ini";
    testing_support::WriteFile(path, text);
    return ComponentManager::LoadLocalComponentList(path.c_str());
}

void ConsoleCatalogueTest::SetUp()
{
    testing_support::UseConsoleMode();
}

void ConsoleCatalogueTest::TearDown()
{
    ResetCatalogue();
}

} // namespace catalogue_testing
