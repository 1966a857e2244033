// Placeholder until the catalogue lands.
#include "catalogue/ComponentManager.h"

const char* const kInstallKey = "install";
const char* const kTitleKey = "title";
const char* const kDescriptionKey = "description";
const char* const kInstalledSizeKey = "installedsize";

GKeyFile* ComponentManager::componentKeyfile = nullptr;
char* ComponentManager::baseUri = nullptr;
std::vector<ComponentManager::Component*> ComponentManager::components;
GKeyFile* ComponentManager::settingsKeyfile = nullptr;
char** ComponentManager::settingsKeys = nullptr;
int ComponentManager::currentSettingsKeyIndex = 0;

bool ComponentManager::IsReady() { return componentKeyfile != nullptr; }
std::vector<ComponentManager::Component*> ComponentManager::GetAllComponents() { return {}; }
void ComponentManager::Cleanup() {}
void ComponentManager::Initialize() {}
void ComponentManager::SelectComponents(char*) {}
void ComponentManager::DoComponentSelection() {}
std::vector<ComponentManager::Component*>* ComponentManager::GetComponentsForInstall() { return &components; }
ComponentManager::Component::~Component() {}
