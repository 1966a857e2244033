// Obtaining the component list: a settings INI names candidate URLs, tried one
// after another through the download engine (each with the engine's retries)
// until one yields a key file. Every fetch goes into one file of a folder
// private to the run, and the folder goes whatever the outcome; a list or a
// settings file longer than 16 MiB is refused before it is parsed.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <glib/gstdio.h>
#include <unistd.h>

#include "catalogue/ComponentManager.h"
#include "catalogue/ListSignature.h"
#include "common/Interruption.h"
#include "common/Options.h"
#include "common/Resources.h"
#include "common/RunOutput.h"
#include "download/DownloadManager.h"

static const char* const kSettingsGroup = "settings";
static const char* const kSettingsError = "Error loading settings, aborting";
static const char* const kNoValidListError = "Unable to download any valid component lists, aborting";
static const char* const kTemporaryFileErrorFormat =
    "Unable to create a temporary file for the component list (%s), aborting";
static const char* const kDownloadedFormat = "Successfully downloaded %s => %s\n";
static const char* const kSettingsTooLongFormat = "Settings file '%s' is larger than 16 MiB\n";
static const char* const kUrlFailedFormat = "Could not use '%s': %s\n";
static const char* const kNotAList = "not a component list";
static const char* const kNoFolder = "no folder for its packages in the URL";
static const char* const kLongerThanBound = "larger than 16 MiB";
static const char* const kListFolderTemplate = "orvex-list-XXXXXX";
static const char* const kListFileName = "components.ini";
static const char* const kListCacheControl = "Cache-Control: no-cache";
// A signature file is a few hundred bytes; its trusted comment a line.
static const guint64 kLongestSignatureBytes = 64 * 1024;

// The folder the lists are fetched into, the file in it, and the process that
// made them (a child forked by a test must not remove its parent's).
static char* s_listFolder = nullptr;
static char* s_listPath = nullptr;
static pid_t s_listOwner = 0;
// One line per settings URL that failed, with its cause, said before giving up.
static std::vector<std::string> s_failedUrls;
// A list that is in while its signature is fetched: its URL and its file.
static char* s_signedListUrl = nullptr;
static int s_signedListFd = -1;

static void RemoveListFolder()
{
    if (!s_listFolder || getpid() != s_listOwner)
        return;
    if (GDir* folder = g_dir_open(s_listFolder, 0, nullptr)) {
        while (const char* name = g_dir_read_name(folder)) {
            g_autofree char* path = g_build_filename(s_listFolder, name, nullptr);
            g_remove(path);
        }
        g_dir_close(folder);
    }
    g_rmdir(s_listFolder);
    g_free(s_listFolder);
    g_free(s_listPath);
    s_listFolder = nullptr;
    s_listPath = nullptr;
}

// A run that ends while a list is being fetched (a signal, a closed window)
// leaves nothing behind either.
static void RemoveListFolderAtExit()
{
    RemoveListFolder();
}

// The folder and the path every settings URL is fetched into; false after the
// run has been ended.
static bool CreateListFolder()
{
    static bool removalRegistered = false;
    GError* error = nullptr;
    s_listFolder = g_dir_make_tmp(kListFolderTemplate, &error);
    if (!s_listFolder) {
        char* message = g_strdup_printf(kTemporaryFileErrorFormat, error->message);
        g_error_free(error);
        GiveUpOnComponentList(message);
        g_free(message);
        return false;
    }
    s_listPath = g_build_filename(s_listFolder, kListFileName, nullptr);
    s_listOwner = getpid();
    // Without the handler only an interrupted run leaves the folder; every other
    // way out removes it itself.
    if (!removalRegistered)
        removalRegistered = atexit(RemoveListFolderAtExit) == 0;
    return true;
}

