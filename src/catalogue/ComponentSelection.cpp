// The install list of an unattended run, from the value of --components.
#include <strings.h>

#include "catalogue/ComponentManager.h"
#include "common/RunOutput.h"
#include "install/Locations.h"

static const char* const kSelectingFormat = "Selecting %s\n";
static const char* const kUnknownComponentFormat = "Unknown component '%s' requested\n";
static const char* const kAvailableComponentsFormat = "Available components: %s\n";
static const char* const kAllComponents = "all";
static const double kBytesToGigabytes = 1.0 / 1073741824.0;

// Appends the group's record to the install list; returns its installed size in GB.
static double SelectGroup(const char* group)
{
    PrintMessage(kSelectingFormat, group);
    ComponentManager::Component* component = ComponentManager::GetComponentForGroup(group);
    ComponentManager::AddToInstallList(component);
    return double(component->installedSize) * kBytesToGigabytes;
}

// Each part is a group name as typed: not trimmed, case-sensitive, and selected
// once per occurrence.
static double SelectNamedGroups(GKeyFile* keyfile, char** groups, const char* names)
{
    double sum = 0.0;
    bool unknownRequested = false;
    char** parts = g_strsplit(names, ",", -1);
    for (char** part = parts; *part; ++part) {
        if (g_key_file_has_group(keyfile, *part)) {
            sum += SelectGroup(*part);
        } else {
            PrintMessage(kUnknownComponentFormat, *part);
            unknownRequested = true;
        }
    }
    g_strfreev(parts);
    if (unknownRequested) {
        char* available = g_strjoinv(",", groups);
        PrintMessage(kAvailableComponentsFormat, available);
        g_free(available);
    }
    return sum;
}

void ComponentManager::SelectComponents(char* names)
{
    char** groups = g_key_file_get_groups(componentKeyfile, nullptr);
    double sum = 0.0;
    if (!names || strcasecmp(names, kAllComponents) == 0) {
        bool everyGroup = names != nullptr;
        for (char** group = groups; *group; ++group) {
            if (everyGroup || g_key_file_get_boolean(componentKeyfile, *group, kInstallKey, nullptr))
                sum += SelectGroup(*group);
        }
    } else {
        sum = SelectNamedGroups(componentKeyfile, groups, names);
    }
    g_strfreev(groups);
    GetInstallationSettings()->requiredSpace = sum;
}
