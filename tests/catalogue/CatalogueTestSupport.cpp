/*
 * Keeps the catalogue's process-wide state from passing between in-process tests, and loads list
 * text through a file in a new temporary folder. Both fixtures save the unattended flag, set the
 * mode they need, and in TearDown reset the catalogue before putting the flag back.
 */
#include "CatalogueTestSupport.h"

#include "app/Options.h"
#include "catalogue/ComponentManager.h"
#include "support/TestSupport.h"
#include "support/WizardWindow.h"
#include "wizard/StateManager.h"

namespace catalogue_testing {

void ResetCatalogue()
{
    ComponentManager::Cleanup();
    if (ComponentManager::componentKeyfile)
        g_key_file_free(ComponentManager::componentKeyfile);
    // Cleared after the free, because UseComponentList and TearDown both reset and a second pass
    // must not free it again.
    ComponentManager::componentKeyfile = nullptr;
    g_free(ComponentManager::baseUri);
    ComponentManager::baseUri = nullptr;
    // The option pointers are dropped without a free: a test may point them at a std::string's
    // buffer.
    g_Inifile = nullptr;
    g_ComponentListLoadLocation = nullptr;
    g_ComponentListSaveLocation = nullptr;
    g_ComponentNames = nullptr;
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
    savedUnattended = g_Unattended;
    g_Unattended = TRUE;
}

void ConsoleCatalogueTest::TearDown()
{
    ResetCatalogue();
    g_Unattended = savedUnattended;
}

void WizardCatalogueTest::SetUp()
{
    if (!testing_support::InitGtkForTests())
        GTEST_SKIP() << "no display";
    builder = testing_support::OpenWizard(testing_support::WizardHandlers::Unconnected);
    ASSERT_NE(builder, nullptr) << "the UI definition does not load";
    savedUnattended = g_Unattended;
    g_Unattended = FALSE;
}

void WizardCatalogueTest::TearDown()
{
    // Without a window SetUp stopped before saving the flag, so there is no mode to restore.
    if (!builder)
        return;
    ResetCatalogue();
    testing_support::CloseWizard(builder);
    g_Unattended = savedUnattended;
    StateManager::state = -1;
}

} // namespace catalogue_testing
