// Obtaining the component list: a settings INI names candidate URLs, tried one
// after another through the download engine until one yields a key file.
#include <cerrno>
#include <cstdio>
#include <cstring>

#include <glib/gstdio.h>
#include <unistd.h>

#include "app/Options.h"
#include "app/Resources.h"
#include "app/RunOutput.h"
#include "catalogue/ComponentManager.h"
#include "download/DownloadManager.h"

static const char* const kSettingsGroup = "settings";
static const char* const kSettingsError = "Error loading settings, aborting";
static const char* const kNoValidListError = "Unable to download any valid component lists, aborting";
static const char* const kTemporaryFileErrorFormat =
    "Unable to create a temporary file for the component list (%s), aborting";
static const char* const kDownloadedFormat = "Successfully downloaded %s => %s\n";

void EndRunWithoutComponentList(const char* message)
{
    PrintMessage("%s\n", message);
    fflush(stdout);
    Output().end(RunOutcome::Failed, message);
}

// Creates the one file that every settings URL is fetched into; null on failure,
// after the run has been ended.
static char* CreateListTemporaryFile()
{
    char* path = nullptr;
    GError* error = nullptr;
    int fd = g_file_open_tmp(nullptr, &path, &error);
    if (fd < 0) {
        char* message = g_strdup_printf(kTemporaryFileErrorFormat, error->message);
        g_error_free(error);
        EndRunWithoutComponentList(message);
        g_free(message);
        return nullptr;
    }
    if (close(fd) != 0) {
        char* message = g_strdup_printf(kTemporaryFileErrorFormat, strerror(errno));
        g_remove(path);
        g_free(path);
        EndRunWithoutComponentList(message);
        g_free(message);
        return nullptr;
    }
    return path;
}

static void RequestCurrentSettingsUrl(char* path)
{
    const char* key = ComponentManager::settingsKeys[ComponentManager::currentSettingsKeyIndex];
    char* url = g_key_file_get_value(ComponentManager::settingsKeyfile, kSettingsGroup, key, nullptr);
    DownloadManager::DownloadFile(url, path, nullptr, ComponentManager::SettingsDownloadCompleted, nullptr);
}

void ComponentManager::Initialize()
{
    settingsKeyfile = g_key_file_new();
    if (g_Inifile) {
        if (!g_key_file_load_from_file(settingsKeyfile, g_Inifile, G_KEY_FILE_NONE, nullptr)) {
            EndRunWithoutComponentList(kSettingsError);
            return;
        }
    } else if (g_ComponentListLoadLocation) {
        LoadLocalComponentList(g_ComponentListLoadLocation);
        return;
    } else if (!g_key_file_load_from_data(settingsKeyfile, g_SettingsIni, strlen(g_SettingsIni), G_KEY_FILE_NONE,
                                          nullptr)) {
        EndRunWithoutComponentList(kSettingsError);
        return;
    }

    gsize keyCount = 0;
    settingsKeys = g_key_file_get_keys(settingsKeyfile, kSettingsGroup, &keyCount, nullptr);
    if (!settingsKeys || keyCount == 0) {
        g_strfreev(settingsKeys);
        settingsKeys = nullptr;
        EndRunWithoutComponentList(kSettingsError);
        return;
    }

    char* path = CreateListTemporaryFile();
    if (!path)
        return;
    currentSettingsKeyIndex = 0;
    RequestCurrentSettingsUrl(path);
}

// The base of package URLs is the list's own folder: everything before its last "/".
static char* FolderOfUrl(const char* url)
{
    const char* slash = strrchr(url, '/');
    return slash ? g_strndup(url, slash - url) : g_strdup(url);
}

static void SaveComponentList(GKeyFile* keyfile, const char* location)
{
    gsize length = 0;
    char* data = g_key_file_to_data(keyfile, &length, nullptr);
    // A copy that cannot be written costs the user nothing in this run; the
    // installation goes on without it.
    g_file_set_contents(location, data, length, nullptr);
    g_free(data);
}

// Takes the fetched file as the component list; false when it is not a key file.
static bool AcceptDownloadedList(char* path)
{
    GKeyFile* keyfile = g_key_file_new();
    if (!g_key_file_load_from_file(keyfile, path, G_KEY_FILE_NONE, nullptr)) {
        g_key_file_free(keyfile);
        return false;
    }
    ComponentManager::componentKeyfile = keyfile;
    // The list is in memory now; a copy left behind in the temporary folder
    // changes nothing for this run.
    g_remove(path);
    g_free(path);
    g_strfreev(ComponentManager::settingsKeys);
    ComponentManager::settingsKeys = nullptr;
    g_key_file_free(ComponentManager::settingsKeyfile);
    ComponentManager::settingsKeyfile = nullptr;
    if (g_ComponentListSaveLocation)
        SaveComponentList(keyfile, g_ComponentListSaveLocation);
    Output().listReady();
    return true;
}

void ComponentManager::SettingsDownloadCompleted(char* url, char* path, bool success)
{
    if (success) {
        PrintMessage(kDownloadedFormat, url, path);
        g_free(baseUri);
        baseUri = FolderOfUrl(url);
        if (AcceptDownloadedList(path)) {
            g_free(url);
            return;
        }
    }
    g_free(url);

    ++currentSettingsKeyIndex;
    if (!settingsKeys[currentSettingsKeyIndex]) {
        g_free(path);
        EndRunWithoutComponentList(kNoValidListError);
        return;
    }
    RequestCurrentSettingsUrl(path);
}
