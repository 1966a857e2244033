#include "download/ComponentDownloader.h"

#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <glib/gstdio.h>

#include "catalogue/ComponentManager.h"
#include "common/MainLoop.h"
#include "common/Options.h"
#include "common/RunOutput.h"
#include "common/SizeText.h"
#include "download/DownloadManager.h"
#include "download/DownloadProgressText.h"
#include "download/PackageFile.h"
#include "install/Locations.h"

typedef ComponentManager::Component Component;

// Read by the worker of the transfer in flight; written by the main thread
// only between transfers. Relaxed atomics: the hand-over between transfers is
// ordered by the engine's completion, these only keep each access whole.
static std::atomic<guint64> s_totalProgress{0};
static std::atomic<guint64> s_totalSize{0};
static std::atomic<guint64> s_currentSize{0};
static std::atomic<double> s_lastUpdate{-1.0};
static std::atomic<guint64> s_downloadedSinceLastUpdate{0};
static std::atomic<double> s_downloadRate{0};

// Null: nobody listens. Set between passes; read by the transfer's worker too.
static std::atomic<const PackageArrivals*> s_arrivals{nullptr};

// Main thread only.
static guint64 s_currentDownload = 0;
static bool s_doneDownloading = false;
static bool s_downloadsCancelled = false;
// A failure's question was answered Stop: the pass ended there.
static bool s_stoppedAfterFailure = false;
// The run's private package folder, made when the first package of the
// temporary choice needs it; else null.
static char* s_temporaryFolder = nullptr;

static const char* const kTemporaryFolderTemplate = "orvex-packages-XXXXXX";
static const char kVerifying[] = "Verifying %s";
static const char kDownloading[] = "Downloading %s";
static const char kUsingExisting[] = "Using existing '%s'\n";
static const char kNotUsing[] = "Not using '%s': %s\n";
static const char kChecksumFailed[] = "Checksum failed for '%s', skipping\n";
static const char kNoFileName[] = "No package file name in download URL '%s'\n";
static const char kFinished[] = "Finished downloading '%s' to '%s'\n";
static const char kFailed[] = "Error downloading '%s' to '%s'";
static const char kCauseLine[] = "Cause: %s";
static const char kNoDownloadFolder[] = "No local download folder is chosen\n";
static const char kNoTemporaryFolder[] = "Unable to create a temporary download folder: %s\n";
static const char kRemoveFailed[] = "Could not remove '%s': %s\n";

// The one package transfer the engine runs for the queue. The engine borrows
// these strings until the completion, so they are the queue's own copies: the
// install list (and its records) may be rebuilt while a cancelled transfer is
// still ending.
struct TransferInFlight {
    char* url = nullptr;
    char* path = nullptr;
    char* md5 = nullptr;
    bool active = false;
};
static TransferInFlight s_transfer;

// A package found in the download folder, hashed on a thread of its own through
// the descriptor that the installation will read.
struct PackageCheck {
    int fd;
    std::string md5;
    unsigned pass;
    bool matches = false;
    std::atomic<bool> cancel{false};
    std::atomic<bool> posted{false}; // the hashing thread's last touch
    std::thread thread;
};
// The check of the pass in hand, and every check whose thread may still run.
static PackageCheck* s_check = nullptr;
static std::vector<PackageCheck*> s_checks;

// A pass asked for while a cancelled transfer was still ending; it starts when
// that transfer's completion arrives.
static bool s_passPending = false;

// Advanced whenever a pass starts or stops. Handlers run inside FlushEvents, so
// code that pumps events checks it afterwards to learn whether its pass ended.
static unsigned s_pass = 0;

// The newest snapshot of the transfer, shown by one idle callback at a time:
// a fast transfer updates the slot many times between two frames, and only the
// latest is worth drawing. The mutex also hands the slot between the threads.
struct SnapshotSlot {
    std::mutex mutex;
    DownloadProgress latest = {};
    std::string title;
    RateHistory history = {};
    bool posted = false;
};
static SnapshotSlot s_snapshot;

