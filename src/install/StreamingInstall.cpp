#include "install/StreamingInstall.h"

#include <fcntl.h>
#include <malloc.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "catalogue/ComponentManager.h"
#include "common/MainLoop.h"
#include "common/RunOutput.h"
#include "download/ComponentDownloader.h"
#include "download/PackageFile.h"
#include "install/DecoderSlots.h"
#include "install/Installation.h"
#include "install/Locations.h"
#include "install/PackageUnpacking.h"
#include "install/Receipt.h"
#include "install/Staging.h"
#include "install/UnpackBound.h"
#include "install/XarSupport.h"

typedef ComponentManager::Component Component;

static const char* const kSkipping = "Skipping package %s\n";
static const char* const kUnsupportedType = "Unsupported package type: %s\n";
static const char* const kInstalling = "Installing %s";
static const char* const kDirectoryError = "Error creating extraction directory '%s'\n";
static const char* const kMissingPayload = "Error: Missing payload in package\n";
static const char* const kMissingPackageInfo = "Error: Missing package info in package\n";
static const char* const kPackageFailed = "Installing %s failed";
static const char* const kChanged = "Error: '%s' changed while it was being installed\n";
static const char* const kMemoryTuningFailed = "Could not tune memory allocation; the installation goes on\n";
// Blocks this large or larger get a mapping of their own (see KeepLargeBlocksApart).
static const int kOwnMappingBytes = 256 * 1024;
// Each unpacking holds a thread, its package and staging folder open, and a few
// descriptors more while it writes: a many-core machine still stays well
// inside the usual limit of 1024 descriptors. Under a lower limit (`ulimit -n`)
// fewer unpack at once, leaving the queue's transfers and checks theirs.
static const size_t kMostUnpackingsAtOnce = 64;
static const size_t kDescriptorsPerUnpacking = 4;
static const size_t kDescriptorsForTheQueue = 16;
// What a package arriving may come to need while it unpacks: a decoder of the
// largest dictionary xz's presets use (64 MiB) and its buffers. More packages
// arriving at once than the decoders' budget holds would only wait on disk.
static const guint64 kBytesPerArrivingPackage = 96ull << 20;
// How often the installation's progress is shown while Finish waits.
static const guint kProgressMilliseconds = 100;
// How long the main thread waits for a package's placing before it runs the
// main context meanwhile: well inside what a window may be held.
static const std::chrono::milliseconds kPlacingUnpumped(5);

