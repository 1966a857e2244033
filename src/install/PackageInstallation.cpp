#include "install/Installation.h"

#include <glib/gstdio.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <system_error>
#include <thread>

#include "app/MainLoop.h"
#include "app/RunOutput.h"
#include "download/PackageFile.h"
#include "install/Locations.h"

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
static const char* const kLinkOnTheWayError = "Error: Install location '%s' leads through the symbolic link '%s'\n";
static const char* const kPackageInfoError = "Error reading package info %s: %s\n";
static const char* const kMissingPayload = "Error: Missing payload in package\n";
static const char* const kMissingPackageInfo = "Error: Missing package info in package\n";
static const char* const kUnsupportedType = "Unsupported package type: %s\n";
static const char* const kSkipping = "Skipping package %s\n";
static const char* const kPackageFailedFormat = "Installing %s failed";
static const char* const kOpenError = "Error opening archive %s: %s\n";
static const char* const kChanged = "Error: '%s' changed while it was being installed\n";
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

// The caller frees the result. installLocation must already be set.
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

// What the component's package may write, as its list declares it.
UnpackBound BoundOf(const ComponentManager::Component* component)
{
    g_autofree char* installFolder = InstallFolderPath();
    return UnpackBounds::ForPackage(component->DisplayName(), component->installedSize,
                                    GetInstallationSettings()->installFolder, installFolder);
}

// How many of the leading folders of relative are there below installFolder.
size_t FoldersThereOnTheWay(const char* installFolder, const std::string& relative)
{
    g_auto(GStrv) parts = g_strsplit(relative.c_str(), "/", -1);
    std::string path = installFolder;
    size_t there = 0;
    for (char** part = parts; *part && **part; ++part, ++there) {
        path = path + "/" + *part;
        if (!g_file_test(path.c_str(), G_FILE_TEST_IS_DIR))
            break;
    }
    return there;
}

// Removes the folders on the way to a payload's target below the first
// `there` ones, the deepest first, as far as they are empty.
void RemoveFoldersMadeOnTheWay(const std::string& relative, size_t there)
{
    const int folder = HeldInstallFolder();
    if (folder == -1)
        return;
    g_auto(GStrv) parts = g_strsplit(relative.c_str(), "/", -1);
    for (size_t count = g_strv_length(parts); count > there; --count) {
        g_autofree char* path = g_strjoinv("/", parts);
        Installation::RemoveBelow(folder, path, true);
        g_free(parts[count - 1]);
        parts[count - 1] = nullptr;
    }
}

// Extracts a payload into target, the folder below installFolder chosen for it.
bool ExtractPayload(ComponentManager::Component* component, const std::string& payloadPath, const char* installFolder,
                    const char* target)
{
    const std::string relative = Installation::RelativePath(target + strlen(installFolder));
    const size_t foldersThere = FoldersThereOnTheWay(installFolder, relative);
    const int folder = OpenTargetFolder(HeldInstallFolder(), installFolder, relative, target, component->failureCause);
    if (folder == -1)
        return false;
    const UnpackBound bound = BoundOf(component);
    const ArchiveExtraction extraction =
        Installation::ExtractArchiveAt({payloadPath.c_str(), -1}, {target, folder}, true, nullptr, &bound);
    close(folder);
    // The window's Cancel may have deleted the record in one of the pumps.
    if (Installation::shouldCancel)
        return true;
    if (extraction.passedBound)
        RemoveFoldersMadeOnTheWay(relative, foldersThere);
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

// Hashes the package open at fd on a thread of its own while the main loop
// runs on (a package of gigabytes takes seconds); false when the digest does
// not match or the installation is cancelled meanwhile.
bool MatchesBesideTheLoop(int fd, const std::string& md5)
{
    std::atomic<bool> cancel(false);
    std::atomic<bool> done(false);
    bool matches = false;
    auto hash = [&] {
        matches = PackageFile::Matches(fd, md5.c_str(), &cancel);
        done.store(true, std::memory_order_release);
        g_main_context_wakeup(nullptr);
    };
    std::thread hasher;
    try {
        hasher = std::thread(hash);
    } catch (const std::system_error&) {
        hash(); // no thread to be had: the loop waits, but the package is checked
    }
    while (!done.load(std::memory_order_acquire) && !Installation::shouldCancel)
        WaitForEvents();
    cancel.store(true);
    if (hasher.joinable())
        hasher.join();
    return matches && !Installation::shouldCancel;
}

// The package as the download pass verified it. The pass keeps no package open
// (a release may have thousands), so it is opened again the way the pass opened
// it (this user's or root's regular file, never through a link or a FIFO) and
// hashed again through the descriptor that the extraction then reads: what is
// unpacked is what matched the digest. -1 after the failure is reported, with
// `changed` set when a file is there but it is not the package, or once the
// installation is cancelled (the component may be gone then).
int OpenVerifiedPackage(ComponentManager::Component* component, bool toDetails, bool& changed)
{
    changed = false;
    std::string refusal;
    const int fd = PackageFile::OpenTrusted(component->path, refusal);
    if (fd == -1) {
        Report(&component->failureCause, toDetails, kOpenError, component->path,
               refusal.empty() ? SystemErrorText(ENOENT).c_str() : refusal.c_str());
        return -1;
    }
    if (!component->md5)
        return fd;
    const std::string path = component->path;
    if (MatchesBesideTheLoop(fd, component->md5))
        return fd;
    close(fd);
    if (!Installation::shouldCancel) {
        changed = true;
        Report(&component->failureCause, toDetails, kChanged, path.c_str());
    }
    return -1;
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
    bool changed = false;
    const int package = OpenVerifiedPackage(component, false, changed);
    if (shouldCancel || changed) {
        MoveToTrash(temporaryFolder);
        return shouldCancel;
    }
    const int folder = open(temporaryFolder, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    ArchiveExtraction extraction;
    if (folder != -1 && package != -1) {
        // The container's files (the payload still packed, its package info)
        // are bounded as the payload's are: packed, a payload is larger than
        // what it unpacks to by little more than its headers.
        const UnpackBound bound = BoundOf(component);
        extraction = ExtractArchiveAt({component->path, package}, {temporaryFolder, folder}, false, nullptr, &bound);
    }
    if (folder != -1)
        close(folder);
    if (package != -1)
        close(package);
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
    bool changed = false;
    const int package = OpenVerifiedPackage(component, true, changed);
    if (shouldCancel)
        return true;
    g_autofree char* installFolder = InstallFolderPath();
    const int folder = package == -1 ? -1
                                     : OpenTargetFolder(HeldInstallFolder(), installFolder, "", installFolder,
                                                        component->failureCause);
    bool ok = false;
    if (folder != -1) {
        const UnpackBound bound = BoundOf(component);
        const ArchiveExtraction extraction =
            ExtractArchiveAt({component->path, package}, {installFolder, folder}, true, nullptr, &bound);
        close(folder);
        // The window's Cancel may have deleted the record in one of the pumps.
        if (!shouldCancel) {
            component->installedFiles = extraction.files;
            AddCause(component->failureCause, extraction.failure);
        }
        ok = !extraction.names.empty();
    }
    if (package != -1)
        close(package);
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
