/*
 * Holds the component catalogue, a key file with one group per component, and the list of
 * components to install. A local list goes through a bounded read, the parser and, where keys are
 * trusted, a signature check before componentKeyfile is set; failure sets a separate flag instead,
 * and a waiting caller polls both. Components are built from the groups on demand, so the
 * functions that read groups need a loaded key file first. The state is static and shared by the
 * whole process; Reset drops the list and what was made from it.
 */
#include "catalogue/ComponentManager.h"

#include <cstdio>
#include <cstdlib>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <unistd.h>

#include "catalogue/ListSignature.h"
#include "common/Interruption.h"
#include "common/Options.h"
#include "common/RunOutput.h"

const char* const kInstallKey = "install";
const char* const kTitleKey = "title";
const char* const kDescriptionKey = "description";
const char* const kInstalledSizeKey = "installedsize";

static const char* const kLocalListErrorFormat = "Error loading components from '%s', aborting";
static const char* const kLocalListTooLongFormat = "Component list '%s' is larger than 16 MiB\n";
static const char* const kListNotUsedFormat = "Could not use '%s': %s";
// A group without "url" gets a URL whose last element names no package, so its
// download fails visibly instead of fetching the folder of the list itself.
static const char* const kMissingUrlValue = "(null)";

// Far beyond any release's list (a few kB), and small enough to parse at once.
const gsize kLongestKeyFileBytes = 16 * 1024 * 1024;

// Non-null means a usable list: IsReady tests nothing else, so a key file is stored here after its
// checks, not before.
GKeyFile* ComponentManager::componentKeyfile = nullptr;
char* ComponentManager::baseUri = nullptr;
// Owns its elements: Cleanup deletes them, while TakeFromInstallList hands ownership to its
// caller.
std::vector<ComponentManager::Component*> ComponentManager::components;
GKeyFile* ComponentManager::settingsKeyfile = nullptr;
char** ComponentManager::settingsKeys = nullptr;
int ComponentManager::currentSettingsKeyIndex = 0;
void (*ComponentManager::installListFromUser)(std::vector<Component*>& list) = nullptr;

// Copies the strings, so the caller still frees its own. g_strdup turns null into null, so a key
// the list lacks stays a null field.
ComponentManager::Component::Component(bool install, const char* name, char* title, char* description, char* url,
                                       char* md5, bool mandatory, unsigned long size, unsigned long installedSize,
                                       bool requiresEditor)
    : install(install), name(g_strdup(name)), title(g_strdup(title)), description(g_strdup(description)),
      url(g_strdup(url)), md5(g_strdup(md5)), mandatory(mandatory), size(size), installedSize(installedSize),
      requiresEditor(requiresEditor), path(nullptr), downloaded(false)
{
}

ComponentManager::Component::~Component()
{
    g_free(name);
    g_free(title);
    g_free(description);
    g_free(url);
    g_free(md5);
    g_free(sha256);
    g_free(path);
    // 0 is a valid descriptor, so -1 is what marks that none is held.
    if (fd != -1)
        close(fd);
}

static bool s_listSigned = false;

bool ComponentManager::ListIsSigned()
{
    return s_listSigned;
}

void SetListSigned(bool isSigned)
{
    s_listSigned = isSigned;
}

// Set once no list can be had; the run cannot go on.
static bool s_listUnavailable = false;

void GiveUpOnComponentList(const char* message)
{
    // Set before the signal test, so that a loop waiting for the list ends after an interruption
    // too.
    s_listUnavailable = true;
    // A signal stopped the retrieval: the run says only that it was interrupted.
    if (Interruption::Signal())
        return;
    PrintMessage("%s\n", message);
    fflush(stdout);
    Output().listUnavailable(message);
}

bool ComponentManager::ListIsUnavailable()
{
    return s_listUnavailable;
}

// Reads to the end, or to one byte past the limit: false then, or on a read
// error. A pipe or FIFO is waited for until its writer has written and closed
// it, or a signal comes.
bool ReadWithin(int fd, gsize limit, std::string& text, bool* tooLong)
{
    char block[65536];
    *tooLong = false;
    text.clear();
    for (;;) {
        // The wait has to come before the read: a non-blocking read from a FIFO that no writer has
        // opened yet returns 0, which would pass for the end of the text.
        if (!Interruption::WaitUntilReadable(fd))
            return false;
        const ssize_t length = read(fd, block, sizeof block);
        // EAGAIN means a writer is there but has sent nothing yet; the loop goes back to waiting
        // instead of failing.
        if (length < 0 && (errno == EINTR || errno == EAGAIN))
            continue;
        if (length < 0)
            return false;
        if (length == 0)
            return true;
        text.append(block, length);
        // Tested after the append, so a text of exactly the limit passes. With 16 MiB, 16777216
        // bytes are accepted and 16777217 are not; a refused text may hold up to one block more
        // than the limit.
        if (text.size() > limit) {
            *tooLong = true;
            return false;
        }
    }
}

