#include "console/ReportLocation.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "catalogue/ComponentManager.h"
#include "common/Options.h"
#include "common/RunOutput.h"
#include "download/PackageFile.h"
#include "install/InstallLock.h"
#include "install/Locations.h"
#include "install/Receipt.h"
#include "install/Staging.h"

static const char* const kNoFolderFormat = "Error: The folder of the report '%s' does not exist\n";
static const char* const kUnwritableFormat = "Error: Unable to write the report '%s': %s\n";
static const char* const kWouldOverwriteFormat = "Error: --report '%s' would overwrite %s, aborting\n";
static const char* const kNotRegular = "it is not a regular file";
static const char* const kOtherOwner = "it belongs to another user";

static const char* const kInstallLocationWords = "the install location";
static const char* const kDownloadLocationWords = "the download location";
static const char* const kReceiptWords = "the receipt of the install location";
static const char* const kLockWords = "the install lock";
static const char* const kStagingWords = "a staging folder of the install location";
static const char* const kPackageWordsFormat = "the package '%s'";
static const char* const kPartWordsFormat = "the partial download of the package '%s'";
// A package grows as NAME.part (or a private NAME.part-XXXXXX) beside its
// validator NAME.part.validator: every name that starts so is its download's.
static const char* const kPartSuffix = ".part";

struct FolderIdentity {
    bool known = false;
    dev_t device = 0;
    ino_t inode = 0;
};

struct ReportPlace {
    std::string typed;
    std::string name;
    FolderIdentity folder;
    bool inDownloadFolder = false;
    bool refused = false;
};
static ReportPlace s_report;

static FolderIdentity IdentityOf(const char* path)
{
    FolderIdentity identity;
    struct stat info;
    if (stat(path, &info) == 0 && S_ISDIR(info.st_mode)) {
        identity.known = true;
        identity.device = info.st_dev;
        identity.inode = info.st_ino;
    }
    return identity;
}

static bool SameFolder(const FolderIdentity& a, const FolderIdentity& b)
{
    return a.known && b.known && a.device == b.device && a.inode == b.inode;
}

// A folder an option names, as it is now: the folder (unknown while it does
// not exist, since nothing can be in it then), and the folder it is made in
// with its name there, which the report must not take either.
struct LocationPlace {
    FolderIdentity folder;
    FolderIdentity parent;
    std::string name;
};

// False after saying why when the path names the home folder of a user who
// does not exist.
static bool PlaceOf(const char* location, LocationPlace& place)
{
    place = LocationPlace();
    if (!location)
        return true;
    GFile* folder = FileForUserPath(location);
    if (!folder)
        return false;
    g_autofree char* path = g_file_get_path(folder);
    g_object_unref(folder);
    if (!path)
        return true;
    g_autofree char* parent = g_path_get_dirname(path);
    g_autofree char* name = g_path_get_basename(path);
    place.folder = IdentityOf(path);
    place.parent = IdentityOf(parent);
    place.name = name;
    return true;
}

static bool IsTheReportsPlace(const LocationPlace& place)
{
    return SameFolder(place.parent, s_report.folder) && place.name == s_report.name;
}

static bool Refuse(const char* format, const char* cause)
{
    s_report.refused = true;
    PrintMessage(format, s_report.typed.c_str(), cause);
    return false;
}

static const char* InstallBookkeepingWords(const std::string& name)
{
    if (name == Receipt::kFileName)
        return kReceiptWords;
    if (name == InstallLock::kFileName)
        return kLockWords;
    if (g_str_has_prefix(name.c_str(), kStagingPrefix))
        return kStagingWords;
    return nullptr;
}