namespace {

// What the run knows of one package of the install list.
struct Package {
    std::unique_ptr<PackageUnpacking> unpacking;
    bool runsHere = false;  // no thread could be had: it runs when its turn comes
    bool verified = false;  // the queue has it, verified
    bool restarted = false; // unpacked a second time, from the verified file
    int stagingFd = -1;     // open (and so locked) while the staging folder lives
    std::string stagingName;
};

bool s_active = false;
std::string s_installFolder;
std::vector<Package> s_packages;
size_t s_next = 0;       // the next package to move into place
bool s_placing = false;  // a package is being placed further up the stack
bool s_finishWanted = false; // Finish came while a package was being placed
bool s_stoppedAfterFailure = false; // a failed package's question was answered Stop
size_t s_told = 0;       // the packages, from the first, whose arrival the queue told of
size_t s_unpackings = 0; // packages with an unpacking, started and not yet discarded
guint64 s_totalBytes = 0; // of every package of the install list, as the list gives them
guint64 s_doneBytes = 0;  // of the packages before s_next
size_t s_descriptorRoom = kMostUnpackingsAtOnce; // unpackings the descriptor limit leaves room for

// The packages arriving now, by their place in the install list, which the
// transfers' workers tell of their bytes.
std::mutex s_arrivingMutex;
std::vector<ArrivingFile*> s_arriving;

// The one source through which unpackings tell the main thread they ended;
// made by Begin, and destroyed once no unpacking is left to make it ready.
GSource* s_unpackingEnded = nullptr;

const PackageArrivals kArrivals = {StreamingInstall::PackageBegan, StreamingInstall::PackageGrew,
                                   StreamingInstall::PackageEnded, StreamingInstall::Room};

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

// Half for the bytes unpacked of all the packages, half for the packages
// placed: the bar moves while a large package unpacks, and with each placed.
// A list without sizes moves by packages alone.
double Progress()
{
    if (s_packages.empty())
        return 1.0;
    const double placed = static_cast<double>(s_next) / static_cast<double>(s_packages.size());
    if (s_totalBytes == 0)
        return placed;
    guint64 unpacked = s_doneBytes;
    for (size_t index = s_next; index < s_packages.size(); ++index) {
        PackageUnpacking* unpacking = s_packages[index].unpacking.get();
        const Component* component = ComponentAt(index);
        if (unpacking && component)
            unpacked += std::min<guint64>(unpacking->Source().BytesRead(), component->size);
    }
    const double bytes = static_cast<double>(unpacked) / static_cast<double>(s_totalBytes);
    return std::min(1.0, (std::min(1.0, bytes) + placed) / 2.0);
}

gboolean ShowProgress(gpointer)
{
    Output().installProgress(Progress());
    return G_SOURCE_CONTINUE;
}

// The next package's turn: whatever became of it, its bytes are done with.
size_t TakeNext()
{
    s_doneBytes += ComponentAt(s_next)->size;
    return s_next++;
}

void SetArriving(size_t index, ArrivingFile* file)
{
    std::lock_guard<std::mutex> lock(s_arrivingMutex);
    if (index < s_arriving.size())
        s_arriving[index] = file;
}

// Room for as many packages arriving as the list has, none yet.
void ClearArriving(size_t packages)
{
    std::lock_guard<std::mutex> lock(s_arrivingMutex);
    s_arriving.assign(packages, nullptr);
}

// Adds a message line to a package's cause of failure.
void AddCause(Component* component, std::string line)
{
    while (!line.empty() && line.back() == '\n')
        line.pop_back();
    if (line.empty())
        return;
    if (!component->failureCause.empty())
        component->failureCause += '\n';
    component->failureCause += line;
}

// Prints a failure's message, to the details log too when asked, and keeps it
// in the package's cause.
void Report(Component* component, bool toDetails, const std::string& text)
{
    if (toDetails)
        AppendInstallationDetails("%s", text.c_str());
    PrintMessage("%s", text.c_str());
    AddCause(component, text);
}

// The held install folder, wherever its path leads by now; -1 when it was never had.
int InstallFolder()
{
    return GetInstallationSettings()->installFolder;
}

// The staging folder is made here, on the main thread, and said to be
// missing by the package itself when its turn comes.
void PrepareStaging(Package& package, UnpackRequest& request)
{
    const int installFd = InstallFolder();
    if (installFd == -1) {
        request.stagingError = FormattedText(kDirectoryError, s_installFolder.c_str());
        return;
    }
    std::string failure;
    package.stagingFd = Staging::Create(installFd, package.stagingName, failure);
    if (package.stagingFd == -1) {
        const std::string pattern = s_installFolder + "/" + kStagingPrefix + "XXXXXXXX";
        request.stagingError = FormattedText(kDirectoryError, pattern.c_str());
        request.stagingCause = failure + "\n";
        return;
    }
    request.stagingFd = package.stagingFd;
    request.stagingPath = s_installFolder + "/" + package.stagingName;
}

void RemoveStaging(Package& package)
{
    if (package.stagingFd == -1)
        return;
    // What cannot be removed now is unlocked from here on, and the next run sweeps it.
    if (InstallFolder() != -1) {
        const bool removed = Staging::Remove(InstallFolder(), package.stagingName);
        static_cast<void>(removed);
    }
    close(package.stagingFd);
    package.stagingFd = -1;
    package.stagingName.clear();
}

// A package without a source (what is at its path now is not to be trusted)
// gets no unpacking; its turn to be placed says so.
void StartUnpacking(size_t index, PackageKind kind, std::unique_ptr<ArrivingFile> source)
{
    if (!source)
        return;
    const Component* component = ComponentAt(index);
    Package& package = s_packages[index];
    UnpackRequest request;
    request.order = index;
    request.kind = kind;
    request.title = component->DisplayName();
    request.packagePath = component->path;
    request.bound = UnpackBounds::ForPackage(component->DisplayName(), component->installedSize,
                                             GetInstallationSettings()->installFolder, s_installFolder.c_str());
    PrepareStaging(package, request);
    package.unpacking.reset(new PackageUnpacking(request, std::move(source), s_unpackingEnded));
    ++s_unpackings;
    package.runsHere = !package.unpacking->Start();
}

// The verified package: the queue's descriptor while it hands the package
// over, else the file at its path opened as the queue opens it. Either may
// differ from what the queue hashed by the time it is read; the digest of the
// bytes unpacked decides (UnpackedTheVerifiedBytes). Null when what is there
// now is not this user's (or root's) regular file.
// What is unpacked is matched with the package by its MD5, or by its SHA-256
// where the list gives no MD5.
void HashAsTheListDoes(ArrivingFile& source, const Component* component)
{
    if (!component->md5 && component->sha256)
        source.AlsoSha256();
}

std::unique_ptr<ArrivingFile> VerifiedSource(Component* component)
{
    int fd = component->fd;
    component->fd = -1;
    std::string refusal;
    if (fd == -1)
        fd = PackageFile::OpenTrusted(component->path, refusal);
    if (fd == -1)
        return nullptr;
    std::unique_ptr<ArrivingFile> source(new ArrivingFile(fd));
    HashAsTheListDoes(*source, component);
    return source;
}

void Discard(Package& package)
{
    if (package.unpacking) {
        package.unpacking->Stop();
        package.unpacking->Join();
        package.unpacking.reset();
        --s_unpackings;
    }
    package.runsHere = false;
    RemoveStaging(package);
}

// Every core decoding, and as many packages unpacked and waiting for their turn
// to be placed; more would only wait, each holding its descriptors and thread.
size_t MostUnpackingsAtOnce()
{
    const size_t cores = 2 * std::max(1u, DecoderSlots::Cores());
    return std::min({kMostUnpackingsAtOnce, cores, s_descriptorRoom});
}

// The unpackings the process's descriptor limit leaves room for beside the
// descriptors open now, at least one.
size_t DescriptorRoom()
{
    struct rlimit limit;
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY)
        return kMostUnpackingsAtOnce;
    size_t open = 0;
    if (GDir* folder = g_dir_open("/proc/self/fd", 0, nullptr)) {
        while (g_dir_read_name(folder))
            ++open;
        g_dir_close(folder);
    }
    const size_t free = limit.rlim_cur > open ? limit.rlim_cur - open : 0;
    if (free <= kDescriptorsForTheQueue + kDescriptorsPerUnpacking)
        return 1;
    return (free - kDescriptorsForTheQueue) / kDescriptorsPerUnpacking;
}

