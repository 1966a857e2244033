#include "install/Locations.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <fcntl.h>
#include <unistd.h>

#include "OrvexConfig.h"
#include "catalogue/ComponentManager.h"
#include "common/Interruption.h"
#include "common/MainLoop.h"
#include "common/Options.h"
#include "common/RunOutput.h"
#include "download/PackageFile.h"
#include "install/FolderWalk.h"
#include "install/Receipt.h"

const char* const kInstallationSizePrefix = "Total space required";
const char* const kAvailableSpacePrefix = "Space available";

static const char* const kSystemInstallFolder = "/opt";
static const char* const kSystemFolderVariable = "ORVEXSETUP_SYSTEM_FOLDER";
static const double kBytesPerGigabyte = 1073741824.0;

static const char* const kUnknownUserFormat = "No such user '%s' in '%s', aborting\n";
static const char* const kUnusableDownloadFormat = "Unable to write to download location '%s', aborting\n";
static const char* const kUnusableInstallFormat = "Unable to write to install location '%s', aborting\n";
static const char* const kForeignInstallLinkFormat =
    "Error: Install location '%s' leads through '%s', a symbolic link of another user, aborting\n";
static const char* const kForeignDownloadLinkFormat =
    "Error: Download location '%s' leads through '%s', a symbolic link of another user, aborting\n";

static const char* const kUsableAttributes = G_FILE_ATTRIBUTE_STANDARD_TYPE "," G_FILE_ATTRIBUTE_ACCESS_CAN_WRITE;

// Takes over the reference in value (which may be null) and drops the old one.
static void ReplaceFile(GFile** field, GFile* value)
{
    if (*field)
        g_object_unref(*field);
    *field = value;
}

// Closes what a descriptor field holds and sets it to value.
static void ReplaceDescriptor(int* field, int value)
{
    if (*field != -1)
        close(*field);
    *field = value;
}

// Constant-initialised, so the record holds its initial values before any code runs.
static InstallationSettings s_installationSettings;

InstallationSettings* GetInstallationSettings()
{
    return &s_installationSettings;
}

void ResetInstallationSettings()
{
    InstallationSettings* settings = GetInstallationSettings();
    ReplaceFile(&settings->installLocation, nullptr);
    ReplaceFile(&settings->downloadLocation, nullptr);
    ReplaceDescriptor(&settings->installFolder, -1);
    ReplaceDescriptor(&settings->downloadFolder, -1);
    *settings = InstallationSettings();
}

const char* SystemInstallParent()
{
    const char* folder = g_getenv(kSystemFolderVariable);
    return folder && *folder ? folder : kSystemInstallFolder;
}


bool FolderIsUsable(GFile* folder)
{
    if (!folder)
        return false;
    GFileInfo* info = g_file_query_info(folder, kUsableAttributes, G_FILE_QUERY_INFO_NONE, nullptr, nullptr);
    if (!info)
        return false;
    bool usable = g_file_info_get_file_type(info) == G_FILE_TYPE_DIRECTORY &&
                  g_file_info_has_attribute(info, G_FILE_ATTRIBUTE_ACCESS_CAN_WRITE) &&
                  g_file_info_get_attribute_boolean(info, G_FILE_ATTRIBUTE_ACCESS_CAN_WRITE);
    g_object_unref(info);
    return usable;
}

static char* PathText(GFile* file)
{
    char* path = file ? g_file_get_path(file) : nullptr;
    return path ? path : g_strdup("");
}

char* FormatSpaceFigure(SpaceFigure figure, double gigabytes)
{
    const char* prefix = figure == SpaceFigure::Required ? kInstallationSizePrefix : kAvailableSpacePrefix;
    return g_strdup_printf("%s: %0.2f GB", prefix, gigabytes);
}

bool HasEnoughSpace(const InstallationSettings* settings, bool strictlyMore)
{
    if (strictlyMore)
        return settings->availableSpace > settings->requiredSpace;
    return settings->requiredSpace <= settings->availableSpace;
}

