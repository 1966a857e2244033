#include "CatalogueTestSupport.h"

#include "app/Options.h"
#include "catalogue/ComponentManager.h"
#include "support/TestSupport.h"

namespace catalogue_testing {

void ResetCatalogue()
{
    ComponentManager::Cleanup();
    if (ComponentManager::componentKeyfile)
        g_key_file_free(ComponentManager::componentKeyfile);
    ComponentManager::componentKeyfile = nullptr;
    g_free(ComponentManager::baseUri);
    ComponentManager::baseUri = nullptr;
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

} // namespace catalogue_testing