// Starts, in the list's order, the verified packages that wait for an
// unpacking, as far as the bound allows.
void StartWaitingUnpackings()
{
    for (size_t index = s_next; index < s_told && s_unpackings < MostUnpackingsAtOnce(); ++index) {
        Package& package = s_packages[index];
        Component* component = ComponentAt(index);
        PackageKind kind;
        if (package.verified && !package.unpacking && KindOf(component, kind))
            StartUnpacking(index, kind, VerifiedSource(component));
    }
}

// Waits with the main context pumped, so that a signal is seen while a large
// package unpacks; false when the installation was cancelled meanwhile.
bool WaitFor(Package& package)
{
    if (package.runsHere) {
        package.runsHere = false;
        package.unpacking->Run();
    }
    // Cancel, handled in the pump, may have discarded the unpacking.
    while (!Installation::CancelWanted() && !package.unpacking->Finished())
        WaitForEvents();
    if (Installation::CancelWanted())
        return false;
    package.unpacking->Join();
    return true;
}

// The bytes unpacked are the verified package's: all of them, with its digest.
bool UnpackedTheVerifiedBytes(const UnpackResult& result, const Component* component)
{
    if (!result.readWhole)
        return false;
    if (component->md5)
        return result.digest == component->md5;
    return !component->sha256 || result.sha256 == component->sha256;
}

void Say(Component* component, const std::vector<SaidLine>& lines)
{
    for (const SaidLine& line : lines) {
        switch (line.kind) {
        case SaidLine::Kind::Status:
            Output().installStatus(line.text.c_str(), Progress());
            break;
        case SaidLine::Kind::Details:
            Output().details(line.text.c_str());
            break;
        case SaidLine::Kind::Print:
            // Only failures are printed on their own.
            Output().print(line.text.c_str());
            AddCause(component, line.text);
            break;
        }
    }
}