// Walks from the report's folder up to the root, links resolved: wherever a
// folder on the way is the install folder, the entry of it that leads to the
// report must not be one of the installation's own.
static const char* InstallBookkeepingOnTheWay(const char* reportFolder, const FolderIdentity& install)
{
    if (!install.known)
        return nullptr;
    char* real = realpath(reportFolder, nullptr);
    if (!real)
        return nullptr;
    std::string folder = real;
    free(real);
    std::string entry = s_report.name;
    for (;;) {
        const char* words = SameFolder(IdentityOf(folder.c_str()), install) ? InstallBookkeepingWords(entry) : nullptr;
        if (words || folder == "/")
            return words;
        const size_t slash = folder.rfind('/');
        entry = folder.substr(slash + 1);
        folder = slash == 0 ? "/" : folder.substr(0, slash);
    }
}

// The report takes the place of what has its name by a rename, which replaces
// a link rather than follow it; in a folder with the sticky bit only root and
// the owner of the file or of the folder may rename over a file.
static std::string ReplacementRefusal(const char* path, const char* folder)
{
    struct stat info;
    if (lstat(path, &info) != 0)
        return errno == ENOENT ? "" : SystemErrorText(errno);
    if (!S_ISREG(info.st_mode))
        return kNotRegular;
    struct stat folderInfo;
    if (stat(folder, &folderInfo) != 0)
        return SystemErrorText(errno);
    const uid_t user = geteuid();
    if ((folderInfo.st_mode & S_ISVTX) && user != 0 && info.st_uid != user && folderInfo.st_uid != user)
        return kOtherOwner;
    return "";
}

bool ReportLocation::IsAcceptable(const char* path, const char* typed)
{
    s_report = ReportPlace();
    s_report.typed = typed;
    g_autofree char* folder = g_path_get_dirname(path);
    g_autofree char* name = g_path_get_basename(path);
    s_report.name = name;
    s_report.folder = IdentityOf(folder);
    if (!s_report.folder.known) {
        s_report.refused = true;
        PrintMessage(kNoFolderFormat, typed);
        return false;
    }
    LocationPlace install;
    LocationPlace download;
    const RunOptions& options = Options::Current();
    if (!PlaceOf(options.downloadOnly ? nullptr : options.installLocation, install) ||
        !PlaceOf(options.downloadLocation, download)) {
        s_report.refused = true;
        return false;
    }
    if (IsTheReportsPlace(install))
        return Refuse(kWouldOverwriteFormat, kInstallLocationWords);
    if (IsTheReportsPlace(download))
        return Refuse(kWouldOverwriteFormat, kDownloadLocationWords);
    if (const char* words = InstallBookkeepingOnTheWay(folder, install.folder))
        return Refuse(kWouldOverwriteFormat, words);
    // AT_EACCESS: the rights of the user the run acts as; a read-only mount fails too.
    if (faccessat(AT_FDCWD, folder, W_OK | X_OK, AT_EACCESS) != 0)
        return Refuse(kUnwritableFormat, SystemErrorText(errno).c_str());
    const std::string refusal = ReplacementRefusal(path, folder);
    if (!refusal.empty())
        return Refuse(kUnwritableFormat, refusal.c_str());
    s_report.inDownloadFolder = SameFolder(download.folder, s_report.folder);
    return true;
}

// What of a package's files in the download folder the name is, in words;
// empty for none.
static std::string PackageWords(const char* package, const std::string& name)
{
    if (name == package)
        return FormattedText(kPackageWordsFormat, package);
    if (g_str_has_prefix(name.c_str(), (std::string(package) + kPartSuffix).c_str()))
        return FormattedText(kPartWordsFormat, package);
    return "";
}

// Every package of the list counts, chosen or not: the download folder keeps
// them for later runs.
bool ReportLocation::SparesThePackages()
{
    if (!s_report.inDownloadFolder)
        return true;
    std::string words;
    for (ComponentManager::Component* component : ComponentManager::GetAllComponents()) {
        g_autofree char* package = component->url ? PackageFile::NameFromUrl(component->url) : nullptr;
        if (words.empty() && package)
            words = PackageWords(package, s_report.name);
        delete component;
    }
    return words.empty() || Refuse(kWouldOverwriteFormat, words.c_str());
}

bool ReportLocation::IsRefused()
{
    return s_report.refused;
}