void ComponentManager::RequestCurrentSettingsUrl()
{
    const char* key = settingsKeys[currentSettingsKeyIndex];
    char* url = g_key_file_get_value(settingsKeyfile, kSettingsGroup, key, nullptr);
    RequestBounds bounds;
    bounds.maxBytes = kLongestKeyFileBytes;
    // A cache in between asks the origin whether the list changed; a newer
    // release keeps its URL. Packages carry their release in their names and
    // stay cacheable.
    bounds.headers = {kListCacheControl};
    DownloadManager::DownloadFile(url, s_listPath, nullptr, SettingsDownloadCompleted, nullptr, bounds);
}

static bool LoadSettings(GKeyFile* keyfile)
{
    const char* inifile = Options::Current().inifile;
    if (!inifile)
        return g_key_file_load_from_data(keyfile, g_SettingsIni, strlen(g_SettingsIni), G_KEY_FILE_NONE, nullptr);
    bool tooLong = false;
    if (LoadBoundedKeyFile(keyfile, inifile, &tooLong))
        return true;
    if (tooLong)
        PrintMessage(kSettingsTooLongFormat, inifile);
    return false;
}

const std::vector<std::string>& ComponentManager::UnusableListUrls()
{
    return s_failedUrls;
}

void ComponentManager::Initialize()
{
    s_failedUrls.clear();
    SetListSigned(false);
    settingsKeyfile = g_key_file_new();
    const RunOptions& options = Options::Current();
    std::string keyProblem;
    if (!ListSignature::LoadTrustedKeys(keyProblem)) {
        GiveUpOnComponentList(keyProblem.c_str());
        return;
    }
    if (!options.inifile && options.componentListLoadLocation) {
        LoadLocalComponentList(options.componentListLoadLocation);
        return;
    }
    if (!LoadSettings(settingsKeyfile)) {
        GiveUpOnComponentList(kSettingsError);
        return;
    }

    gsize keyCount = 0;
    settingsKeys = g_key_file_get_keys(settingsKeyfile, kSettingsGroup, &keyCount, nullptr);
    if (!settingsKeys || keyCount == 0) {
        g_strfreev(settingsKeys);
        settingsKeys = nullptr;
        GiveUpOnComponentList(kSettingsError);
        return;
    }

    if (!CreateListFolder())
        return;
    currentSettingsKeyIndex = 0;
    RequestCurrentSettingsUrl();
}

// The base of package URLs is the list's own folder: the scheme, the host and
// port (and any user) of its URL and the path up to its last "/". Taken from
// the parsed URL, so a list's URL without a path cannot let the list name
// another host.
static char* FolderOfUrl(const char* url)
{
    g_autoptr(GUri) uri = g_uri_parse(url, G_URI_FLAGS_ENCODED, nullptr);
    if (!uri || !g_uri_get_host(uri))
        return nullptr;
    const char* path = g_uri_get_path(uri);
    const char* slash = strrchr(path, '/');
    g_autofree char* folder = slash ? g_strndup(path, slash - path) : g_strdup("");
    return g_uri_join(G_URI_FLAGS_ENCODED, g_uri_get_scheme(uri), g_uri_get_userinfo(uri), g_uri_get_host(uri),
                      g_uri_get_port(uri), folder, nullptr, nullptr);
}

// A copy that cannot be written costs the user nothing in this run; the
// installation goes on without it. A signed list is saved as it came, so that
// its signature, saved beside it, still holds for it.
static void SaveComponentList(GKeyFile* keyfile, const std::string& text, const std::string* signature,
                              const char* location)
{
    if (signature) {
        g_file_set_contents(location, text.data(), text.size(), nullptr);
        g_file_set_contents(ListSignature::SignatureName(location).c_str(), signature->data(), signature->size(),
                            nullptr);
        return;
    }
    gsize length = 0;
    char* data = g_key_file_to_data(keyfile, &length, nullptr);
    g_file_set_contents(location, data, length, nullptr);
    g_free(data);
}