// The files as paths below the install folder.
std::vector<std::string> BelowFolder(const std::string& folder, std::vector<std::string> files)
{
    if (folder.empty())
        return files;
    const std::string prefix = folder + "/";
    for (std::string& file : files)
        file.insert(0, prefix);
    return files;
}

// The placing that runs off the main thread, if any: one at a time, joined by
// whoever waits for it, or by Abandon before it removes a staging folder.
std::thread s_placer;
std::mutex s_placerMutex;
std::condition_variable s_placerEnded;
bool s_placerDone = true; // guarded by s_placerMutex
unsigned s_abandonments = 0; // tells a placing that the run was abandoned while it waited

struct Placing {
    bool moved = false;
    std::string failure;
};

// Whatever ran in the main context's pump meanwhile may have abandoned the run.
bool AbandonedSince(unsigned abandonments)
{
    return s_abandonments != abandonments;
}

bool PlacerDone()
{
    std::lock_guard<std::mutex> lock(s_placerMutex);
    return s_placerDone;
}

// Waits for the placing under way and joins it. Most packages move in a few
// renames and are waited for without the main context pumped, so that the
// packages ready to be placed still go in a row; a longer placing lets the
// main context run meanwhile.
void AwaitPlacer()
{
    if (!s_placer.joinable())
        return;
    {
        std::unique_lock<std::mutex> lock(s_placerMutex);
        s_placerEnded.wait_for(lock, kPlacingUnpumped, [] { return s_placerDone; });
    }
    while (s_placer.joinable() && !PlacerDone())
        WaitForEvents();
    if (s_placer.joinable())
        s_placer.join();
}

// Moves a staged folder into place on a thread of its own: merging with an
// earlier installation entry by entry takes a while, and the window stays
// live meanwhile. A placing is never cut short,
// so a package is in place whole; one begun further up the stack (the pump may
// place the packages before a failed download) ends first, keeping the order.
Placing PlaceOffMainThread(int stagingFd, const std::string& folder, int targetFd)
{
    AwaitPlacer();
    Placing placing;
    s_placerDone = false;
    const auto move = [&placing, stagingFd, folder, targetFd] {
        placing.moved = Staging::MoveIntoPlace(stagingFd, folder, targetFd, placing.failure);
        {
            std::lock_guard<std::mutex> lock(s_placerMutex);
            s_placerDone = true;
        }
        s_placerEnded.notify_one();
        g_main_context_wakeup(nullptr);
    };
    try {
        s_placer = std::thread(move);
    } catch (const std::system_error&) {
        // No thread to be had: placed here, holding the main loop meanwhile.
        move();
    }
    AwaitPlacer();
    return placing;
}

// Moves what the package unpacked into the open target folder. False too when
// the installation was abandoned meanwhile, which discarded the package and
// may have let go of its component: neither may be touched any more.
bool MoveIntoPlace(Package& package, Component* component, const UnpackResult& result, int targetFd)
{
    const unsigned abandonments = s_abandonments;
    const Placing placing = PlaceOffMainThread(package.stagingFd, result.folder, targetFd);
    if (AbandonedSince(abandonments))
        return false;
    if (placing.moved)
        return true;
    Report(component, true, placing.failure + "\n");
    return false;
}

bool PlaceArchive(Package& package, Component* component, UnpackResult& result)
{
    Say(component, result.said);
    if (package.stagingFd == -1 || !result.unpacked)
        return false;
    if (InstallFolder() == -1) {
        Report(component, true, FormattedText(kDirectoryError, s_installFolder.c_str()));
        return false;
    }
    const bool moved = MoveIntoPlace(package, component, result, InstallFolder());
    if (moved) {
        // The unpacking is discarded once placed: its lists move to the component.
        component->installedFiles = std::move(result.files);
        component->installedDigests = std::move(result.digests);
        component->installedStamps = std::move(result.stamps);
    }
    return moved;
}

