/*
 * Compares the files a receipt lists with the folder, or removes them. Both runs start with
 * Receipt::Load, which leaves the receipt in Receipt's static state; the later calls for names,
 * files and titles read it from there. Uninstall narrows the names to the chosen components and
 * passes over paths that a staying component also lists. It then judges or removes each remaining
 * file, and only afterwards has the entries forgotten.
 */
#include "install/ReceiptModes.h"

#include <glib.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "common/RunOutput.h"
#include "install/InstallLock.h"
#include "install/InstalledFiles.h"
#include "install/Receipt.h"

static const char* const kChangedFormat = "Changed: %s\n";
static const char* const kMissingFormat = "Missing: %s\n";
static const char* const kVerifiedFormat = "Verified %zu files of %zu components\n";
static const char* const kKeptFormat = "Kept changed file %s\n";
static const char* const kWouldRemoveFormat = "Would remove %s\n";
static const char* const kUninstalledFormat = "Uninstall succeeded! Removed %zu files\n";
static const char* const kNothingInstalledFormat = "Nothing of Orvex is installed in '%s'\n";

void ReceiptModes::SayNothingInstalled(const char* folderPath)
{
    PrintMessage(kNothingInstalledFormat, folderPath);
}

VerifyEnd ReceiptModes::Verify(int folder, const char* folderPath)
{
    // The test for -1 comes first, so Load is called only with an open folder.
    if (folder == -1 || !Receipt::Load(folder, folderPath)) {
        SayNothingInstalled(folderPath);
        return VerifyEnd::NothingInstalled;
    }
    const std::vector<std::string> names = Receipt::ComponentNames();
    // These count receipt entries, not distinct paths: a file that two components list is checked
    // and counted twice.
    size_t files = 0, differing = 0;
    for (const std::string& name : names) {
        for (const ListedFile& file : Receipt::FilesOf(name)) {
            ++files;
            const FileState state = InstalledFiles::StateOf(folder, file, true);
            if (state == FileState::AsInstalled)
                continue;
            ++differing;
            PrintMessage(state == FileState::Missing ? kMissingFormat : kChangedFormat,
                         InstalledFiles::PathIn(folderPath, file.path).c_str());
        }
    }
    PrintMessage(kVerifiedFormat, files, names.size());
    return differing == 0 ? VerifyEnd::AsInstalled : VerifyEnd::Changed;
}

// The receipt's components that --components names, exactly, in the receipt's order.
static std::vector<std::string> ChosenComponents(const char* componentNames)
{
    const std::vector<std::string> names = Receipt::ComponentNames();
    // "all" matches in upper or lower case, but only as the whole value; in "all,x" it is an
    // ordinary component name.
    if (!componentNames || g_ascii_strcasecmp(componentNames, "all") == 0)
        return names;
    g_auto(GStrv) wanted = g_strsplit(componentNames, ",", -1);
    std::vector<std::string> chosen;
    for (const std::string& name : names) {
        // The match is case-sensitive and nothing is trimmed: "a, b" splits into "a" and " b", and
        // the latter does not match a component b. Names that match nothing are passed over
        // without a message.
        if (g_strv_contains(wanted, name.c_str()))
            chosen.push_back(name);
    }
    return chosen;
}

// The files of the components that stay, which a chosen one may share.
static std::set<std::string> FilesOfOthers(const std::vector<std::string>& chosen)
{
    std::set<std::string> files;
    for (const std::string& name : Receipt::ComponentNames()) {
        if (std::find(chosen.begin(), chosen.end(), name) != chosen.end())
            continue;
        for (const ListedFile& file : Receipt::FilesOf(name))
            files.insert(file.path);
    }
    return files;
}

// What removing the file would find, without removing it: a file without its
// time and digest (an older receipt) cannot be known as installed, so it would be kept.
static FileState StateForRemoval(int folder, const ListedFile& file)
{
    const FileState state = InstalledFiles::StateOf(folder, file, true);
    if (state == FileState::AsInstalled && (!file.hasTime || file.digest.empty()))
        return FileState::Changed;
    return state;
}

UninstallEnd ReceiptModes::Uninstall(int folder, const char* folderPath, const char* componentNames, bool dryRun)
{
    const std::vector<std::string> chosen =
        folder != -1 && Receipt::Load(folder, folderPath) ? ChosenComponents(componentNames) : std::vector<std::string>();
    // Empty for any of three reasons: no folder, no receipt to trust, or no component matching
    // componentNames. All end with the same message.
    if (chosen.empty()) {
        SayNothingInstalled(folderPath);
        return UninstallEnd::NothingInstalled;
    }
    const std::set<std::string> shared = FilesOfOthers(chosen);
    size_t removed = 0;
    for (const std::string& name : chosen) {
        size_t removedOfComponent = 0;
        for (const ListedFile& file : Receipt::FilesOf(name)) {
            // If A lists x and y and B lists y, uninstalling A alone handles x and leaves y
            // without a message, since B still needs it. With both chosen, the set holds neither
            // path.
            if (shared.count(file.path))
                continue;
            const FileState state =
                dryRun ? StateForRemoval(folder, file) : InstalledFiles::RemoveIfAsInstalled(folder, file);
            // A missing file is neither counted nor named, as there is nothing to remove or keep.
            if (state == FileState::AsInstalled)
                ++removedOfComponent;
            else if (state == FileState::Changed)
                PrintMessage(kKeptFormat, InstalledFiles::PathIn(folderPath, file.path).c_str());
        }
        if (dryRun && removedOfComponent > 0)
            PrintMessage(kWouldRemoveFormat, Receipt::TitleOf(name).c_str());
        removed += removedOfComponent;
    }
    if (dryRun)
        return UninstallEnd::WouldRemove;
    // The entries go after the files. If this fails, the files removed above stay removed.
    if (!Receipt::Forget(folder, folderPath, chosen))
        return UninstallEnd::Failed;
    // The names are asked for again because Forget has changed the receipt: the lock file goes
    // only when no component is left.
    if (Receipt::ComponentNames().empty())
        InstallLock::RemoveFile(folder);
    PrintMessage(kUninstalledFormat, removed);
    return UninstallEnd::Removed;
}
