/*
 * Works through the install list one component at a time and unpacks each downloaded package of a
 * known type. A .tar.xz goes into the install folder in one extraction. A .pkg is first opened in
 * a temporary folder, then its title or PackageInfo picks the target and its Payload is extracted
 * there. DoInstallation has to come first, because it resets the shared step counters and cancel
 * flag and fills the remap tables. Advancing a step or extracting can pump events, so shouldCancel
 * is checked again before a component is used afterwards. A cancelled package is passed up as a
 * success, which keeps it out of the failure handling.
 */
#include "install/Installation.h"

#include <glib/gstdio.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "app/Options.h"
#include "app/Shell.h"
#include "download/ComponentDownloader.h"
#include "install/Locations.h"
#include "wizard/StateManager.h"

const char* const kPkgSuffix = ".pkg";
const char* const kArchiveSuffix = ".tar.xz";
// Ends with the opening quote, so the attribute's value starts right after the match.
const char* const kInstallLocationSentinel = "install-location=\"";
const char* const kOSXDefaultInstallLocation = "/Applications/Orvex";

std::map<std::string, std::string> Installation::osxPathMap;
std::map<std::string, std::string> Installation::osxTitleMap;

static const char* const kDetailsHeader = "Extracting %s\n========================\n";
static const char* const kDirectoryError = "Error creating extraction directory '%s'\n";
static const char* const kUnsafeLocationError = "Error: Install location '%s' leads outside the install folder\n";
static const char* const kMissingPayload = "Error: Missing payload in package";
static const char* const kMissingPackageInfo = "Error: Missing package info in package";
static const char* const kInstallationFailed = "Installation failed, aborting";
// The prefix of kOSXDefaultInstallLocation and the separator after it.
static const size_t kOSXDefaultInstallLocationSkip = 20;

// Both values are non-negative because GTK keeps the negative response ids for its own, such as a
// closed dialog.
enum FailureResponse { kStopResponse = 0, kContinueResponse = 1 };

namespace {

// A group without a title is named by its group name, as on the download page.
const char* TitleOf(const ComponentManager::Component* component)
{
    return component->title ? component->title : component->name;
}

void ShowInstallationStatus(const char* text)
{
    if (g_Unattended) {
        puts(text);
        return;
    }
    gtk_progress_bar_set_text(GTK_PROGRESS_BAR(GetObject("installingProgressBar")), text);
}

// Counts the step first, then shows it: with two packages stepCount is 4 and the first call sets
// the bar to 0.25. stepCount must not be zero here, which holds because calls come from inside the
// loop over a non-empty list. The title is copied into the status before FlushEvents, after which
// the component may be gone.
void AdvanceStep(const char* statusFormat, const char* title)
{
    ++Installation::currentStep;
    char* status = g_strdup_printf(statusFormat, title);
    ShowInstallationStatus(status);
    g_free(status);
    if (!g_Unattended) {
        const double fraction =
            static_cast<double>(Installation::currentStep) / static_cast<double>(Installation::stepCount);
        gtk_progress_bar_set_fraction(GTK_PROGRESS_BAR(GetObject("installingProgressBar")),
                                      fraction < 1.0 ? fraction : 1.0);
    }
    FlushEvents();
}

// The caller frees the result. installLocation must already be set.
char* InstallFolderPath()
{
    return g_file_get_path(GetInstallationSettings()->installLocation);
}

void ReportDirectoryError(const char* folder)
{
    AppendInstallationDetails(kDirectoryError, folder);
    printf(kDirectoryError, folder);
}

// Extracts into folder (made with its parents first); true when anything came out.
bool ExtractWithDetailsInto(char* archivePath, char* folder)
{
    // ExtractArchive makes the folder too, but returns an empty list without a message when that
    // fails. Making it here first lets the failure be reported with the folder's name.
    if (g_mkdir_with_parents(folder, 0755) != 0) {
        ReportDirectoryError(folder);
        return false;
    }
    // The archive path must be absolute, since ExtractArchive changes into the folder before it
    // opens the archive.
    return !Installation::ExtractArchive(archivePath, folder, true).empty();
}

// Compares whole components, so "../x" and "a/../b" are caught while a name like "a..b" passes.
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
    // "/Applications/Orvex/PlaybackEngines/X" becomes "PlaybackEngines/X", which
    // RemapInstallationPath can then match.
    if (g_str_has_prefix(start, kOSXDefaultInstallLocation))
        start += kOSXDefaultInstallLocationSkip;
    // A value of exactly "/Applications/Orvex" has 19 characters, so skipping 20 puts start one
    // past the quote. Without this test the length given to g_strndup would be negative. An empty
    // value ends here too, and the caller then uses the install folder itself.
    if (start >= quote)
        return nullptr;
    return g_strndup(start, quote - start);
}

