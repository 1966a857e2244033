#include "install/Receipt.h"

#include <sys/stat.h>

#include <cstring>
#include <set>
#include <string>

#include "OrvexConfig.h"
#include "app/RunOutput.h"

const char* const Receipt::kFileName = ".orvex-install.ini";
std::vector<ComponentManager::Component*> Receipt::unchanged;

static const char* const kReceiptGroup = "Receipt";
static const char* const kComponentGroupPrefix = "Component ";
static const char* const kVersionKey = "version";
static const char* const kRevisionKey = "revision";
static const char* const kEntryNameKey = "name";
static const char* const kEntryTitleKey = "title";
static const char* const kMd5Key = "md5";
static const char* const kFilesKey = "files";
static const char* const kSizesKey = "sizes";

static const char* const kAlreadyInstalledFormat = "%s is already installed\n";
static const char* const kWriteFailedFormat = "Unable to write the receipt '%s': %s\n";

static const double kBytesToGigabytes = 1.0 / 1073741824.0;

static char* ReceiptPath(const char* installFolder)
{
    return g_build_filename(installFolder, Receipt::kFileName, nullptr);
}

static char* GroupOf(const char* name)
{
    return g_strconcat(kComponentGroupPrefix, name, nullptr);
}

// The folder's receipt, or an empty one when there is none or it cannot be read.
static GKeyFile* LoadReceipt(const char* installFolder)
{
    GKeyFile* receipt = g_key_file_new();
    g_autofree char* path = ReceiptPath(installFolder);
    if (!g_key_file_load_from_file(receipt, path, G_KEY_FILE_NONE, nullptr)) {
        g_key_file_free(receipt);
        receipt = g_key_file_new();
    }
    return receipt;
}

static bool SizeMatches(const char* installFolder, const char* file, const char* sizeText)
{
    guint64 size = 0;
    if (!g_ascii_string_to_unsigned(sizeText, 10, 0, G_MAXUINT64, &size, nullptr))
        return false;
    g_autofree char* path = g_build_filename(installFolder, file, nullptr);
    struct stat info;
    return lstat(path, &info) == 0 && !S_ISDIR(info.st_mode) && static_cast<guint64>(info.st_size) == size;
}

// Every file of the entry is there at its size; an entry without files proves nothing.
static bool FilesArePresent(GKeyFile* receipt, const char* group, const char* installFolder)
{
    gsize fileCount = 0, sizeCount = 0;
    g_auto(GStrv) files = g_key_file_get_string_list(receipt, group, kFilesKey, &fileCount, nullptr);
    g_auto(GStrv) sizes = g_key_file_get_string_list(receipt, group, kSizesKey, &sizeCount, nullptr);
    if (!files || !sizes || fileCount == 0 || fileCount != sizeCount)
        return false;
    for (gsize index = 0; index < fileCount; ++index) {
        if (!SizeMatches(installFolder, files[index], sizes[index]))
            return false;
    }
    return true;
}

static bool IsInstalled(GKeyFile* receipt, const ComponentManager::Component* component, const char* installFolder)
{
    g_autofree char* group = GroupOf(component->name);
    g_autofree char* md5 = g_key_file_get_string(receipt, group, kMd5Key, nullptr);
    return md5 && component->md5 && g_ascii_strcasecmp(md5, component->md5) == 0 &&
           FilesArePresent(receipt, group, installFolder);
}

double Receipt::SetAsideInstalledComponents(const char* installFolder)
{
    GKeyFile* receipt = LoadReceipt(installFolder);
    std::vector<ComponentManager::Component*>& components = ComponentManager::components;
    double gigabytes = 0;
    for (auto it = components.begin(); it != components.end();) {
        ComponentManager::Component* component = *it;
        if (!IsInstalled(receipt, component, installFolder)) {
            ++it;
            continue;
        }
        PrintMessage(kAlreadyInstalledFormat, component->DisplayName());
        gigabytes += static_cast<double>(component->installedSize) * kBytesToGigabytes;
        unchanged.push_back(component);
        it = components.erase(it);
    }
    g_key_file_free(receipt);
    return gigabytes;
}

// The path of an installed file relative to the install folder, or empty when
// it lies elsewhere.
static std::string RelativeToFolder(const std::string& file, const char* installFolder)
{
    if (!g_path_is_absolute(file.c_str()))
        return file;
    const std::string prefix = std::string(installFolder) + "/";
    return file.compare(0, prefix.size(), prefix) == 0 ? file.substr(prefix.size()) : std::string();
}

// The entry of a component this run installed: its files as they are on disk now.
// Folders are left out: their sizes say nothing, and their files are listed.
static void RecordComponent(GKeyFile* receipt, const ComponentManager::Component* component,
                            const char* installFolder)
{
    std::vector<std::string> files, sizes;
    std::set<std::string> seen;
    for (const std::string& installed : component->installedFiles) {
        const std::string file = RelativeToFolder(installed, installFolder);
        if (file.empty() || !seen.insert(file).second)
            continue;
        g_autofree char* path = g_build_filename(installFolder, file.c_str(), nullptr);
        struct stat info;
        if (lstat(path, &info) != 0 || S_ISDIR(info.st_mode))
            continue;
        files.push_back(file);
        sizes.push_back(std::to_string(static_cast<guint64>(info.st_size)));
    }
    std::vector<const char*> fileTexts, sizeTexts;
    for (size_t index = 0; index < files.size(); ++index) {
        fileTexts.push_back(files[index].c_str());
        sizeTexts.push_back(sizes[index].c_str());
    }
    g_autofree char* group = GroupOf(component->name);
    g_key_file_remove_group(receipt, group, nullptr);
    g_key_file_set_string(receipt, group, kEntryNameKey, component->name);
    g_key_file_set_string(receipt, group, kEntryTitleKey, component->DisplayName());
    g_key_file_set_string(receipt, group, kMd5Key, component->md5 ? component->md5 : "");
    g_key_file_set_string_list(receipt, group, kFilesKey, fileTexts.data(), fileTexts.size());
    g_key_file_set_string_list(receipt, group, kSizesKey, sizeTexts.data(), sizeTexts.size());
}

static bool WasInstalledByThisRun(const ComponentManager::Component* component)
{
    return component->downloaded && component->failureCause.empty() && !component->installedFiles.empty();
}

bool Receipt::Write(const char* installFolder)
{
    GKeyFile* receipt = LoadReceipt(installFolder);
    g_key_file_set_string(receipt, kReceiptGroup, kVersionKey, OrvexConfig::OrvexVersion);
    g_key_file_set_string(receipt, kReceiptGroup, kRevisionKey, OrvexConfig::OrvexRevision);
    for (const ComponentManager::Component* component : ComponentManager::components) {
        if (WasInstalledByThisRun(component))
            RecordComponent(receipt, component, installFolder);
    }
    gsize length = 0;
    g_autofree char* data = g_key_file_to_data(receipt, &length, nullptr);
    g_key_file_free(receipt);
    g_autofree char* path = ReceiptPath(installFolder);
    g_autoptr(GError) error = nullptr;
    if (!g_file_set_contents_full(path, data, static_cast<gssize>(length), G_FILE_SET_CONTENTS_CONSISTENT, 0644,
                                  &error)) {
        PrintMessage(kWriteFailedFormat, path, error->message);
        return false;
    }
    return true;
}

void Receipt::Reset()
{
    for (ComponentManager::Component* component : unchanged)
        delete component;
    unchanged.clear();
}