// A component that failed, as the user is told.
struct ComponentFailure {
    std::string where;  // the path in the failure line
    std::string lines;  // the queue's own lines that said why, printed already
    std::string cause;  // the engine's cause, for the cause line
};

enum class Step { Waiting, Done, Failed, PassEnded };

static bool PassEnded(unsigned pass)
{
    return s_downloadsCancelled || pass != s_pass;
}

static gboolean StartPassWhenIdle(gpointer)
{
    return ComponentDownloader::DownloadAllComponents();
}

static gboolean ShowLatestSnapshot(gpointer)
{
    DownloadProgress snapshot;
    std::string title;
    {
        std::lock_guard<std::mutex> lock(s_snapshot.mutex);
        snapshot = s_snapshot.latest;
        title = s_snapshot.title;
        s_snapshot.posted = false;
    }
    snapshot.title = title.empty() ? nullptr : title.c_str();
    // The mode does not change during a run; a snapshot of a run that a test
    // switched to the console is only dropped.
    if (Output().downloadProgress)
        Output().downloadProgress(snapshot);
    return G_SOURCE_REMOVE;
}

// Caller holds the slot's mutex.
static void PostLatestSnapshot()
{
    if (s_snapshot.posted)
        return;
    s_snapshot.posted = true;
    g_idle_add(ShowLatestSnapshot, nullptr);
}

static void StartPass()
{
    ++s_pass;
    s_downloadsCancelled = false;
    s_stoppedAfterFailure = false;
    s_doneDownloading = false;
    guint64 total = 0;
    for (Component* component : *ComponentManager::GetComponentsForInstall())
        total = SaturatingSum(total, component->size);
    s_currentDownload = 0;
    s_currentSize.store(0, std::memory_order_relaxed);
    s_totalProgress.store(0, std::memory_order_relaxed);
    s_totalSize.store(total, std::memory_order_relaxed);
    Output().downloadsBegan();
    ComponentDownloader::BeginNextDownload();
}

// The folder this component's package goes into (a new string), or null after
// saying why there is none. The temporary choice uses a folder private to this
// run, so no other user can plant or swap a package under a predictable name.
static char* PackageFolder()
{
    InstallationSettings* settings = GetInstallationSettings();
    if (!settings->useTemporaryDownloadLocation) {
        char* folder = settings->downloadLocation ? g_file_get_path(settings->downloadLocation) : nullptr;
        if (!folder)
            PrintMessage(kNoDownloadFolder);
        return folder;
    }
    if (!s_temporaryFolder) {
        g_autoptr(GError) error = nullptr;
        s_temporaryFolder = g_dir_make_tmp(kTemporaryFolderTemplate, &error);
        if (!s_temporaryFolder) {
            PrintMessage(kNoTemporaryFolder, error->message);
            return nullptr;
        }
    }
    return g_strdup(s_temporaryFolder);
}

static void CloseVerifiedPackage(Component* component)
{
    if (component->fd != -1)
        close(component->fd);
    component->fd = -1;
}

// The rate and the snapshot begin again for the component about to start, and
// the page shows it at zero at once.
static void ShowComponentStart(const Component* component)
{
    s_lastUpdate.store(-1.0, std::memory_order_relaxed);
    s_downloadRate.store(0, std::memory_order_relaxed);
    s_downloadedSinceLastUpdate.store(0, std::memory_order_relaxed);
    DownloadProgress start = {s_totalProgress.load(std::memory_order_relaxed),
                              s_totalSize.load(std::memory_order_relaxed),
                              0,
                              component->size,
                              0,
                              0,
                              s_currentDownload + 1,
                              ComponentManager::GetComponentsForInstall()->size(),
                              nullptr};
    {
        std::lock_guard<std::mutex> lock(s_snapshot.mutex);
        ClearRateHistory(s_snapshot.history);
        s_snapshot.latest = start;
        s_snapshot.title = component->DisplayName();
    }
    start.title = component->DisplayName();
    if (Output().downloadProgress)
        Output().downloadProgress(start);
}