// False covers a failed read, a text over the limit and a parse error; tooLong tells the second
// from the others. The descriptor and the key file stay the caller's to release in either case.
bool LoadBoundedKeyFileFrom(GKeyFile* keyfile, int fd, bool* tooLong)
{
    std::string text;
    return ReadWithin(fd, kLongestKeyFileBytes, text, tooLong) &&
           g_key_file_load_from_data(keyfile, text.data(), text.size(), G_KEY_FILE_NONE, nullptr);
}

// A FIFO given by the user (a shell's process substitution) is read like a
// file. O_NONBLOCK: its open does not wait for a writer, the reads do, and a
// signal ends that wait.
bool LoadBoundedKeyFile(GKeyFile* keyfile, const char* path, bool* tooLong)
{
    *tooLong = false;
    const int fd = open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return false;
    const bool loaded = LoadBoundedKeyFileFrom(keyfile, fd, tooLong);
    close(fd);
    return loaded;
}

// Takes the leading decimal digits: "2048" gives 2048, "12kB" gives 12, and null or "abc" gives 0.
// A number too large for the type gives its largest value.
guint64 ParseUnsignedValue(const char* text)
{
    return text ? strtoull(text, nullptr, 10) : 0;
}

// Values are read raw: escapes stay as written and translations are not consulted.
static guint64 ReadUnsignedValue(GKeyFile* keyfile, const char* group, const char* key)
{
    char* text = g_key_file_get_value(keyfile, group, key, nullptr);
    guint64 value = ParseUnsignedValue(text);
    g_free(text);
    return value;
}

// A missing key or a value that is no boolean reads as false, so a group without "install" is not
// selected by default.
static bool ReadBoolean(GKeyFile* keyfile, const char* group, const char* key)
{
    return g_key_file_get_boolean(keyfile, group, key, nullptr);
}

bool ComponentManager::IsReady()
{
    return componentKeyfile != nullptr;
}

GKeyFile* ComponentManager::KeyFile()
{
    return componentKeyfile;
}

const char* ComponentManager::ListBaseUrl()
{
    return baseUri;
}

// Returns a new component that the caller owns, independent of the key file since its strings are
// copies. The list must be loaded.
ComponentManager::Component* ComponentManager::GetComponentForGroup(const char* group)
{
    char* title = g_key_file_get_value(componentKeyfile, group, kTitleKey, nullptr);
    char* relativeUrl = g_key_file_get_value(componentKeyfile, group, "url", nullptr);
    char* description = g_key_file_get_value(componentKeyfile, group, kDescriptionKey, nullptr);
    char* md5 = g_key_file_get_value(componentKeyfile, group, "md5", nullptr);
    char* url = g_strdup_printf("%s/%s", baseUri ? baseUri : "", relativeUrl ? relativeUrl : kMissingUrlValue);

    Component* component =
        new Component(ReadBoolean(componentKeyfile, group, kInstallKey), group, title, description, url, md5,
                      ReadBoolean(componentKeyfile, group, "mandatory"),
                      ReadUnsignedValue(componentKeyfile, group, "size"),
                      ReadUnsignedValue(componentKeyfile, group, kInstalledSizeKey),
                      ReadBoolean(componentKeyfile, group, "requires_orvex"));
    // Lower-cased so that a digest written in capitals has the same form as one in small letters;
    // without the key the field is left as constructed.
    g_autofree char* sha256 = g_key_file_get_value(componentKeyfile, group, "sha256", nullptr);
    if (sha256)
        component->sha256 = g_ascii_strdown(sha256, -1);

    g_free(title);
    g_free(relativeUrl);
    g_free(description);
    g_free(md5);
    g_free(url);
    return component;
}

// Returns a copy of the name of the first group with exactly this title, which the caller frees,
// or null. Groups without a title are passed over, and a null title matches none.
char* GetGroupForTitle(GKeyFile* keyfile, const char* title)
{
    char** groups = g_key_file_get_groups(keyfile, nullptr);
    char* found = nullptr;
    for (char** group = groups; group && *group && !found; ++group) {
        char* groupTitle = g_key_file_get_value(keyfile, *group, kTitleKey, nullptr);
        if (groupTitle && title && strcmp(groupTitle, title) == 0)
            found = g_strdup(*group);
        g_free(groupTitle);
    }
    g_strfreev(groups);
    return found;
}

// Builds new components on each call, in the order of the groups, apart from the install list. The
// caller deletes them, as RunListMode does.
std::vector<ComponentManager::Component*> ComponentManager::GetAllComponents()
{
    std::vector<Component*> all;
    char** groups = g_key_file_get_groups(componentKeyfile, nullptr);
    for (char** group = groups; group && *group; ++group)
        all.push_back(GetComponentForGroup(*group));
    g_strfreev(groups);
    return all;
}

void ComponentManager::Cleanup()
{
    for (Component* component : components)
        delete component;
    components.clear();
}