bool ComponentManager::AcceptDownloadedList(const char* url, const std::string& text, const std::string* signature,
                                            std::string& cause)
{
    GKeyFile* keyfile = g_key_file_new();
    if (!g_key_file_load_from_data(keyfile, text.data(), text.size(), G_KEY_FILE_NONE, nullptr)) {
        cause = kNotAList;
        g_key_file_free(keyfile);
        return false;
    }
    char* base = FolderOfUrl(url);
    if (!base) {
        cause = kNoFolder;
        g_key_file_free(keyfile);
        return false;
    }
    g_free(baseUri);
    baseUri = base;
    componentKeyfile = keyfile;
    RemoveListFolder();
    ForgetSettings();
    SetListSigned(signature != nullptr);
    if (Options::Current().componentListSaveLocation)
        SaveComponentList(keyfile, text, signature, Options::Current().componentListSaveLocation);
    Output().listReady();
    return true;
}

static void GiveUp()
{
    RemoveListFolder();
    // An interrupted run says only that it was interrupted.
    if (!Interruption::Signal()) {
        for (const std::string& line : s_failedUrls)
            PrintMessage("%s", line.c_str());
    }
    GiveUpOnComponentList(kNoValidListError);
}

// The whole of a fetched file; false (with the cause) when it is too long or unreadable.
static bool ReadFetched(int fd, gsize limit, std::string& text, std::string& cause)
{
    bool tooLong = false;
    if (ReadWithin(fd, limit, text, &tooLong))
        return true;
    cause = tooLong ? kLongerThanBound : kNotAList;
    return false;
}

void ComponentManager::SettingsDownloadCompleted(DownloadResult& result)
{
    char* url = result.url;
    std::string cause = result.cause;
    std::string text;
    if (result.success) {
        PrintMessage(kDownloadedFormat, url, result.destination);
        if (ListSignature::AnyKeyTrusted()) {
            s_signedListUrl = url;
            s_signedListFd = result.fd;
            result.fd = -1;
            RequestSignature(url);
            return;
        }
        if (ReadFetched(result.fd, kLongestKeyFileBytes, text, cause) &&
            AcceptDownloadedList(url, text, nullptr, cause)) {
            g_free(url);
            return;
        }
    }
    UseNextSettingsUrl(url, cause);
}

void ComponentManager::RequestSignature(const char* listUrl)
{
    const std::string url = ListSignature::SignatureName(listUrl);
    const std::string path = ListSignature::SignatureName(s_listPath);
    RequestBounds bounds;
    bounds.maxBytes = kLongestSignatureBytes;
    bounds.headers = {kListCacheControl};
    DownloadManager::DownloadFile(g_strdup(url.c_str()), g_strdup(path.c_str()), nullptr, SignatureDownloadCompleted,
                                  nullptr, bounds);
}

// The list is used only when the signature is good for the very bytes read,
// which are also the bytes parsed.
void ComponentManager::SignatureDownloadCompleted(DownloadResult& result)
{
    g_free(result.url);
    g_free(result.destination);
    char* url = s_signedListUrl;
    const int listFd = s_signedListFd;
    s_signedListUrl = nullptr;
    s_signedListFd = -1;
    std::string cause = ListSignature::kNotSigned;
    std::string signature;
    std::string text;
    bool accepted = false;
    bool tooLong = false;
    // A signature that cannot be had, whatever the reason, is no signature.
    if (result.success && ReadWithin(result.fd, kLongestSignatureBytes, signature, &tooLong) &&
        ReadFetched(listFd, kLongestKeyFileBytes, text, cause)) {
        cause = ListSignature::Check(text, signature);
        accepted = cause.empty() && AcceptDownloadedList(url, text, &signature, cause);
    }
    close(listFd);
    if (accepted) {
        g_free(url);
        return;
    }
    UseNextSettingsUrl(url, cause);
}

void ComponentManager::UseNextSettingsUrl(char* url, const std::string& cause)
{
    g_autofree char* line = g_strdup_printf(kUrlFailedFormat, url, cause.c_str());
    s_failedUrls.push_back(line);
    g_free(url);

    ++currentSettingsKeyIndex;
    if (!settingsKeys[currentSettingsKeyIndex] || Interruption::Signal()) {
        GiveUp();
        return;
    }
    RequestCurrentSettingsUrl();
}
