#include "install/Installation.h"

#include <glib/gstdio.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "app/MainLoop.h"
#include "app/RunOutput.h"
#include "install/Locations.h"

const char* const kPkgSuffix = ".pkg";
const char* const kArchiveSuffix = ".tar.xz";
const char* const kInstallLocationSentinel = "install-location=\"";
const char* const kOSXDefaultInstallLocation = "/Applications/Orvex";

std::map<std::string, std::string> Installation::osxPathMap;
std::map<std::string, std::string> Installation::osxTitleMap;

static const char* const kDetailsHeader = "Extracting %s\n========================\n";
static const char* const kDirectoryError = "Error creating extraction directory '%s'\n";
static const char* const kUnsafeLocationError = "Error: Install location '%s' leads outside the install folder\n";
static const char* const kMissingPayload = "Error: Missing payload in package";
static const char* const kMissingPackageInfo = "Error: Missing package info in package";
static const char* const kPackageFailedFormat = "Installing %s failed";
// The prefix of kOSXDefaultInstallLocation and the separator after it.
static const size_t kOSXDefaultInstallLocationSkip = 20;

namespace {

// A group without a title is named by its group name, as on the download page.
const char* TitleOf(const ComponentManager::Component* component)
{
    return component->title ? component->title : component->name;
}

void AdvanceStep(const char* statusFormat, const char* title)
{
    ++Installation::currentStep;
    g_autofree char* status = g_strdup_printf(statusFormat, title);
    const double fraction = Installation::stepCount == 0 ? 1.0
                                                         : static_cast<double>(Installation::currentStep) /
                                                               static_cast<double>(Installation::stepCount);
    Output().installStatus(status, fraction < 1.0 ? fraction : 1.0);
    FlushEvents();
}

char* InstallFolderPath()
{
    return g_file_get_path(GetInstallationSettings()->installLocation);
}

void ReportDirectoryError(const char* folder)
{
    AppendInstallationDetails(kDirectoryError, folder);
    PrintMessage(kDirectoryError, folder);
}

// Extracts into folder (made with its parents first); true when anything came
// out. The component's installedFiles get the entries, relative to installFolder.
bool ExtractWithDetailsInto(ComponentManager::Component* component, char* archivePath, char* folder,
                            const char* installFolder)
{
    if (g_mkdir_with_parents(folder, 0755) != 0) {
        ReportDirectoryError(folder);
        return false;
    }
    const std::vector<std::string> names = Installation::ExtractArchive(archivePath, folder, true);
    // The window's Cancel may have deleted the record during the extraction.
    if (Installation::shouldCancel)
        return !names.empty();
    std::string below = folder + strlen(installFolder);
    below.erase(0, below.find_first_not_of('/') == std::string::npos ? below.size() : below.find_first_not_of('/'));
    if (!below.empty() && below.back() != '/')
        below += '/';
    for (const std::string& name : names)
        component->installedFiles.push_back(below + name);
    return !names.empty();
}

bool HasParentComponent(const char* location)
{
    char** parts = g_strsplit(location, "/", -1);
    bool found = false;
    for (char** part = parts; *part && !found; ++part)
        found = strcmp(*part, "..") == 0;
    g_strfreev(parts);
    return found;
}

// The macOS folder named by the first install-location attribute, relative to
// the editor's folder there, or null when the text names none.
char* LocationFromPackageInfo(const char* info)
{
    const char* opener = strstr(info, kInstallLocationSentinel);
    if (!opener)
        return nullptr;
    const char* start = opener + strlen(kInstallLocationSentinel);
    const char* quote = strchr(start, '"');
    if (!quote)
        return nullptr;
    if (g_str_has_prefix(start, kOSXDefaultInstallLocation))
        start += kOSXDefaultInstallLocationSkip;
    if (start >= quote)
        return nullptr;
    return g_strndup(start, quote - start);
}

// The payload's folder for a component, from its PackageInfo file.
char* ChooseTarget(ComponentManager::Component* component, const char* infoPath, const char* installFolder)
{
    g_autofree char* info = nullptr;
    if (!g_file_get_contents(infoPath, &info, nullptr, nullptr))
        info = nullptr;
    return Installation::ChoosePayloadTarget(component->title, info, installFolder);
}

// The second half of a .pkg install, once the xar is open in temporaryFolder.
bool InstallPayload(ComponentManager::Component* component, const char* temporaryFolder,
                    const std::vector<std::string>& names)
{
    std::string payloadPath;
    std::string infoPath;
    for (const std::string& name : names) {
        if (name.find("Payload") != std::string::npos)
            payloadPath = std::string(temporaryFolder) + "/" + name;
        if (name.find("PackageInfo") != std::string::npos)
            infoPath = std::string(temporaryFolder) + "/" + name;
    }
    if (payloadPath.empty()) {
        PrintMessage("%s\n", kMissingPayload);
        return false;
    }
    if (infoPath.empty()) {
        PrintMessage("%s\n", kMissingPackageInfo);
        return false;
    }
    g_autofree char* installFolder = InstallFolderPath();
    char* target = ChooseTarget(component, infoPath.c_str(), installFolder);
    if (!target)
        return false;
    AdvanceStep("Installing %s", TitleOf(component));
    if (Installation::shouldCancel) {
        g_free(target);
        return true;
    }
    const bool ok = ExtractWithDetailsInto(component, &payloadPath[0], target, installFolder);
    AppendInstallationDetails("\n\n");
    g_free(target);
    return ok;
}

void MoveToTrash(const char* folder)
{
    GFile* file = g_file_new_for_path(folder);
    // A folder left behind in the temporary directory harms nothing; the
    // installation goes on either way.
    const gboolean trashed = g_file_trash(file, nullptr, nullptr);
    static_cast<void>(trashed);
    g_object_unref(file);
}

// Asks whether to go on after a failed package; Stop ends the installation.
void HandleFailedPackage(const ComponentManager::Component* component)
{
    g_autofree char* cause = g_strdup_printf(kPackageFailedFormat, TitleOf(component));
    if (Output().askAfterFailure(FailureKind::Installation, TitleOf(component), cause) == FailureChoice::Stop)
        Installation::shouldCancel = true;
}

gboolean RunInstallation(gpointer)
{
    return Installation::InstallAllComponents();
}

} // namespace

