#include "install/Installation.h"

#include <glib/gstdio.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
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
static const char* const kLinkOnTheWayError = "Error: Install location '%s' leads through the symbolic link '%s'\n";
static const char* const kPackageInfoError = "Error reading package info %s: %s\n";
static const char* const kMissingPayload = "Error: Missing payload in package\n";
static const char* const kMissingPackageInfo = "Error: Missing package info in package\n";
static const char* const kUnsupportedType = "Unsupported package type: %s\n";
static const char* const kSkipping = "Skipping package %s\n";
static const char* const kPackageFailedFormat = "Installing %s failed";
// The prefix of kOSXDefaultInstallLocation and the separator after it.
static const size_t kOSXDefaultInstallLocationSkip = 20;

namespace {

// Adds a message line to a package's cause of failure.
void AddCause(std::string& cause, const std::string& line)
{
    if (line.empty())
        return;
    if (!cause.empty())
        cause += '\n';
    cause += line;
}

void Report(std::string* cause, bool toDetails, const char* format, ...) G_GNUC_PRINTF(3, 4);

// Prints a failure's message (and logs it when asked); the caller's cause,
// when given, gets the message too.
void Report(std::string* cause, bool toDetails, const char* format, ...)
{
    va_list arguments;
    va_start(arguments, format);
    g_autofree char* text = g_strdup_vprintf(format, arguments);
    va_end(arguments);
    if (toDetails)
        AppendInstallationDetails("%s", text);
    PrintMessage("%s", text);
    if (cause)
        AddCause(*cause, g_strchomp(text));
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

int HeldInstallFolder()
{
    return GetInstallationSettings()->installFolder;
}

// Makes folder name below parent when missing and enters it without following
// a link; parent is closed. -1 after the failure is reported.
int EnterFolder(int parent, const char* name, const std::string& path, const char* target, std::string& cause)
{
    int child = -1;
    if (mkdirat(parent, name, 0755) == 0 || errno == EEXIST)
        child = openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (child == -1) {
        struct stat status;
        if (fstatat(parent, name, &status, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(status.st_mode))
            Report(&cause, true, kLinkOnTheWayError, target, path.c_str());
        else
            Report(&cause, true, kDirectoryError, target);
    }
    close(parent);
    return child;
}

// Below the held install folder, each folder on the way to target (relative
// to the install folder), made when missing and entered without following a
// link, so that a link an earlier package or anyone else left there cannot
// send a payload elsewhere. The open target, or -1 after the failure is reported.
int OpenTargetFolder(int installFd, const char* installFolder, const std::string& relative, const char* target,
                     std::string& cause)
{
    int folder = installFd == -1 ? -1 : fcntl(installFd, F_DUPFD_CLOEXEC, 0);
    if (folder == -1) {
        Report(&cause, true, kDirectoryError, target);
        return -1;
    }
    std::string path = installFolder;
    g_auto(GStrv) parts = g_strsplit(relative.c_str(), "/", -1);
    for (char** part = parts; *part && folder != -1; ++part) {
        path = path + "/" + *part;
        folder = EnterFolder(folder, *part, path, target, cause);
    }
    return folder;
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

// The whole PackageInfo file; false after the failure is reported. Only a
// regular file is read: a FIFO would block for ever, a link could lead anywhere.
bool ReadPackageInfo(const char* path, std::string& text, std::string& cause)
{
    const char* reason = nullptr;
    const int fd = Installation::OpenRegularFile(path, &reason);
    if (fd == -1) {
        Report(&cause, false, kPackageInfoError, path, reason);
        return false;
    }
    char buffer[8192];
    ssize_t got;
    while ((got = read(fd, buffer, sizeof buffer)) > 0)
        text.append(buffer, static_cast<size_t>(got));
    if (got < 0)
        Report(&cause, false, kPackageInfoError, path, g_strerror(errno));
    close(fd);
    return got == 0;
}

// The payload's folder for a component, from its PackageInfo file unless its
// title decides; null after the failure is reported.
char* ChooseTarget(ComponentManager::Component* component, const char* infoPath, const char* installFolder)
{
    if (char* remapped = Installation::RemapTitle(component->title)) {
        g_free(remapped);
        return Installation::ChoosePayloadTarget(component->title, nullptr, installFolder);
    }
    std::string info;
    if (!ReadPackageInfo(infoPath, info, component->failureCause))
        return nullptr;
    return Installation::ChoosePayloadTarget(component->title, info.c_str(), installFolder,
                                             &component->failureCause);
}

// The payload's files as paths below the install folder.
std::vector<std::string> BelowTarget(const std::string& relativeTarget, const std::vector<std::string>& files)
{
    if (relativeTarget.empty())
        return files;
    std::vector<std::string> below;
    below.reserve(files.size());
    for (const std::string& file : files)
        below.push_back(relativeTarget + "/" + file);
    return below;
}

// Extracts a payload into target, the folder below installFolder chosen for it.
bool ExtractPayload(ComponentManager::Component* component, const std::string& payloadPath, const char* installFolder,
                    const char* target)
{
    const std::string relative = Installation::RelativePath(target + strlen(installFolder));
    const int folder = OpenTargetFolder(HeldInstallFolder(), installFolder, relative, target, component->failureCause);
    if (folder == -1)
        return false;
    const ArchiveExtraction extraction = Installation::ExtractArchiveAt({payloadPath.c_str(), -1}, {target, folder}, true);
    close(folder);
    // The window's Cancel may have deleted the record in one of the pumps.
    if (Installation::shouldCancel)
        return true;
    component->installedFiles = BelowTarget(relative, extraction.files);
    AddCause(component->failureCause, extraction.failure);
    return !extraction.names.empty();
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
        Report(&component->failureCause, false, "%s", kMissingPayload);
        return false;
    }
    if (infoPath.empty()) {
        Report(&component->failureCause, false, "%s", kMissingPackageInfo);
        return false;
    }
    g_autofree char* installFolder = InstallFolderPath();
    g_autofree char* target = ChooseTarget(component, infoPath.c_str(), installFolder);
    if (!target)
        return false;
    AdvanceStep("Installing %s", component->DisplayName());
    if (Installation::shouldCancel)
        return true;
    const bool ok = ExtractPayload(component, payloadPath, installFolder, target);
    AppendInstallationDetails("\n\n");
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
void HandleFailedPackage(ComponentManager::Component* component)
{
    // Every failure prints its message; this covers one that has none to add
    // (an archive without entries).
    if (component->failureCause.empty()) {
        g_autofree char* cause = g_strdup_printf(kPackageFailedFormat, component->DisplayName());
        component->failureCause = cause;
    }
    if (Output().askAfterFailure(FailureKind::Installation, component->DisplayName(), component->failureCause.c_str()) ==
        FailureChoice::Stop)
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
    LoadRemapTables();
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
        if (!component->downloaded) {
            PrintMessage(kSkipping, component->DisplayName());
            currentStep += 2;
            continue;
        }
        // A record installed by an earlier run (the wizard's Back) starts afresh.
        component->failureCause.clear();
        component->installedFiles.clear();
        bool ok;
        if (g_str_has_suffix(component->path, kPkgSuffix)) {
            ok = InstallComponentFromPkg(component);
        } else if (g_str_has_suffix(component->path, kArchiveSuffix)) {
            ok = InstallComponentFromArchive(component);
        } else {
            // Nothing of it can be installed, so the run cannot say it succeeded.
            Report(&component->failureCause, false, kUnsupportedType, component->path);
            currentStep += 2;
            ok = false;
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
    AdvanceStep("Preparing %s", component->DisplayName());
    if (shouldCancel)
        return true;
    g_autoptr(GError) error = nullptr;
    g_autofree char* temporaryFolder = g_dir_make_tmp(nullptr, &error);
    if (!temporaryFolder) {
        g_autofree char* pattern = g_build_filename(g_get_tmp_dir(), ".XXXXXX", nullptr);
        Report(&component->failureCause, true, kDirectoryError, pattern);
        Report(&component->failureCause, false, "%s\n", error->message);
        return false;
    }
    AppendInstallationDetails(kDetailsHeader, component->path);
    const int folder = open(temporaryFolder, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    ArchiveExtraction extraction;
    if (folder != -1) {
        extraction = ExtractArchiveAt({component->path, component->fd}, {temporaryFolder, folder}, false);
        close(folder);
    }
    bool ok;
    if (shouldCancel) {
        ok = true;
    } else if (folder == -1) {
        Report(&component->failureCause, true, kDirectoryError, temporaryFolder);
        ok = false;
    } else if (extraction.names.empty()) {
        AddCause(component->failureCause, extraction.failure);
        Report(&component->failureCause, false, "%s", kMissingPayload);
        ok = false;
    } else {
        ok = InstallPayload(component, temporaryFolder, extraction.names);
    }
    MoveToTrash(temporaryFolder);
    return ok;
}

bool Installation::InstallComponentFromArchive(ComponentManager::Component* component)
{
    AdvanceStep("Installing %s", component->DisplayName());
    if (shouldCancel)
        return true;
    AppendInstallationDetails(kDetailsHeader, component->path);
    g_autofree char* installFolder = InstallFolderPath();
    const int folder = OpenTargetFolder(HeldInstallFolder(), installFolder, "", installFolder, component->failureCause);
    bool ok = false;
    if (folder != -1) {
        const ArchiveExtraction extraction =
            ExtractArchiveAt({component->path, component->fd}, {installFolder, folder}, true);
        close(folder);
        // The window's Cancel may have deleted the record in one of the pumps.
        if (!shouldCancel) {
            component->installedFiles = extraction.files;
            AddCause(component->failureCause, extraction.failure);
        }
        ok = !extraction.names.empty();
    }
    AppendInstallationDetails("\n\n");
    ++currentStep;
    return ok;
}

void Installation::LoadRemapTables()
{
    osxPathMap = {{"/Users/Shared/Orvex", ""}, {"PlaybackEngines", "Editor/Data/PlaybackEngines"}};
    osxTitleMap = {{"Documentation", "Editor/Data"}};
}

int Installation::OpenTargetFolder(int installFd, const char* installFolder, const std::string& relative,
                                   const char* target, std::string& cause)
{
    return ::OpenTargetFolder(installFd, installFolder, relative, target, cause);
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

char* Installation::ChoosePayloadTarget(const char* title, const char* packageInfo, const char* installFolder,
                                        std::string* failure)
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
        Report(failure, true, kUnsafeLocationError, location);
    } else {
        target = g_strdup_printf("%s/%s", installFolder, location);
    }
    g_free(location);
    return target;
}
