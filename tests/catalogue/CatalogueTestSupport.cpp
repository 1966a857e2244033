#include "CatalogueTestSupport.h"

#include "app/Options.h"
#include "app/Resources.h"
#include "app/Shell.h"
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

GtkBuilder* MakeWizard()
{
    if (!testing_support::InitGtkForTests())
        return nullptr;
    GtkBuilder* builder = gtk_builder_new();
    if (!gtk_builder_add_from_string(builder, g_GladeUI, -1, nullptr)) {
        g_object_unref(builder);
        return nullptr;
    }
    SetBuilder(builder);
    return builder;
}

void ReleaseWizard(GtkBuilder* builder)
{
    SetBuilder(nullptr);
    if (!builder)
        return;
    gtk_widget_destroy(GTK_WIDGET(gtk_builder_get_object(builder, "mainWindow")));
    g_object_unref(builder);
}

} // namespace catalogue_testing