// A folder the installer made is given up to the trash when another folder
// takes its place, so the flag never passes on to a folder it did not make.
void ChangeInstallLocation(GFile* folder)
{
    InstallationSettings* settings = GetInstallationSettings();
    if (settings->installLocation && g_file_equal(settings->installLocation, folder)) {
        g_object_unref(folder);
        return;
    }
    // A folder that cannot be trashed stays in place; it is never deleted outright.
    // One that holds the new choice stays too, or the choice would go with it.
    if (settings->createdInstallLocation && settings->installLocation &&
        !g_file_has_prefix(folder, settings->installLocation))
        g_file_trash(settings->installLocation, nullptr, nullptr);
    settings->createdInstallLocation = false;
    ReplaceFile(&settings->installLocation, folder);
    ReplaceDescriptor(&settings->installFolder, -1);
}

static GFile* ProposedParentFolder()
{
    GFile* system = g_file_new_for_path(SystemInstallParent());
    if (FolderIsUsable(system))
        return system;
    g_object_unref(system);
    return g_file_new_for_path(g_get_home_dir());
}

void ChangeDownloadLocation(GFile* folder)
{
    ReplaceFile(&GetInstallationSettings()->downloadLocation, folder);
    ReplaceDescriptor(&GetInstallationSettings()->downloadFolder, -1);
}

void ProposeDefaultInstallLocation()
{
    InstallationSettings* settings = GetInstallationSettings();
    ChangeInstallLocation(DefaultInstallLocation());

    // A failed creation shows up in the validation as an unusable install folder.
    GFile* folder = settings->installLocation;
    if (g_file_query_file_type(folder, G_FILE_QUERY_INFO_NONE, nullptr) != G_FILE_TYPE_DIRECTORY &&
        g_file_make_directory(folder, nullptr, nullptr))
        settings->createdInstallLocation = true;
}

// The home folder stands in when the user has no download directory configured.
GFile* ProposedDownloadFolder()
{
    if (const char* chosen = Options::Current().downloadLocation)
        return g_file_new_for_path(chosen);
    const char* downloads = g_get_user_special_dir(G_USER_DIRECTORY_DOWNLOAD);
    return g_file_new_for_path(downloads ? downloads : g_get_home_dir());
}

void ShowRequiredSpace()
{
    Output().space(SpaceFigure::Required, GetInstallationSettings()->requiredSpace);
}

// "~" and "~/..." name the home folder, which GLib finds even when HOME is not
// set; "~name/..." names that user's home folder. Any other text is a path as it
// is, relative ones to the current folder.
GFile* FileForUserPath(const char* path)
{
    if (path[0] != '~')
        return g_file_new_for_path(path);
    const char* rest = path + 1 + strcspn(path + 1, "/");
    g_autofree char* user = g_strndup(path + 1, rest - (path + 1));
    const char* home = g_get_home_dir();
    if (*user) {
        const struct passwd* entry = getpwnam(user);
        if (!entry || !entry->pw_dir) {
            PrintMessage(kUnknownUserFormat, user, path);
            return nullptr;
        }
        home = entry->pw_dir;
    }
    g_autofree char* expanded = g_strconcat(home, rest, nullptr);
    return g_file_new_for_path(expanded);
}

// The folder at the local path of location, reached by the walk from "/".
static WalkedFolder ReachFolder(GFile* location, bool make)
{
    g_autofree char* path = location ? g_file_get_path(location) : nullptr;
    if (path)
        return FolderWalk::Reach(path, make);
    WalkedFolder none;
    none.error = ENOENT;
    return none;
}

// A folder the options name, held; made with every missing folder above it
// when make is set. False after saying why when the way leads through a link
// of another user; any other failure is said as mkdir says it and left to the
// checks. Without make a missing folder is no failure: it is where the run
// would make one.
static bool HoldNamedFolder(int* field, GFile* location, const char* typed, const char* refusalFormat, bool make)
{
    const WalkedFolder walked = ReachFolder(location, make);
    if (walked.end == WalkEnd::ForeignLink) {
        PrintMessage(refusalFormat, typed, walked.at.c_str());
        return false;
    }
    if (walked.end == WalkEnd::Failed && (make || walked.error != ENOENT)) {
        errno = walked.error;
        perror(walked.at.c_str());
    }
    ReplaceDescriptor(field, walked.fd);
    return true;
}