static void StartTransfer(Component* component)
{
    if (const PackageArrivals* arrivals = s_arrivals.load()) {
        g_autofree char* partialPath = PartialFilePath(component->path);
        arrivals->began(s_currentDownload, partialPath);
    }
    s_transfer.url = g_strdup(component->url);
    s_transfer.path = g_strdup(component->path);
    s_transfer.md5 = g_strdup(component->md5);
    s_transfer.active = true;
    RequestBounds bounds;
    bounds.maxBytes = component->size;
    bounds.keepPartial = !GetInstallationSettings()->useTemporaryDownloadLocation;
    DownloadManager::DownloadFile(s_transfer.url, s_transfer.path, s_transfer.md5,
                                  ComponentDownloader::DownloadCompleted, ComponentDownloader::ProgressUpdated,
                                  bounds);
}

static Step StartDownload(Component* component, unsigned pass)
{
    ShowDownloadStatus(kDownloading, component->DisplayName());
    if (PassEnded(pass))
        return Step::PassEnded;
    StartTransfer(component);
    return Step::Waiting;
}

// With a local component list nothing is fetched: the folder must hold the package.
static Step FetchOrFail(Component* component, unsigned pass, ComponentFailure& failure)
{
    if (Options::Current().componentListLoadLocation) {
        failure.where = component->path;
        failure.lines = FormattedText(kChecksumFailed, component->path);
        PrintMessage("%s", failure.lines.c_str());
        return Step::Failed;
    }
    return StartDownload(component, pass);
}

static void TakeReusedPackage(Component* component, int fd)
{
    PrintMessage(kUsingExisting, component->path);
    component->fd = fd;
    component->reused = true;
}

static gboolean OnCheckEnded(gpointer data);

static void HashPackage(PackageCheck* check)
{
    check->matches = PackageFile::Matches(check->fd, check->md5.c_str(), &check->cancel);
    g_idle_add(OnCheckEnded, check);
    check->posted.store(true, std::memory_order_release);
}

static void StartCheck(Component* component, int fd, unsigned pass)
{
    PackageCheck* check = new PackageCheck;
    check->fd = fd;
    check->md5 = component->md5;
    check->pass = pass;
    s_check = check;
    s_checks.push_back(check);
    try {
        check->thread = std::thread(HashPackage, check);
    } catch (const std::exception&) {
        // No thread to be had: the check runs here, holding the loop, but it runs.
        HashPackage(check);
    }
}

// Finds what the download folder holds for the component, or fetches it.
static Step FetchIntoDownloadFolder(Component* component, unsigned pass, ComponentFailure& failure)
{
    ShowDownloadStatus(kVerifying, component->DisplayName());
    if (PassEnded(pass))
        return Step::PassEnded;
    std::string refusal;
    const int fd = PackageFile::OpenTrusted(component->path, refusal);
    if (fd != -1 && !component->md5) {
        TakeReusedPackage(component, fd);
        return Step::Done;
    }
    if (fd != -1) {
        StartCheck(component, fd, pass);
        return Step::Waiting;
    }
    if (!refusal.empty())
        PrintMessage(kNotUsing, component->path, refusal.c_str());
    return FetchOrFail(component, pass, failure);
}

// Deals with one component as far as it can without waiting.
static Step StartComponent(Component* component, unsigned pass, ComponentFailure& failure)
{
    s_currentSize.store(component->size, std::memory_order_relaxed);
    ShowComponentStart(component);
    FlushEvents();
    if (PassEnded(pass))
        return Step::PassEnded;

    g_autofree char* folder = PackageFolder();
    g_autofree char* fileName = folder ? PackageFile::NameFromUrl(component->url) : nullptr;
    g_free(component->path);
    component->path = fileName ? g_build_filename(folder, fileName, nullptr) : nullptr;
    CloseVerifiedPackage(component);
    component->reused = false;
    if (!component->path) {
        failure.where = folder ? folder : "";
        if (folder) {
            failure.lines = FormattedText(kNoFileName, component->url ? component->url : "");
            PrintMessage("%s", failure.lines.c_str());
        }
        return Step::Failed;
    }
    if (GetInstallationSettings()->useTemporaryDownloadLocation)
        return StartDownload(component, pass);
    return FetchIntoDownloadFolder(component, pass, failure);
}