// A .pkg says what it said while its container was read; then its payload's
// folder is chosen, and only then comes what unpacking the payload said.
bool PlacePkg(Package& package, Component* component, UnpackResult& result)
{
    Say(component, result.said);
    if (package.stagingFd == -1)
        return false;
    if (!result.containerRead || !result.payloadFound) {
        Report(component, false, kMissingPayload);
        return false;
    }
    if (!result.infoFound) {
        Report(component, false, kMissingPackageInfo);
        return false;
    }
    const char* installFolder = s_installFolder.c_str();
    std::string failure;
    g_autofree char* target =
        Installation::ChoosePayloadTarget(component->title, result.packageInfo.c_str(), installFolder, failure);
    if (!target) {
        Report(component, true, failure);
        return false;
    }
    Say(component, {{SaidLine::Kind::Status, FormattedText(kInstalling, component->DisplayName())}});
    const std::string relative = Installation::RelativePath(target + s_installFolder.size());
    // A payload that did not come out whole leaves no folder behind for itself.
    const int targetFd =
        result.unpacked ? Installation::OpenTargetFolder(InstallFolder(), installFolder, relative, target, failure)
                        : -1;
    if (targetFd == -1 && result.unpacked)
        Report(component, true, failure);
    if (targetFd != -1 || !result.unpacked)
        Say(component, result.payloadSaid);
    AppendInstallationDetails("\n\n");
    const bool placed = targetFd != -1 && result.unpacked && MoveIntoPlace(package, component, result, targetFd);
    if (targetFd != -1)
        close(targetFd);
    if (placed) {
        component->installedFiles = BelowFolder(relative, std::move(result.files));
        component->installedDigests = std::move(result.digests);
        component->installedStamps = std::move(result.stamps);
    }
    return placed;
}

void HandleFailedPackage(Component* component)
{
    // Every failure prints its message; this covers one that has none to add
    // (an archive without entries).
    if (component->failureCause.empty())
        component->failureCause = FormattedText(kPackageFailed, component->DisplayName());
    // Any choice but Stop leaves the package out and goes on; Stop abandons
    // the installation, ends the download pass too when it is still running,
    // and leaves the end of the run to its front end.
    if (Output().askAfterFailure(FailureKind::Installation, component->DisplayName(), component->failureCause.c_str(), false) !=
        FailureChoice::Stop)
        return;
    s_stoppedAfterFailure = true;
    StreamingInstall::Abandon();
    if (!ComponentDownloader::DoneDownloading())
        ComponentDownloader::CancelPass(DownloadManager::CancelReason::Run);
}

// Waits for the package's unpacking, started now when it was not; a package
// whose unpacked bytes were not the verified ones is unpacked again from the
// verified file, once. False when the installation was cancelled meanwhile.
bool AwaitUnpacking(size_t index, PackageKind kind, Package& package, Component* component)
{
    if (!package.unpacking)
        StartUnpacking(index, kind, VerifiedSource(component));
    if (!package.unpacking)
        return true;
    if (!WaitFor(package))
        return false;
    if (UnpackedTheVerifiedBytes(package.unpacking->result, component) || package.restarted)
        return true;
    package.restarted = true;
    Discard(package);
    StartUnpacking(index, kind, VerifiedSource(component));
    return !package.unpacking || WaitFor(package);
}

// Moves the next package into place once its unpacking has ended.
void PlaceNext()
{
    const size_t index = TakeNext();
    Component* component = ComponentAt(index);
    Package& package = s_packages[index];
    component->failureCause.clear();
    component->installedFiles.clear();
    component->installedDigests.clear();
    component->installedStamps.clear();
    PackageKind kind;
    if (!KindOf(component, kind)) {
        // Nothing of it can be installed, so the run cannot say it succeeded.
        Report(component, false, FormattedText(kUnsupportedType, component->path ? component->path : ""));
        HandleFailedPackage(component);
        return;
    }
    if (!AwaitUnpacking(index, kind, package, component))
        return;
    const unsigned abandonments = s_abandonments;
    bool ok;
    if (!package.unpacking || !UnpackedTheVerifiedBytes(package.unpacking->result, component)) {
        Report(component, false, FormattedText(kChanged, component->path));
        ok = false;
    } else {
        UnpackResult& result = package.unpacking->result;
        ok = kind == PackageKind::Pkg ? PlacePkg(package, component, result) : PlaceArchive(package, component, result);
        if (AbandonedSince(abandonments))
            return;
    }
    Discard(package);
    if (ok)
        ComponentDownloader::ReleasePackage(component);
    else
        HandleFailedPackage(component);
    if (s_active)
        StartWaitingUnpackings();
}