static bool LocateNamedFolders(const char* installLocation, const char* downloadLocation, bool make)
{
    InstallationSettings* settings = GetInstallationSettings();
    GFile* install = installLocation ? FileForUserPath(installLocation) : nullptr;
    GFile* download = downloadLocation ? FileForUserPath(downloadLocation) : nullptr;
    if ((installLocation && !install) || (downloadLocation && !download)) {
        if (install)
            g_object_unref(install);
        if (download)
            g_object_unref(download);
        return false;
    }
    // A folder named on the command line is the user's: it is never trashed.
    settings->createdInstallLocation = false;
    ReplaceFile(&settings->installLocation, install);
    ReplaceDescriptor(&settings->installFolder, -1);
    ReplaceFile(&settings->downloadLocation, download);
    ReplaceDescriptor(&settings->downloadFolder, -1);
    settings->useTemporaryDownloadLocation = download == nullptr;
    if (install &&
        !HoldNamedFolder(&settings->installFolder, install, installLocation, kForeignInstallLinkFormat, make))
        return false;
    return !download ||
           HoldNamedFolder(&settings->downloadFolder, download, downloadLocation, kForeignDownloadLinkFormat, make);
}

bool SetInstallationLocations(const char* installLocation, const char* downloadLocation)
{
    return LocateNamedFolders(installLocation, downloadLocation, true);
}

bool FindInstallationLocations(const char* installLocation, const char* downloadLocation)
{
    return LocateNamedFolders(installLocation, downloadLocation, false);
}

bool HoldExistingInstallLocation(const char* installLocation)
{
    InstallationSettings* settings = GetInstallationSettings();
    GFile* install = FileForUserPath(installLocation);
    if (!install)
        return false;
    if (settings->installLocation)
        g_object_unref(settings->installLocation);
    settings->installLocation = install;
    const WalkedFolder walked = ReachFolder(install, false);
    if (walked.end == WalkEnd::ForeignLink) {
        PrintMessage(kForeignInstallLinkFormat, installLocation, walked.at.c_str());
        return false;
    }
    ReplaceDescriptor(&settings->installFolder, walked.fd);
    return true;
}

// f_bavail, not f_bfree: blocks reserved for the superuser are not counted.
static void ShowMeasuredSpace(bool measured, const struct statfs& volume, GFile* folder)
{
    if (!measured) {
        g_autofree char* path = PathText(folder);
        PrintMessage("Unable to query available space for '%s'.\n", path);
        return;
    }
    const guint64 bytes = static_cast<guint64>(volume.f_bsize) * static_cast<guint64>(volume.f_bavail);
    InstallationSettings* settings = GetInstallationSettings();
    settings->availableSpace = bytes / kBytesPerGigabyte;
    Output().space(SpaceFigure::Available, settings->availableSpace);
}

static void ShowAvailableSpaceAt(GFile* folder)
{
    g_autofree char* path = PathText(folder);
    struct statfs volume;
    ShowMeasuredSpace(statfs(path, &volume) == 0, volume, folder);
}

void UpdateAvailableSpace()
{
    InstallationSettings* settings = GetInstallationSettings();
    struct statfs volume;
    if (settings->installLocation)
        ShowMeasuredSpace(fstatfs(settings->installFolder, &volume) == 0, volume, settings->installLocation);
}

static bool RefuseFolder(const char* format, GFile* folder)
{
    g_autofree char* path = PathText(folder);
    PrintMessage(format, path);
    return false;
}

// A download folder the user may not write to still serves when every package
// the run needs is in it and verifies: then nothing has to be written there.
// The hashing holds the main thread, so a signal stops it, and its reaction
// runs before the folder could be called unusable. Packages are looked up in
// the held folder under the names the queue gives them.
static bool HoldsEveryPackage()
{
    const int folder = GetInstallationSettings()->downloadFolder;
    if (folder == -1)
        return false;
    for (const ComponentManager::Component* component : *ComponentManager::GetComponentsForInstall()) {
        g_autofree char* name = PackageFile::NameFromUrl(component->url);
        if (!name ||
            !PackageFile::IsVerified(name, component->md5, Interruption::Received(), folder, component->sha256)) {
            if (Interruption::Signal())
                FlushEvents();
            return false;
        }
    }
    return true;
}