// Whoever unpacks packages as they arrive hears of the end before the queue
// says it, so a failure's message comes after the packages before it are in place.
static void TellArrivalEnded(bool verified)
{
    if (const PackageArrivals* listener = s_arrivals.load())
        listener->ended(s_currentDownload, verified);
}

// The verified package is open in the component's fd while the listener hears
// of it, for it to take; whatever it leaves is closed, so that no package holds
// a descriptor while it waits for its turn to be installed.
static void FinishComponent(Component* component, const char* url, const char* path)
{
    TellArrivalEnded(true);
    CloseVerifiedPackage(component);
    PrintMessage(kFinished, url, path);
    component->downloaded = true;
    ++s_currentDownload;
    // The sizes are the list's: the count stops at the largest, as the total does.
    const guint64 done = SaturatingSum(s_totalProgress.load(std::memory_order_relaxed),
                                       s_currentSize.load(std::memory_order_relaxed));
    s_totalProgress.store(done, std::memory_order_relaxed);
}

// Says what failed and asks what to do; false when the pass stops here.
static bool ReportFailureAndAsk(Component* component, const ComponentFailure& failure)
{
    TellArrivalEnded(false);
    // The installation of the packages before it may have been stopped there.
    if (s_downloadsCancelled)
        return false;
    std::string message = FormattedText(kFailed, component->url ? component->url : "", failure.where.c_str());
    PrintMessage("%s\n", message.c_str());
    if (!failure.cause.empty()) {
        const std::string causeLine = FormattedText(kCauseLine, failure.cause.c_str());
        PrintMessage("%s\n", causeLine.c_str());
        message += "\n" + causeLine;
    }
    component->failureCause = failure.lines + message;
    switch (Output().askAfterFailure(FailureKind::Download, component->DisplayName(), component->failureCause.c_str())) {
    case FailureChoice::Stop:
        s_stoppedAfterFailure = true;
        DownloadManager::CancelAllDownloads();
        Output().downloadsEnded(true);
        return false;
    case FailureChoice::Retry:
        return true;
    case FailureChoice::Skip:
        ++s_currentDownload;
        return true;
    }
    return false;
}

static Component* CurrentComponent()
{
    std::vector<Component*>* components = ComponentManager::GetComponentsForInstall();
    const guint64 index = s_currentDownload;
    return index < components->size() ? (*components)[index] : nullptr;
}

// A loop, not a chain of calls: each component that ends at once (reused,
// failed and skipped) is followed by the next in the same frame.
void ComponentDownloader::BeginNextDownload()
{
    const unsigned pass = s_pass;
    while (!PassEnded(pass)) {
        Component* component = CurrentComponent();
        if (!component) {
            AllDownloadsCompleted();
            return;
        }
        ComponentFailure failure;
        switch (StartComponent(component, pass, failure)) {
        case Step::Waiting:
        case Step::PassEnded:
            return;
        case Step::Done:
            FinishComponent(component, component->url, component->path);
            break;
        case Step::Failed:
            if (!ReportFailureAndAsk(component, failure))
                return;
            break;
        }
    }
}

static gboolean OnCheckEnded(gpointer data)
{
    PackageCheck* check = static_cast<PackageCheck*>(data);
    while (!check->posted.load(std::memory_order_acquire))
        std::this_thread::yield();
    if (check->thread.joinable())
        check->thread.join();
    if (s_check == check)
        s_check = nullptr;
    s_checks.erase(std::remove(s_checks.begin(), s_checks.end(), check), s_checks.end());
    const int fd = check->fd;
    const bool matches = check->matches;
    const unsigned pass = check->pass;
    delete check;

    Component* component = CurrentComponent();
    if (PassEnded(pass) || !component) {
        close(fd);
        return G_SOURCE_REMOVE;
    }
    if (matches) {
        TakeReusedPackage(component, fd);
        FinishComponent(component, component->url, component->path);
        ComponentDownloader::BeginNextDownload();
        return G_SOURCE_REMOVE;
    }
    close(fd);
    ComponentFailure failure;
    if (FetchOrFail(component, pass, failure) == Step::Failed && ReportFailureAndAsk(component, failure))
        ComponentDownloader::BeginNextDownload();
    return G_SOURCE_REMOVE;
}

