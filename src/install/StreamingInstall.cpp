#include "install/StreamingInstall.h"

#include <fcntl.h>
#include <malloc.h>
#include <unistd.h>

#include <cstdarg>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "app/RunOutput.h"
#include "catalogue/ComponentManager.h"
#include "download/ComponentDownloader.h"
#include "install/DecoderSlots.h"
#include "install/Installation.h"
#include "install/Locations.h"
#include "install/PackageUnpacking.h"

typedef ComponentManager::Component Component;

static const char* const kSkipping = "Skipping package %s\n";
static const char* const kUnsupported = "Unsupported package type: %s\n";
static const char* const kInstalling = "Installing %s";
static const char* const kDirectoryError = "Error creating extraction directory '%s'\n";
static const char* const kMissingPayload = "Error: Missing payload in package";
static const char* const kMissingPackageInfo = "Error: Missing package info in package";
static const char* const kPackageFailed = "Installing %s failed";
static const char* const kMoveError = "Error moving %s into '%s': %s\n";
static const char* const kMemoryTuningFailed = "Could not tune memory allocation; the installation goes on";
static const int kOwnMappingBytes = 256 * 1024;
static const char* const kChanged = "Error: '%s' changed while it was being installed\n";

namespace {

// What the run knows of one package of the install list.
struct Package {
    std::unique_ptr<PackageUnpacking> unpacking;
    bool runsHere = false;  // no thread could be had: it runs when its turn comes
    bool verified = false;  // the queue has it, verified
    bool restarted = false; // unpacked a second time, from the verified file
};

bool s_active = false;
std::string s_installFolder;
std::vector<Package> s_packages;
size_t s_next = 0;      // the next package to move into place
bool s_placing = false; // a package is being placed further up the stack

// The package arriving now, which the transfer's worker tells of its bytes.
std::mutex s_arrivingMutex;
ArrivingFile* s_arriving = nullptr;

const PackageArrivals kArrivals = {StreamingInstall::PackageBegan, StreamingInstall::PackageGrew,
                                   StreamingInstall::PackageEnded};

const char* TitleOf(const Component* component)
{
    return component->title ? component->title : component->name;
}

bool KindOf(const Component* component, PackageKind& kind)
{
    if (!component->path)
        return false;
    if (g_str_has_suffix(component->path, kPkgSuffix))
        kind = PackageKind::Pkg;
    else if (g_str_has_suffix(component->path, kArchiveSuffix))
        kind = PackageKind::Archive;
    else
        return false;
    return true;
}

Component* ComponentAt(size_t index)
{
    std::vector<Component*>* components = ComponentManager::GetComponentsForInstall();
    return index < components->size() ? (*components)[index] : nullptr;
}

void SetArriving(ArrivingFile* file)
{
    std::lock_guard<std::mutex> lock(s_arrivingMutex);
    s_arriving = file;
}

gboolean PlaceWhenIdle(gpointer);

void StartUnpacking(size_t index, PackageKind kind, std::unique_ptr<ArrivingFile> source)
{
    const Component* component = ComponentAt(index);
    UnpackRequest request;
    request.order = index;
    request.kind = kind;
    request.title = TitleOf(component);
    request.packagePath = component->path;
    request.installFolder = s_installFolder;
    Package& package = s_packages[index];
    package.unpacking.reset(new PackageUnpacking(request, std::move(source), PlaceWhenIdle));
    package.runsHere = !package.unpacking->Start();
}

// The verified package: the queue's open descriptor when it kept one (what it
// verified, whatever becomes of the name), else the file at its path.
std::unique_ptr<ArrivingFile> VerifiedSource(const Component* component)
{
    const int copy = component->fd != -1 ? dup(component->fd) : -1;
    if (copy != -1)
        return std::unique_ptr<ArrivingFile>(new ArrivingFile(copy));
    return std::unique_ptr<ArrivingFile>(new ArrivingFile(component->path, ""));
}

void Discard(Package& package)
{
    if (!package.unpacking)
        return;
    package.unpacking->Stop();
    package.unpacking->Join();
    Staging::Remove(package.unpacking->result.staging);
    package.unpacking.reset();
    package.runsHere = false;
}

void WaitFor(Package& package)
{
    if (package.runsHere) {
        package.runsHere = false;
        package.unpacking->Run();
    }
    package.unpacking->Join();
}

// The bytes unpacked are the verified package's: all of them, with its digest.
bool UnpackedTheVerifiedBytes(const UnpackResult& result, const Component* component)
{
    return result.readWhole && (!component->md5 || result.digest == component->md5);
}

void Say(const std::vector<SaidLine>& lines, size_t index, unsigned& step)
{
    const double total = 2.0 * static_cast<double>(s_packages.size());
    for (const SaidLine& line : lines) {
        switch (line.kind) {
        case SaidLine::Kind::Status:
            ++step;
            Output().installStatus(line.text.c_str(), (2.0 * static_cast<double>(index) + step) / total);
            break;
        case SaidLine::Kind::Details:
            Output().details(line.text.c_str());
            break;
        case SaidLine::Kind::Print:
            Output().print(line.text.c_str());
            break;
        }
    }
}

void SayError(const std::string& text)
{
    AppendInstallationDetails("%s", text.c_str());
    PrintMessage("%s", text.c_str());
}

std::string Formatted(const char* format, ...) G_GNUC_PRINTF(1, 2);

std::string Formatted(const char* format, ...)
{
    va_list arguments;
    va_start(arguments, format);
    char* text = g_strdup_vprintf(format, arguments);
    va_end(arguments);
    std::string result = text;
    g_free(text);
    return result;
}

// The part of a path below the install folder, in parts joined by one separator.
std::string BelowInstallFolder(const char* path)
{
    const char* below = g_str_has_prefix(path, s_installFolder.c_str()) ? path + s_installFolder.size() : path;
    while (*below == '/')
        ++below;
    std::vector<std::string> parts;
    std::string cause;
    if (*below == '\0' || !Staging::SplitEntryPath(below, parts, cause))
        return std::string();
    std::string joined;
    for (const std::string& part : parts)
        joined += (joined.empty() ? "" : "/") + part;
    return joined;
}

std::vector<std::string> InstalledFiles(const std::string& folder, const std::vector<std::string>& entries)
{
    std::vector<std::string> files;
    for (const std::string& entry : entries) {
        if (entry.empty())
            continue;
        files.push_back(folder.empty() ? entry : folder + "/" + entry);
    }
    return files;
}

// Moves the staging folder's tree into the folder below the install folder;
// -1 for the folder when it cannot be had (reported by the caller).
bool MoveIntoPlace(const UnpackResult& result, const Component* component, const std::string& folder)
{
    const int installFd = open(s_installFolder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    std::string cause = "cannot be opened";
    const int targetFd = installFd == -1 ? -1 : Staging::OpenFolder(installFd, folder, cause);
    const bool moved = targetFd != -1 && Staging::MoveInto(result.staging.fd, targetFd, cause);
    if (targetFd != -1)
        close(targetFd); // only read from and renamed into
    if (installFd != -1)
        close(installFd);
    if (!moved) {
        const std::string target = folder.empty() ? s_installFolder : s_installFolder + "/" + folder;
        SayError(Formatted(kMoveError, component->path, target.c_str(), cause.c_str()));
    }
    return moved;
}

bool PlaceArchive(size_t index, Component* component, const UnpackResult& result)
{
    unsigned step = 0;
    Say(result.said, index, step);
    if (!result.stagingReady || !result.unpacked || !MoveIntoPlace(result, component, ""))
        return false;
    component->installedFiles = InstalledFiles("", result.entries);
    return true;
}

// A .pkg says what it said while its container was read, then its payload's
// folder is chosen, and only then what unpacking the payload said.
bool PlacePkg(size_t index, Component* component, const UnpackResult& result)
{
    unsigned step = 0;
    Say(result.said, index, step);
    if (!result.stagingReady)
        return false;
    if (!result.containerRead || !result.payloadFound) {
        PrintMessage("%s\n", kMissingPayload);
        return false;
    }
    if (!result.infoFound) {
        PrintMessage("%s\n", kMissingPackageInfo);
        return false;
    }
    g_autofree char* target =
        Installation::ChoosePayloadTarget(component->title, result.packageInfo.c_str(), s_installFolder.c_str());
    if (!target)
        return false;
    Say({{SaidLine::Kind::Status, Formatted(kInstalling, TitleOf(component))}}, index, step);
    const std::string folder = BelowInstallFolder(target);
    const int installFd = open(s_installFolder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    std::string cause;
    const int targetFd = installFd == -1 ? -1 : Staging::OpenFolder(installFd, folder, cause);
    if (targetFd != -1)
        close(targetFd);
    if (installFd != -1)
        close(installFd);
    if (targetFd == -1) {
        SayError(Formatted(kDirectoryError, target));
        AppendInstallationDetails("\n\n");
        return false;
    }
    Say(result.payloadSaid, index, step);
    AppendInstallationDetails("\n\n");
    if (!result.unpacked || !MoveIntoPlace(result, component, folder))
        return false;
    component->installedFiles = InstalledFiles(folder, result.entries);
    return true;
}

void HandleFailedPackage(const Component* component)
{
    g_autofree char* cause = g_strdup_printf(kPackageFailed, TitleOf(component));
    // The console ends the run in there, after Abandon has cleared the rest away.
    if (Output().askAfterFailure(FailureKind::Installation, TitleOf(component), cause) == FailureChoice::Stop)
        StreamingInstall::Abandon();
}

// Moves the next package into place, waiting for its unpacking to end; a
// package whose unpacked bytes were not the verified ones is unpacked again
// from the verified file first.
void PlaceNext()
{
    const size_t index = s_next++;
    Component* component = ComponentAt(index);
    Package& package = s_packages[index];
    PackageKind kind;
    if (!KindOf(component, kind)) {
        PrintMessage(kUnsupported, component->path ? component->path : "");
        return;
    }
    if (!package.unpacking)
        StartUnpacking(index, kind, VerifiedSource(component));
    WaitFor(package);
    if (!UnpackedTheVerifiedBytes(package.unpacking->result, component) && !package.restarted) {
        package.restarted = true;
        Discard(package);
        StartUnpacking(index, kind, VerifiedSource(component));
        WaitFor(package);
    }
    const UnpackResult& result = package.unpacking->result;
    bool ok;
    if (!UnpackedTheVerifiedBytes(result, component)) {
        PrintMessage(kChanged, component->path);
        ok = false;
    } else {
        ok = kind == PackageKind::Pkg ? PlacePkg(index, component, result) : PlaceArchive(index, component, result);
    }
    Discard(package);
    if (!ok)
        HandleFailedPackage(component);
}

// Places, in order, the packages whose unpacking has ended; never waits.
void PlaceReady()
{
    if (s_placing)
        return;
    s_placing = true;
    while (s_active && s_next < s_packages.size()) {
        const Package& package = s_packages[s_next];
        if (!package.verified || (package.unpacking && !package.runsHere && !package.unpacking->Finished()))
            break;
        PlaceNext();
    }
    s_placing = false;
}

// An unpacking that ended tells the main thread, which places what it can.
gboolean PlaceWhenIdle(gpointer)
{
    PlaceReady();
    return G_SOURCE_REMOVE;
}

// Before a failed download ends the run, the packages before it go into place.
void PlaceAllBefore(size_t end)
{
    const bool wasPlacing = s_placing;
    s_placing = true;
    while (s_active && s_next < end)
        PlaceNext();
    s_placing = wasPlacing;
}

// glibc serves a block from its heaps, and keeps it there once freed, when it
// has seen one as large freed before: each decoder's dictionary would then stay
// resident after its package. A fixed threshold keeps every block this large
// in a mapping of its own, which goes back to the system when it is freed.
void KeepLargeBlocksApart()
{
    if (mallopt(M_MMAP_THRESHOLD, kOwnMappingBytes) != 1)
        PrintMessage("%s\n", kMemoryTuningFailed);
}

} // namespace

void StreamingInstall::Begin()
{
    Abandon();
    g_autofree char* folder = g_file_get_path(GetInstallationSettings()->installLocation);
    s_installFolder = folder ? folder : "";
    s_packages.clear();
    s_packages.resize(ComponentManager::GetComponentsForInstall()->size());
    s_next = 0;
    s_active = true;
    KeepLargeBlocksApart();
    Staging::RemoveStale(s_installFolder);
    DecoderSlots::ConfigureForMachine();
    Installation::LoadRemapTables();
    ComponentDownloader::arrivals.store(&kArrivals);
    Output().installationBegan();
}

void StreamingInstall::Finish()
{
    if (!s_active)
        return;
    s_placing = true;
    while (s_active && s_next < s_packages.size()) {
        const Component* component = ComponentAt(s_next);
        const Package& package = s_packages[s_next];
        if (!package.verified && !package.unpacking && !component->downloaded) {
            PrintMessage(kSkipping, TitleOf(component));
            ++s_next;
            continue;
        }
        PlaceNext();
    }
    s_placing = false;
    if (!s_active)
        return;
    s_active = false;
    Output().installationEnded();
}

void StreamingInstall::Abandon()
{
    SetArriving(nullptr);
    for (Package& package : s_packages) {
        if (package.unpacking)
            package.unpacking->Stop();
    }
    for (Package& package : s_packages)
        Discard(package);
    s_active = false;
}

void StreamingInstall::Reset()
{
    Abandon();
    ComponentDownloader::arrivals.store(nullptr);
    s_packages.clear();
    s_next = 0;
    s_placing = false;
    s_installFolder.clear();
}

void StreamingInstall::PackageBegan(size_t index, const char* partialPath)
{
    if (!s_active || !partialPath || index >= s_packages.size())
        return;
    const Component* component = ComponentAt(index);
    PackageKind kind;
    // Without a digest to match, what was read while it arrived could not be
    // told from the verified package; such a package is unpacked once it is there.
    if (!component || !component->md5 || !KindOf(component, kind))
        return;
    Discard(s_packages[index]);
    StartUnpacking(index, kind, std::unique_ptr<ArrivingFile>(new ArrivingFile(component->path, partialPath)));
    SetArriving(&s_packages[index].unpacking->Source());
}

void StreamingInstall::PackageGrew()
{
    std::lock_guard<std::mutex> lock(s_arrivingMutex);
    if (s_arriving)
        s_arriving->Grew();
}

void StreamingInstall::PackageEnded(size_t index, bool verified)
{
    if (!s_active || index >= s_packages.size())
        return;
    SetArriving(nullptr);
    Package& package = s_packages[index];
    if (!verified) {
        Discard(package);
        PlaceAllBefore(index);
        return;
    }
    package.verified = true;
    PackageKind kind;
    const Component* component = ComponentAt(index);
    if (package.unpacking)
        package.unpacking->Source().End(true);
    else if (KindOf(component, kind))
        StartUnpacking(index, kind, VerifiedSource(component));
}