gboolean FinishWhenIdle(gpointer)
{
    StreamingInstall::Finish();
    return G_SOURCE_REMOVE;
}

// A question about a failed package runs the main loop, in which the wizard's
// installing page may ask for Finish; it comes once that placing is over.
void EndPlacing()
{
    s_placing = false;
    if (s_finishWanted) {
        s_finishWanted = false;
        g_idle_add(FinishWhenIdle, nullptr);
    }
}

// Places, in order, the packages whose unpacking has ended; never waits.
void PlaceReady()
{
    if (s_placing)
        return;
    s_placing = true;
    while (s_active && s_next < s_packages.size()) {
        const Package& package = s_packages[s_next];
        PackageKind kind;
        // One not started yet (no room, or nothing to be trusted at its path) waits for Finish.
        const bool waiting = KindOf(ComponentAt(s_next), kind) &&
                             (!package.unpacking || (!package.runsHere && !package.unpacking->Finished()));
        if (!package.verified || waiting)
            break;
        PlaceNext();
    }
    EndPlacing();
}

// An unpacking that ended tells the main thread, which places what it can.
gboolean PlaceWhenIdle(gpointer)
{
    PlaceReady();
    return G_SOURCE_REMOVE;
}

// An unpacking that ended makes the source ready; the ready time goes back
// first, so one that ends meanwhile makes it ready again. Placing is queued as
// an idle callback made here, on the main thread: it waits its turn behind
// those queued before it (the page that follows the downloads, say), and runs
// inside a question's or a wait's pumping like any other.
gboolean DispatchUnpackingEnded(GSource* source, GSourceFunc, gpointer)
{
    g_source_set_ready_time(source, -1);
    g_idle_add(PlaceWhenIdle, nullptr);
    return G_SOURCE_CONTINUE;
}

GSourceFuncs s_unpackingEndedFuncs = {nullptr, nullptr, DispatchUnpackingEnded, nullptr, nullptr, nullptr};

// Never ready until an unpacking makes it so; then dispatched before any idle
// callback, since all it does is queue one.
void ListenForEndedUnpackings()
{
    s_unpackingEnded = g_source_new(&s_unpackingEndedFuncs, sizeof(GSource));
    g_source_attach(s_unpackingEnded, nullptr);
}

void StopListeningForEndedUnpackings()
{
    if (!s_unpackingEnded)
        return;
    g_source_destroy(s_unpackingEnded);
    g_source_unref(s_unpackingEnded);
    s_unpackingEnded = nullptr;
}

// Before a failed download ends the run, the packages before it go into place.
void PlaceAllBefore(size_t end)
{
    const bool wasPlacing = s_placing;
    s_placing = true;
    while (s_active && s_next < end && !Installation::CancelWanted())
        PlaceNext();
    if (!wasPlacing)
        EndPlacing();
}

// glibc serves a block from its heaps, and keeps it there once freed, when it
// has seen one as large freed before: each decoder's dictionary would then stay
// resident after its package. A fixed threshold keeps every block this large
// in a mapping of its own, which goes back to the system when it is freed.
void KeepLargeBlocksApart()
{
    if (mallopt(M_MMAP_THRESHOLD, kOwnMappingBytes) != 1)
        PrintMessage("%s", kMemoryTuningFailed);
}

// A receipt that cannot be written has been reported; it costs only a later
// run that installs everything again.
void WriteReceipt()
{
    if (InstallFolder() == -1)
        return;
    const bool written = Receipt::Write(InstallFolder(), s_installFolder.c_str());
    static_cast<void>(written);
}