// The hashing thread stops at its next block and its result is dropped when it
// arrives. With `wait`, every hashing thread has stopped when this returns; the
// checks themselves go with their results.
static void StopChecks(bool wait)
{
    s_check = nullptr;
    for (PackageCheck* check : s_checks) {
        check->cancel.store(true, std::memory_order_relaxed);
        if (wait && check->thread.joinable())
            check->thread.join();
    }
}

void ComponentDownloader::DoDownloadComponents()
{
    s_doneDownloading = false;
    g_idle_add(StartPassWhenIdle, nullptr);
}

gboolean ComponentDownloader::DownloadAllComponents()
{
    if (s_transfer.active) {
        s_passPending = true;
        s_doneDownloading = false;
        Output().downloadsBegan();
        return FALSE;
    }
    StartPass();
    return FALSE;
}

void ComponentDownloader::DownloadCompleted(DownloadResult& result)
{
    // The strings of the transfer that has just ended, released on return.
    g_autofree char* transferUrl = nullptr;
    g_autofree char* transferPath = nullptr;
    g_autofree char* transferMd5 = nullptr;
    if (s_transfer.active) {
        transferUrl = s_transfer.url;
        transferPath = s_transfer.path;
        transferMd5 = s_transfer.md5;
        s_transfer = TransferInFlight();
        if (s_passPending) {
            // The late end of a cancelled transfer: the pass waiting for it starts now.
            s_passPending = false;
            StartPass();
            return;
        }
    }
    Component* component = CurrentComponent();
    if (s_downloadsCancelled || !component)
        return;

    component->bytesDownloaded += result.bytesReceived;
    if (result.success) {
        if (result.alreadyThere) {
            PrintMessage(kUsingExisting, result.destination);
            component->reused = true;
        }
        component->fd = result.fd;
        result.fd = -1;
        FinishComponent(component, result.url, result.destination);
        BeginNextDownload();
        return;
    }
    ComponentFailure failure;
    failure.where = result.destination;
    failure.cause = result.cause;
    if (ReportFailureAndAsk(component, failure))
        BeginNextDownload();
}

static double NowInSeconds()
{
    struct timeval now;
    gettimeofday(&now, nullptr);
    return now.tv_sec + now.tv_usec / 1000000.0;
}

void ComponentDownloader::ProgressUpdated(char*, unsigned long bytes)
{
    if (const PackageArrivals* listener = s_arrivals.load())
        listener->grew();
    if (Output().downloadProgress)
        ShowProgressAt(bytes, NowInSeconds());
}

void ComponentDownloader::ShowProgressAt(unsigned long bytes, double now)
{
    const RateWindow window = NextRateWindow({s_lastUpdate.load(std::memory_order_relaxed),
                                              s_downloadedSinceLastUpdate.load(std::memory_order_relaxed),
                                              s_downloadRate.load(std::memory_order_relaxed)},
                                             now, bytes);
    s_lastUpdate.store(window.start, std::memory_order_relaxed);
    s_downloadedSinceLastUpdate.store(window.bytesAtStart, std::memory_order_relaxed);
    s_downloadRate.store(window.bytesPerSecond, std::memory_order_relaxed);

    std::lock_guard<std::mutex> lock(s_snapshot.mutex);
    if (window.start == now)
        AddRateSample(s_snapshot.history, now, bytes);
    DownloadProgress& latest = s_snapshot.latest;
    latest.totalDone = s_totalProgress.load(std::memory_order_relaxed);
    latest.totalSize = s_totalSize.load(std::memory_order_relaxed);
    latest.currentDone = bytes;
    latest.currentSize = s_currentSize.load(std::memory_order_relaxed);
    latest.bytesPerSecond = window.bytesPerSecond;
    latest.averageBytesPerSecond = AverageRate(s_snapshot.history);
    PostLatestSnapshot();
}