// The folder the payload goes into, or null when the package's location would
// leave the install folder.
char* ChooseTarget(ComponentManager::Component* component, const char* infoPath, const char* installFolder)
{
    // A remapped title wins over the package's own location: "Documentation" goes to Editor/Data
    // under the install folder and PackageInfo is not read.
    if (char* remapped = Installation::RemapTitle(component->title)) {
        char* target = g_strdup_printf("%s/%s", installFolder, remapped);
        g_free(remapped);
        return target;
    }
    char* info = nullptr;
    if (!g_file_get_contents(infoPath, &info, nullptr, nullptr))
        return g_strdup(installFolder);
    char* location = LocationFromPackageInfo(info);
    g_free(info);
    if (!location)
        return g_strdup(installFolder);
    // A null result means that no table entry applies and the location is kept as it stands.
    // Otherwise the new string takes its place and the old one is freed.
    if (char* remapped = Installation::RemapInstallationPath(location)) {
        g_free(location);
        location = remapped;
    }
    char* target = nullptr;
    // Checked after the remap, so the test sees the very path that is joined to the install
    // folder.
    if (HasParentComponent(location)) {
        AppendInstallationDetails(kUnsafeLocationError, location);
        printf(kUnsafeLocationError, location);
    } else {
        target = g_strdup_printf("%s/%s", installFolder, location);
    }
    g_free(location);
    return target;
}

// The second half of a .pkg install, once the xar is open in temporaryFolder.
bool InstallPayload(ComponentManager::Component* component, const char* temporaryFolder,
                    const std::vector<std::string>& names)
{
    std::string payloadPath;
    std::string infoPath;
    // Entry names are relative to the temporary folder. Where several names contain the same word,
    // the last one in archive order is used.
    for (const std::string& name : names) {
        if (name.find("Payload") != std::string::npos)
            payloadPath = std::string(temporaryFolder) + "/" + name;
        if (name.find("PackageInfo") != std::string::npos)
            infoPath = std::string(temporaryFolder) + "/" + name;
    }
    if (payloadPath.empty()) {
        puts(kMissingPayload);
        return false;
    }
    if (infoPath.empty()) {
        puts(kMissingPackageInfo);
        return false;
    }
    char* installFolder = InstallFolderPath();
    // The target is chosen before AdvanceStep because this reads the component, which a Cancel
    // handled during that call may delete.
    char* target = ChooseTarget(component, infoPath.c_str(), installFolder);
    g_free(installFolder);
    if (!target)
        return false;
    AdvanceStep("Installing %s", TitleOf(component));
    if (Installation::shouldCancel) {
        g_free(target);
        return true;
    }
    const bool ok = ExtractWithDetailsInto(&payloadPath[0], target);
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

// Asks whether to go on after a failed package; false stops the run.
bool AskToContinue()
{
    // The dialog is modal and gtk_dialog_run blocks in a nested main loop, so the run waits here
    // for the answer.
    GtkWidget* dialog = gtk_dialog_new_with_buttons(
        "Installation failed", GTK_WINDOW(GetObject("mainWindow")),
        static_cast<GtkDialogFlags>(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT), "gtk-quit", kStopResponse,
        "Continue", kContinueResponse, nullptr);
    const gint response = gtk_dialog_run(GTK_DIALOG(dialog));
    gtk_widget_destroy(dialog);
    // Only the stop value ends the run. Closing the dialog gives a negative response and so counts
    // as going on.
    return response != kStopResponse;
}

void HandleFailedPackage()
{
    if (g_Unattended) {
        puts(kInstallationFailed);
        // Without the shutdown sequence, the packages of this run would stay in
        // its private temporary folder, which no later run reuses.
        ComponentDownloader::Cleanup();
        exit(1);
    }
    if (!AskToContinue())
        Installation::shouldCancel = true;
}

gboolean RunInstallation(gpointer)
{
    return Installation::InstallAllComponents();
}

} // namespace

void Installation::DoInstallation()
{
    // These members are static and keep the values of an earlier run, so they are reset before the
    // callback is scheduled.
    currentStep = 0;
    stepCount = 0;
    shouldCancel = false;
    osxPathMap = {{"/Users/Shared/Orvex", ""}, {"PlaybackEngines", "Editor/Data/PlaybackEngines"}};
    osxTitleMap = {{"Documentation", "Editor/Data"}};
    if (!g_Unattended)
        gtk_text_buffer_set_text(GTK_TEXT_BUFFER(GetObject("installationDetailsBuffer")), "", -1);
    g_idle_add(RunInstallation, nullptr);
}