// Why a local list may not be used while keys are trusted: its signature,
// PATH.minisig beside it, is missing or not good for the bytes read.
static std::string LocalSignatureCause(const char* path, const std::string& text)
{
    const std::string signaturePath = ListSignature::SignatureName(path);
    g_autofree char* signature = nullptr;
    gsize length = 0;
    if (!g_file_get_contents(signaturePath.c_str(), &signature, &length, nullptr))
        return ListSignature::kNotSigned;
    // The length is passed along so that a zero byte in the signature file does not cut it short.
    return ListSignature::Check(text, std::string(signature, length));
}

// Hands back the raw bytes rather than a parsed key file, because the signature has to be checked
// against the same bytes that are parsed. Reading the path twice could give two different texts,
// and a FIFO can be read just once.
static bool ReadLocalList(const char* path, std::string& text, bool* tooLong)
{
    *tooLong = false;
    const int fd = open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return false;
    const bool read = ReadWithin(fd, kLongestKeyFileBytes, text, tooLong);
    close(fd);
    return read;
}

bool ComponentManager::LoadLocalComponentList(const char* path)
{
    GKeyFile* keyfile = g_key_file_new();
    bool tooLong = false;
    std::string text;
    if (!ReadLocalList(path, text, &tooLong) ||
        !g_key_file_load_from_data(keyfile, text.data(), text.size(), G_KEY_FILE_NONE, nullptr)) {
        // IsReady must stay false: the wizard's page set-ups and main's waiting
        // loop take a set key file for a usable list.
        g_key_file_free(keyfile);
        if (tooLong)
            PrintMessage(kLocalListTooLongFormat, path);
        char* message = g_strdup_printf(kLocalListErrorFormat, path);
        GiveUpOnComponentList(message);
        g_free(message);
        return false;
    }
    // With no trusted key, or with allowUnsigned, no signature is looked for and the list is
    // recorded as not signed, even if a signature lies beside it.
    const bool checked = ListSignature::AnyKeyTrusted() && !Options::Current().allowUnsigned;
    const std::string cause = checked ? LocalSignatureCause(path, text) : "";
    if (!cause.empty()) {
        g_key_file_free(keyfile);
        g_autofree char* message = g_strdup_printf(kListNotUsedFormat, path, cause.c_str());
        GiveUpOnComponentList(message);
        return false;
    }
    SetListSigned(checked);
    // Ownership passes to the class here; on the failure paths above, the key file was freed and
    // this pointer left as it was.
    componentKeyfile = keyfile;
    g_free(baseUri);
    baseUri = g_strdup("");
    Output().listReady();
    return true;
}

void ComponentManager::DoComponentSelection()
{
    Cleanup();
}

// An empty list counts as not yet filled, so the filler runs again on any call that finds it
// empty, for instance after Cleanup. InstallList looks at the list without filling it.
std::vector<ComponentManager::Component*>* ComponentManager::GetComponentsForInstall()
{
    if (components.empty() && installListFromUser)
        installListFromUser(components);
    return &components;
}

// The filler stays set through Cleanup and Reset; null turns filling off.
void ComponentManager::FillInstallListWith(void (*fill)(std::vector<Component*>& list))
{
    installListFromUser = fill;
}

const std::vector<ComponentManager::Component*>& ComponentManager::InstallList()
{
    return components;
}

// Takes ownership. A component may be added once: Cleanup deletes the pointer for each entry.
void ComponentManager::AddToInstallList(Component* component)
{
    components.push_back(component);
}

// Both the taken and the remaining components keep their order, and the caller owns the taken
// ones.
std::vector<ComponentManager::Component*>
ComponentManager::TakeFromInstallList(const std::function<bool(const Component*)>& isTaken)
{
    std::vector<Component*> taken;
    for (auto it = components.begin(); it != components.end();) {
        if (isTaken(*it)) {
            taken.push_back(*it);
            // erase returns the element that moved into the gap, so there is no step forward here.
            // Taking B and C from A, B, C: once B is gone, the iterator stands on C, which is
            // tested next.
            it = components.erase(it);
        } else {
            ++it;
        }
    }
    return taken;
}

// The pointers are cleared so that a second call does nothing; g_strfreev accepts null,
// g_key_file_free does not.
void ComponentManager::ForgetSettings()
{
    if (settingsKeyfile)
        g_key_file_free(settingsKeyfile);
    settingsKeyfile = nullptr;
    g_strfreev(settingsKeys);
    settingsKeys = nullptr;
}

void ComponentManager::RetryRetrieval()
{
    // Cleared before the new attempt starts, so that a failure reported during it is not wiped
    // out.
    s_listUnavailable = false;
    ForgetSettings();
    Initialize();
}

// Pointers obtained from KeyFile, ListBaseUrl or the install list are invalid afterwards, and
// IsReady is false until another list is loaded.
void ComponentManager::Reset()
{
    Cleanup();
    s_listUnavailable = false;
    if (componentKeyfile)
        g_key_file_free(componentKeyfile);
    componentKeyfile = nullptr;
    g_free(baseUri);
    baseUri = nullptr;
    ForgetSettings();
    currentSettingsKeyIndex = 0;
}