void RemoveLeftoverStaging()
{
    if (InstallFolder() != -1)
        Staging::RemoveLeftovers(InstallFolder());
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
    s_told = 0;
    s_finishWanted = false;
    s_stoppedAfterFailure = false;
    s_doneBytes = 0;
    s_totalBytes = 0;
    for (const Component* component : *ComponentManager::GetComponentsForInstall())
        s_totalBytes += component->size;
    ClearArriving(s_packages.size());
    s_active = true;
    Installation::ForgetCancel();
    KeepLargeBlocksApart();
    RemoveLeftoverStaging();
    XarSupport::Prepare();
    DecoderSlots::ConfigureForMachine();
    DecoderSlots::ShareAmong(s_packages.size());
    s_descriptorRoom = DescriptorRoom();
    Installation::LoadRemapTables();
    ListenForEndedUnpackings();
    ComponentDownloader::SetArrivals(&kArrivals);
}

void StreamingInstall::Finish()
{
    if (!s_active)
        return;
    if (s_placing) {
        s_finishWanted = true;
        return;
    }
    Output().installationBegan();
    const guint progress = g_timeout_add(kProgressMilliseconds, ShowProgress, nullptr);
    s_placing = true;
    while (s_active && s_next < s_packages.size() && !Installation::CancelWanted()) {
        const Component* component = ComponentAt(s_next);
        const Package& package = s_packages[s_next];
        if (!package.verified && !package.unpacking && !component->downloaded) {
            PrintMessage(kSkipping, component->DisplayName());
            TakeNext();
            continue;
        }
        PlaceNext();
        // Placing many small packages in a row would hold the window; a
        // Cancel seen here ends the loop before the list is touched again.
        FlushEvents();
    }
    s_placing = false;
    g_source_remove(progress);
    if (Installation::CancelWanted())
        Abandon();
    if (!s_active)
        return;
    s_active = false;
    StopListeningForEndedUnpackings();
    Output().installProgress(1.0);
    WriteReceipt();
    Output().installationEnded();
}

bool StreamingInstall::PackageInHand(size_t* index)
{
    if (!s_placing || s_next == 0)
        return false;
    *index = s_next - 1;
    return true;
}

bool StreamingInstall::StoppedAfterFailure()
{
    return s_stoppedAfterFailure;
}

void StreamingInstall::Abandon()
{
    // The package being placed goes into place whole before its staging folder could go.
    if (s_placer.joinable())
        s_placer.join();
    ++s_abandonments;
    ClearArriving(s_packages.size());
    for (Package& package : s_packages) {
        if (package.unpacking)
            package.unpacking->Stop();
    }
    for (Package& package : s_packages)
        Discard(package);
    StopListeningForEndedUnpackings();
    s_active = false;
}

void StreamingInstall::Reset()
{
    Abandon();
    ComponentDownloader::SetArrivals(nullptr);
    s_packages.clear();
    s_next = 0;
    s_told = 0;
    s_placing = false;
    s_finishWanted = false;
    s_stoppedAfterFailure = false;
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
    if (!component || (!component->md5 && !component->sha256) || !KindOf(component, kind))
        return;
    SetArriving(index, nullptr);
    Discard(s_packages[index]);
    std::unique_ptr<ArrivingFile> source(new ArrivingFile(component->path, partialPath));
    HashAsTheListDoes(*source, component);
    StartUnpacking(index, kind, std::move(source));
    SetArriving(index, &s_packages[index].unpacking->Source());
}

void StreamingInstall::PackageGrew(size_t index)
{
    std::lock_guard<std::mutex> lock(s_arrivingMutex);
    if (index < s_arriving.size() && s_arriving[index])
        s_arriving[index]->Grew();
}

size_t StreamingInstall::Room()
{
    const guint64 budget = DecoderSlots::BudgetBytes();
    if (budget == 0)
        return s_packages.size();
    return std::max<guint64>(1, budget / kBytesPerArrivingPackage);
}

void StreamingInstall::PackageEnded(size_t index, bool verified)
{
    if (!s_active || index >= s_packages.size())
        return;
    SetArriving(index, nullptr);
    s_told = std::max(s_told, index + 1);
    Package& package = s_packages[index];
    if (!verified) {
        Discard(package);
        PlaceAllBefore(index);
        return;
    }
    package.verified = true;
    if (package.unpacking)
        package.unpacking->Source().End(true);
    else
        StartWaitingUnpackings();
}