gboolean Installation::InstallAllComponents()
{
    std::vector<ComponentManager::Component*>* components = ComponentManager::GetComponentsForInstall();
    // Two steps per component, for example 6 for three. A .pkg spends them on opening the package
    // and installing its payload, a .tar.xz on its extraction and the increment after it.
    stepCount = 2 * components->size();
    // The window's Cancel runs the shutdown sequence inside one of the event
    // pumps below, which deletes the install list: once shouldCancel is seen,
    // neither the list nor the component in hand may be touched again.
    for (size_t index = 0; !shouldCancel && index < components->size(); ++index) {
        ComponentManager::Component* component = (*components)[index];
        bool ok;
        if (!component->downloaded) {
            printf("Skipping package %s\n", TitleOf(component));
            // Counts both steps of the skipped component, so the bar keeps its place for the ones
            // that follow.
            currentStep += 2;
            continue;
        } else if (g_str_has_suffix(component->path, kPkgSuffix)) {
            ok = InstallComponentFromPkg(component);
        } else if (g_str_has_suffix(component->path, kArchiveSuffix)) {
            ok = InstallComponentFromArchive(component);
        } else {
            printf("Unsupported package type: %s\n", component->path);
            currentStep += 2;
            continue;
        }
        // A stop answer sets shouldCancel in HandleFailedPackage, and the loop condition then ends
        // the run.
        if (!ok && !shouldCancel)
            HandleFailedPackage();
    }
    if (!shouldCancel && !g_Unattended)
        StateManager::NextState();
    // FALSE removes the idle source, so each scheduled callback runs once.
    return FALSE;
}

bool Installation::InstallComponentFromPkg(ComponentManager::Component* component)
{
    AdvanceStep("Preparing %s", TitleOf(component));
    if (shouldCancel)
        return true;
    char* temporaryFolder = g_dir_make_tmp(nullptr, nullptr);
    if (!temporaryFolder) {
        // Builds the default template that g_dir_make_tmp uses for a null argument, so the message
        // can show where the folder was to be made.
        char* pattern = g_build_filename(g_get_tmp_dir(), ".XXXXXX", nullptr);
        ReportDirectoryError(pattern);
        g_free(pattern);
        return false;
    }
    AppendInstallationDetails(kDetailsHeader, component->path);
    // The entries of the outer xar are not listed in the details; those of the payload are.
    const std::vector<std::string> names = ExtractArchive(component->path, temporaryFolder, false);
    bool ok;
    if (shouldCancel) {
        ok = true;
    } else if (names.empty()) {
        puts(kMissingPayload);
        ok = false;
    } else {
        ok = InstallPayload(component, temporaryFolder, names);
    }
    // Reached on success, failure and cancel alike, and only after InstallPayload has finished
    // reading from the folder.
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
    const bool ok = ExtractWithDetailsInto(component->path, installFolder);
    g_free(installFolder);
    AppendInstallationDetails("\n\n");
    // The extraction has already moved the bar through this step, so only the counter catches up.
    // In a run of two packages the first leaves it at 2, and the next AdvanceStep shows 0.75.
    ++currentStep;
    return ok;
}

char* Installation::RemapInstallationPath(char* location)
{
    if (!location || !*location)
        return nullptr;
    for (const auto& entry : osxPathMap) {
        // Swaps the matched prefix and keeps the rest: "PlaybackEngines/X" becomes
        // "Editor/Data/PlaybackEngines/X". The caller frees the result.
        if (g_str_has_prefix(location, entry.first.c_str()))
            return g_strconcat(entry.second.c_str(), location + entry.first.size(), nullptr);
    }
    return nullptr;
}

char* Installation::RemapTitle(char* title)
{
    // Null has to be ruled out first because the lookup builds a std::string from the title.
    // Unlike the path table, this one needs an exact match.
    if (!title || !*title)
        return nullptr;
    auto entry = osxTitleMap.find(title);
    return entry == osxTitleMap.end() ? nullptr : g_strdup(entry->second.c_str());
}

// Only raises the flag. An extraction under way stops after the entry in hand, and entries already
// written stay on disk.
void Installation::Cancel()
{
    shouldCancel = true;
}

// Changes only what is visible; details are still appended while the view is hidden.
void OnShowInstallationDetailsButtonToggled(GtkToggleButton* button, gpointer)
{
    gtk_widget_set_visible(GTK_WIDGET(GetObject("installationDetailsScrollView")),
                           gtk_toggle_button_get_active(button));
}