void ComponentDownloader::SetPassSizes(guint64 total, guint64 current)
{
    s_totalSize.store(total, std::memory_order_relaxed);
    s_currentSize.store(current, std::memory_order_relaxed);
}

guint64 ComponentDownloader::CurrentSize()
{
    return s_currentSize.load(std::memory_order_relaxed);
}

bool ComponentDownloader::DoneDownloading()
{
    return s_doneDownloading;
}

bool ComponentDownloader::StoppedAfterFailure()
{
    return s_stoppedAfterFailure;
}

void ComponentDownloader::SetArrivals(const PackageArrivals* listener)
{
    s_arrivals.store(listener);
}

const char* ComponentDownloader::TemporaryFolder()
{
    return s_temporaryFolder;
}

void ComponentDownloader::AdoptTemporaryFolder(char* folder)
{
    g_free(s_temporaryFolder);
    s_temporaryFolder = folder;
}

void ComponentDownloader::AllDownloadsCompleted()
{
    s_doneDownloading = true;
    Output().downloadsEnded(false);
}

// Removes the private temporary folder with the packages in it. Only the queue
// puts files there, so every entry is one of this run's packages. What cannot
// be removed is said, and the run goes on: it harms no one but the disk.
static void RemoveTemporaryFolder()
{
    char* folderPath = s_temporaryFolder;
    if (!folderPath)
        return;
    if (GDir* folder = g_dir_open(folderPath, 0, nullptr)) {
        while (const char* name = g_dir_read_name(folder)) {
            g_autofree char* path = g_build_filename(folderPath, name, nullptr);
            if (g_remove(path) != 0)
                PrintMessage(kRemoveFailed, path, g_strerror(errno));
        }
        g_dir_close(folder);
    }
    if (g_rmdir(folderPath) != 0)
        PrintMessage(kRemoveFailed, folderPath, g_strerror(errno));
    g_free(folderPath);
    s_temporaryFolder = nullptr;
}

void ComponentDownloader::ReleasePackage(Component* component)
{
    if (!s_temporaryFolder || !component->path)
        return;
    g_autofree char* folder = g_path_get_dirname(component->path);
    if (strcmp(folder, s_temporaryFolder) != 0)
        return;
    if (g_remove(component->path) != 0 && errno != ENOENT)
        PrintMessage(kRemoveFailed, component->path, g_strerror(errno));
    CloseVerifiedPackage(component);
}

void ComponentDownloader::Cleanup()
{
    // Nothing of the queue runs after this, not even a late completion.
    s_downloadsCancelled = true;
    s_passPending = false;
    ++s_pass;
    StopChecks(true);
    // Temporary packages all live in the private folder; a chosen download
    // folder keeps its packages for later runs.
    RemoveTemporaryFolder();
}

void ComponentDownloader::Reset()
{
    Cleanup();
    s_downloadsCancelled = false;
    s_stoppedAfterFailure = false;
    s_doneDownloading = false;
    s_currentDownload = 0;
    s_totalProgress.store(0, std::memory_order_relaxed);
    s_totalSize.store(0, std::memory_order_relaxed);
    s_currentSize.store(0, std::memory_order_relaxed);
    s_lastUpdate.store(-1.0, std::memory_order_relaxed);
    s_downloadedSinceLastUpdate.store(0, std::memory_order_relaxed);
    s_downloadRate.store(0, std::memory_order_relaxed);
    std::lock_guard<std::mutex> lock(s_snapshot.mutex);
    s_snapshot.latest = DownloadProgress();
    s_snapshot.title.clear();
    ClearRateHistory(s_snapshot.history);
}

void ShowDownloadStatus(const char* format, ...)
{
    va_list arguments;
    va_start(arguments, format);
    char* text = g_strdup_vprintf(format, arguments);
    va_end(arguments);
    Output().downloadStatus(text);
    g_free(text);
    FlushEvents();
}

void ComponentDownloader::CancelPass()
{
    s_downloadsCancelled = true;
    s_passPending = false;
    ++s_pass;
    StopChecks(false);
    DownloadManager::CancelAllDownloads();
}