// The effective user may write there, as the run will: a folder on a
// read-only mount is not usable, not even for root.
static bool HeldFolderIsUsable(int folder)
{
    return folder != -1 && faccessat(folder, ".", W_OK, AT_EACCESS) == 0;
}

bool ValidateDownloadLocation()
{
    InstallationSettings* settings = GetInstallationSettings();
    if (settings->useTemporaryDownloadLocation || HeldFolderIsUsable(settings->downloadFolder))
        return true;
    if (settings->downloadLocation && HoldsEveryPackage())
        return true;
    // A signal stopped the hashing: the folder was not found unusable.
    if (Interruption::Signal())
        return false;
    return RefuseFolder(kUnusableDownloadFormat, settings->downloadLocation);
}

bool ValidateInstallLocation()
{
    if (HeldFolderIsUsable(GetInstallationSettings()->installFolder))
        return true;
    return RefuseFolder(kUnusableInstallFormat, GetInstallationSettings()->installLocation);
}

bool ValidateAvailableSpace()
{
    InstallationSettings* settings = GetInstallationSettings();
    if (HasEnoughSpace(settings, false))
        return true;
    PrintMessage("Required space %0.2fGB is greater than available space %0.2fGB on volume, aborting\n",
           settings->requiredSpace, settings->availableSpace);
    return false;
}

bool ValidateInstallationSettings()
{
    return ValidateDownloadLocation() && ValidateInstallLocation() && ValidateAvailableSpace();
}

// A folder that is not held is missing (or unreachable, which the folder above
// it then shows): it passes when the run could make it there.
static bool FolderIsHeldOrCouldBeMade(int folder, GFile* location)
{
    return folder != -1 ? HeldFolderIsUsable(folder) : FolderIsUsableOnceMade(location);
}

bool ValidateInstallLocationOnceMade()
{
    const InstallationSettings* settings = GetInstallationSettings();
    if (FolderIsHeldOrCouldBeMade(settings->installFolder, settings->installLocation))
        return true;
    return RefuseFolder(kUnusableInstallFormat, settings->installLocation);
}

static bool ValidateDownloadLocationOnceMade()
{
    const InstallationSettings* settings = GetInstallationSettings();
    if (settings->useTemporaryDownloadLocation || settings->downloadFolder != -1)
        return ValidateDownloadLocation();
    if (FolderIsUsableOnceMade(settings->downloadLocation))
        return true;
    return RefuseFolder(kUnusableDownloadFormat, settings->downloadLocation);
}

bool ValidateInstallationSettingsOnceMade()
{
    UpdateAvailableSpaceOnceMade();
    return ValidateDownloadLocationOnceMade() && ValidateInstallLocationOnceMade() && ValidateAvailableSpace();
}

void DoInstallationCleanup(bool completed)
{
    InstallationSettings* settings = GetInstallationSettings();
    if (completed || !settings->createdInstallLocation || !settings->installLocation)
        return;
    // The folder stays where it is when it cannot be trashed: it is never deleted
    // outright, and the user learns where it is.
    g_autoptr(GError) error = nullptr;
    if (!g_file_trash(settings->installLocation, nullptr, &error)) {
        g_autofree char* path = PathText(settings->installLocation);
        PrintMessage("Could not move '%s' to the trash: %s\n", path, error->message);
    }
    settings->createdInstallLocation = false;
}

// "Orvex-VERSION", at most 127 characters of it.
static GFile* OrvexFolderIn(GFile* parent)
{
    char name[128];
    snprintf(name, sizeof name, "Orvex-%s", OrvexConfig::OrvexVersion);
    return g_file_get_child(parent, name);
}

GFile* DefaultInstallLocation()
{
    GFile* parent = ProposedParentFolder();
    GFile* folder = OrvexFolderIn(parent);
    g_object_unref(parent);
    return folder;
}