void Installation::DoInstallation()
{
    currentStep = 0;
    stepCount = 0;
    shouldCancel = false;
    osxPathMap = {{"/Users/Shared/Orvex", ""}, {"PlaybackEngines", "Editor/Data/PlaybackEngines"}};
    osxTitleMap = {{"Documentation", "Editor/Data"}};
    Output().installationBegan();
    g_idle_add(RunInstallation, nullptr);
}

gboolean Installation::InstallAllComponents()
{
    std::vector<ComponentManager::Component*>* components = ComponentManager::GetComponentsForInstall();
    stepCount = 2 * components->size();
    // The window's Cancel runs the shutdown sequence inside one of the event
    // pumps below, which deletes the install list: once shouldCancel is seen,
    // neither the list nor the component in hand may be touched again.
    for (size_t index = 0; !shouldCancel && index < components->size(); ++index) {
        ComponentManager::Component* component = (*components)[index];
        bool ok;
        if (!component->downloaded) {
            PrintMessage("Skipping package %s\n", TitleOf(component));
            currentStep += 2;
            continue;
        } else if (g_str_has_suffix(component->path, kPkgSuffix)) {
            ok = InstallComponentFromPkg(component);
        } else if (g_str_has_suffix(component->path, kArchiveSuffix)) {
            ok = InstallComponentFromArchive(component);
        } else {
            PrintMessage("Unsupported package type: %s\n", component->path);
            currentStep += 2;
            continue;
        }
        if (!ok && !shouldCancel)
            HandleFailedPackage(component);
    }
    if (!shouldCancel)
        Output().installationEnded();
    return FALSE;
}

bool Installation::InstallComponentFromPkg(ComponentManager::Component* component)
{
    AdvanceStep("Preparing %s", TitleOf(component));
    if (shouldCancel)
        return true;
    g_autoptr(GError) error = nullptr;
    char* temporaryFolder = g_dir_make_tmp(nullptr, &error);
    if (!temporaryFolder) {
        g_autofree char* pattern = g_build_filename(g_get_tmp_dir(), ".XXXXXX", nullptr);
        ReportDirectoryError(pattern);
        PrintMessage("%s\n", error->message);
        return false;
    }
    AppendInstallationDetails(kDetailsHeader, component->path);
    const std::vector<std::string> names = ExtractArchive(component->path, temporaryFolder, false);
    bool ok;
    if (shouldCancel) {
        ok = true;
    } else if (names.empty()) {
        PrintMessage("%s\n", kMissingPayload);
        ok = false;
    } else {
        ok = InstallPayload(component, temporaryFolder, names);
    }
    MoveToTrash(temporaryFolder);
    g_free(temporaryFolder);
    return ok;
}

bool Installation::InstallComponentFromArchive(ComponentManager::Component* component)
{
    AdvanceStep("Installing %s", TitleOf(component));
    if (shouldCancel)
        return true;
    AppendInstallationDetails(kDetailsHeader, component->path);
    char* installFolder = InstallFolderPath();
    const bool ok = ExtractWithDetailsInto(component, component->path, installFolder, installFolder);
    g_free(installFolder);
    AppendInstallationDetails("\n\n");
    ++currentStep;
    return ok;
}

char* Installation::RemapInstallationPath(char* location)
{
    if (!location || !*location)
        return nullptr;
    for (const auto& entry : osxPathMap) {
        if (g_str_has_prefix(location, entry.first.c_str()))
            return g_strconcat(entry.second.c_str(), location + entry.first.size(), nullptr);
    }
    return nullptr;
}

char* Installation::RemapTitle(char* title)
{
    if (!title || !*title)
        return nullptr;
    auto entry = osxTitleMap.find(title);
    return entry == osxTitleMap.end() ? nullptr : g_strdup(entry->second.c_str());
}

void Installation::Cancel()
{
    shouldCancel = true;
}

void Installation::Reset()
{
    stepCount = 0;
    currentStep = 0;
    shouldCancel = false;
    osxPathMap.clear();
    osxTitleMap.clear();
}

char* Installation::ChoosePayloadTarget(const char* title, const char* packageInfo, const char* installFolder)
{
    if (char* remapped = RemapTitle(const_cast<char*>(title))) {
        char* target = g_strdup_printf("%s/%s", installFolder, remapped);
        g_free(remapped);
        return target;
    }
    char* location = packageInfo ? LocationFromPackageInfo(packageInfo) : nullptr;
    if (!location)
        return g_strdup(installFolder);
    if (char* remapped = RemapInstallationPath(location)) {
        g_free(location);
        location = remapped;
    }
    char* target = nullptr;
    if (HasParentComponent(location)) {
        AppendInstallationDetails(kUnsafeLocationError, location);
        PrintMessage(kUnsafeLocationError, location);
    } else {
        target = g_strdup_printf("%s/%s", installFolder, location);
    }
    g_free(location);
    return target;
}