// Any entry but "." and ".." makes a folder not empty; one that cannot be
// listed is not known to be empty either.
static bool HoldsAnything(int folder)
{
    const int listing = dup(folder);
    DIR* entries = listing == -1 ? nullptr : fdopendir(listing);
    if (!entries) {
        if (listing != -1)
            close(listing);
        return true;
    }
    bool found = false;
    while (const struct dirent* entry = readdir(entries)) {
        if (strcmp(entry->d_name, ".") != 0 && strcmp(entry->d_name, "..") != 0) {
            found = true;
            break;
        }
    }
    closedir(entries);
    return found;
}

// Only a folder reached by the walk is looked into; anything else (missing, a
// file, a link of another user) is taken as it is, for the checks to judge.
static bool HoldsOtherFiles(GFile* folder)
{
    const WalkedFolder walked = ReachFolder(folder, false);
    if (walked.end != WalkEnd::Reached)
        return false;
    const bool other = !Receipt::IsPresent(walked.fd) && HoldsAnything(walked.fd);
    close(walked.fd);
    return other;
}

GFile* InstallFolderForChoice(GFile* chosen)
{
    const InstallationSettings* settings = GetInstallationSettings();
    const bool current = settings->installLocation && g_file_equal(chosen, settings->installLocation);
    if (current || !HoldsOtherFiles(chosen))
        return G_FILE(g_object_ref(chosen));
    return OrvexFolderIn(chosen);
}

GFile* NearestExistingFolder(GFile* folder)
{
    GFile* nearest = G_FILE(g_object_ref(folder));
    while (!g_file_query_exists(nearest, nullptr)) {
        GFile* parent = g_file_get_parent(nearest);
        if (!parent)
            break;
        g_object_unref(nearest);
        nearest = parent;
    }
    return nearest;
}

bool FolderIsUsableOnceMade(GFile* folder)
{
    if (!folder)
        return false;
    GFile* nearest = NearestExistingFolder(folder);
    const bool usable = FolderIsUsable(nearest);
    g_object_unref(nearest);
    return usable;
}

void UpdateAvailableSpaceOnceMade()
{
    InstallationSettings* settings = GetInstallationSettings();
    if (!settings->installLocation)
        return;
    GFile* nearest = NearestExistingFolder(settings->installLocation);
    ShowAvailableSpaceAt(nearest);
    g_object_unref(nearest);
}

GQuark LocationRefusalQuark()
{
    return g_quark_from_static_string("orvex-location-refusal");
}

// The walk's failure as an error: a refusal in its own domain, the whole
// text in its message; anything else as an I/O error naming where it stopped.
static void SetWalkError(GError** error, const WalkedFolder& walked, GFile* location, const char* refusalFormat)
{
    if (walked.end != WalkEnd::ForeignLink) {
        g_set_error(error, G_IO_ERROR, g_io_error_from_errno(walked.error), "%s: %s", walked.at.c_str(),
                    g_strerror(walked.error));
        return;
    }
    g_autofree char* path = PathText(location);
    g_autofree char* refusal = g_strdup_printf(refusalFormat, path, walked.at.c_str());
    g_set_error_literal(error, LocationRefusalQuark(), 0, g_strchomp(refusal));
}

bool MakeInstallLocation(GError** error)
{
    InstallationSettings* settings = GetInstallationSettings();
    const WalkedFolder walked = ReachFolder(settings->installLocation, true);
    ReplaceDescriptor(&settings->installFolder, walked.fd);
    if (walked.end != WalkEnd::Reached) {
        SetWalkError(error, walked, settings->installLocation, kForeignInstallLinkFormat);
        return false;
    }
    if (walked.made)
        settings->createdInstallLocation = true;
    return true;
}

bool HoldDownloadLocation(GError** error)
{
    InstallationSettings* settings = GetInstallationSettings();
    if (settings->useTemporaryDownloadLocation) {
        ReplaceDescriptor(&settings->downloadFolder, -1);
        return true;
    }
    const WalkedFolder walked = ReachFolder(settings->downloadLocation, false);
    ReplaceDescriptor(&settings->downloadFolder, walked.fd);
    if (walked.end == WalkEnd::ForeignLink) {
        SetWalkError(error, walked, settings->downloadLocation, kForeignDownloadLinkFormat);
        return false;
    }
    return true;
}
