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
#include <system_error>
#include <thread>
#include <utility>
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

// Packages fetched at once: enough to fill a fast link and keep every core
// decoding while the largest arrive, few enough that each still gets a fair
// share of a slow link.
static const size_t kMostInHandAtOnce = 4;

// Null: nobody listens. Set between passes; read by the transfers' workers too.
static std::atomic<const PackageArrivals*> s_arrivals{nullptr};
// The list's size of the component last taken in hand; any thread reads it.
static std::atomic<guint64> s_currentSize{0};

// Main thread only.
static bool s_doneDownloading = false;
static bool s_downloadsCancelled = false;
// A failure's question was answered Stop: the pass ended there.
static bool s_stoppedAfterFailure = false;
// The run's private package folder, made when the first package of the
// temporary choice needs it; else null.
static char* s_temporaryFolder = nullptr;
// Later passes of the run may need the packages again (the wizard goes back and
// forth): the private folder keeps them until Cleanup.
static bool s_keepPackagesForLaterPasses = false;

static const char* const kTemporaryFolderTemplate = "orvex-packages-XXXXXX";
static const char kVerifying[] = "Verifying %s";
static const char kDownloading[] = "Downloading %s";
static const char kUsingExisting[] = "Using existing '%s'\n";
static const char kNotUsing[] = "Not using '%s': %s\n";
static const char kChecksumFailed[] = "Checksum failed for '%s', skipping\n";
static const char kNoChecksumInSignedList[] = "No checksum for '%s' in a signed list\n";
static const char kNoFileName[] = "No package file name in download URL '%s'\n";
static const char kFinished[] = "Finished downloading '%s' to '%s'\n";
static const char kFailed[] = "Error downloading '%s' to '%s'";
static const char kCauseLine[] = "Cause: %s";
static const char kNoDownloadFolder[] = "No local download folder is chosen\n";
static const char kNoTemporaryFolder[] = "Unable to create a temporary download folder: %s\n";
static const char kRemoveFailed[] = "Could not remove '%s': %s\n";

// A component that failed, as the user is told.
struct ComponentFailure {
    std::string where;  // the path in the failure line
    std::string lines;  // the queue's own lines that said why, printed already
    std::string cause;  // the engine's cause, for the cause line
    bool mayPass = false; // the engine's cause is of a kind that may pass
};

// Where a component of the pass stands. Busy: its package is being checked or
// fetched. Arrived: verified, and said so. Failed: kept until its turn, when
// the user hears of it.
enum class Turn { Waiting, Busy, Arrived, Failed };

struct QueueEntry {
    Turn turn = Turn::Waiting;
    bool retried = false; // the user asked for it again: the installation waits for it
    ComponentFailure failure;
};

// One per component of the install list, for the pass in hand.
static std::vector<QueueEntry> s_entries;
// The first component whose end the queue has yet to say: those before it have
// arrived, or their failure was answered. Failures are said in the list's
// order, once the packages before them are in place.
static size_t s_turn = 0;
// Advance runs further up the stack (inside a question or FlushEvents): what
// ends meanwhile is recorded, and that Advance goes round once more.
static bool s_advancing = false;
static bool s_advanceAgain = false;

// A package transfer the engine runs for the queue. The engine borrows these
// strings until the completion, so they are the queue's own copies: the
// install list (and its records) may be rebuilt while a cancelled transfer is
// still ending. The completion is known by its url, this very string.
struct TransferInFlight {
    char* url = nullptr;
    char* path = nullptr;
    char* md5 = nullptr;
    size_t index = 0;
    unsigned pass = 0;
};
static std::vector<TransferInFlight*> s_transfers;

// A package found in the download folder, hashed on a thread of its own through
// the descriptor that the installation will read.
struct PackageCheck {
    int fd;
    std::string md5;
    std::string sha256; // empty: none given
    unsigned pass;
    size_t index;
    bool matches = false;
    std::atomic<bool> cancel{false};
    std::atomic<bool> posted{false}; // the hashing thread's last touch
    std::thread thread;
};
// Every check whose thread may still run.
static std::vector<PackageCheck*> s_checks;

// A pass asked for while cancelled transfers were still ending; it starts when
// the last of their completions arrives.
static bool s_passPending = false;

// Advanced whenever a pass starts or stops. Handlers run inside FlushEvents, so
// code that pumps events checks it afterwards to learn whether its pass ended.
static unsigned s_pass = 0;

// What the progress shows of one component in hand; key is its transfer's url
// (the engine's progress names it) or its check.
struct InHand {
    const void* key = nullptr; // null: a free place
    size_t index = 0;
    guint64 size = 0;
    guint64 bytes = 0;  // in its file
    bool seen = false;  // bytes has been reported once: a resumed file's earlier bytes were not fetched now
    std::string title;
};

// The pass's progress, which the transfers' workers update and one idle
// callback at a time shows: a fast transfer updates it many times between two
// frames, and only the latest is worth drawing. The mutex guards every field.
struct SnapshotSlot {
    std::mutex mutex;
    InHand inHand[kMostInHandAtOnce];
    guint64 finished = 0; // list sizes of the packages that arrived in this pass
    guint64 total = 0;    // of the whole install list
    guint64 count = 0;    // components of the install list
    guint64 received = 0; // body bytes fetched in this pass, over every transfer
    RateWindow window = {-1.0, 0, 0};
    RateHistory history = {};
    DownloadProgress latest = {};
    std::string title;
    bool waitingToRetry = false;
    bool posted = false;
};
static SnapshotSlot s_snapshot;

enum class Step { Waiting, Done, Failed, PassEnded };

static bool PassEnded(unsigned pass)
{
    return s_downloadsCancelled || pass != s_pass;
}

static Component* ComponentAt(size_t index)
{
    std::vector<Component*>* components = ComponentManager::GetComponentsForInstall();
    return index < components->size() ? (*components)[index] : nullptr;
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

// The first component in hand in the list's order is the one shown on its
// own; the others count in the overall figure. Caller holds the mutex.
static void UpdateLatestSnapshot()
{
    const InHand* first = nullptr;
    for (const InHand& hand : s_snapshot.inHand) {
        if (hand.key && (!first || hand.index < first->index))
            first = &hand;
    }
    guint64 others = s_snapshot.finished;
    for (const InHand& hand : s_snapshot.inHand) {
        if (hand.key && &hand != first)
            others = SaturatingSum(others, hand.size ? std::min(hand.bytes, hand.size) : hand.bytes);
    }
    DownloadProgress& latest = s_snapshot.latest;
    latest.totalDone = others;
    latest.totalSize = s_snapshot.total;
    latest.currentDone = first ? first->bytes : 0;
    latest.currentSize = first ? first->size : 0;
    latest.bytesPerSecond = s_snapshot.window.bytesPerSecond;
    latest.averageBytesPerSecond = AverageRate(s_snapshot.history);
    latest.fileNumber = first ? first->index + 1 : latest.fileNumber;
    latest.fileCount = s_snapshot.count;
    latest.waitingToRetry = s_snapshot.waitingToRetry;
    if (first)
        s_snapshot.title = first->title;
}

// Caller holds the mutex.
static void PostLatestSnapshot()
{
    UpdateLatestSnapshot();
    if (s_snapshot.posted)
        return;
    s_snapshot.posted = true;
    g_idle_add(ShowLatestSnapshot, nullptr);
}

// The rate is the pass's: bytes fetched over every transfer. Caller holds the mutex.
static void TakeRateSample(double now)
{
    const RateWindow window = NextRateWindow(s_snapshot.window, now, s_snapshot.received);
    if (window.start == now)
        AddRateSample(s_snapshot.history, now, s_snapshot.received);
    s_snapshot.window = window;
}

static void ShowNow()
{
    if (!Output().downloadProgress)
        return;
    ShowLatestSnapshot(nullptr);
}

// A component taken in hand shows at zero at once.
static void ShowTakenInHand(const void* key, size_t index, const Component* component)
{
    {
        std::lock_guard<std::mutex> lock(s_snapshot.mutex);
        for (InHand& hand : s_snapshot.inHand) {
            if (!hand.key) {
                hand = InHand();
                hand.key = key;
                hand.index = index;
                hand.size = component->size;
                hand.title = component->DisplayName();
                break;
            }
        }
        UpdateLatestSnapshot();
    }
    ShowNow();
}

static void ShowOutOfHand(const void* key)
{
    std::lock_guard<std::mutex> lock(s_snapshot.mutex);
    for (InHand& hand : s_snapshot.inHand) {
        if (hand.key == key)
            hand = InHand();
    }
    UpdateLatestSnapshot();
}

// The sizes are the list's: the count stops at the largest, as the total does.
static void CountFinished(guint64 size)
{
    std::lock_guard<std::mutex> lock(s_snapshot.mutex);
    s_snapshot.finished = SaturatingSum(s_snapshot.finished, size);
    UpdateLatestSnapshot();
}

// What the next pass shows against, from nothing.
static void ResetSnapshot(guint64 total, guint64 count)
{
    std::lock_guard<std::mutex> lock(s_snapshot.mutex);
    for (InHand& hand : s_snapshot.inHand)
        hand = InHand();
    s_snapshot.finished = 0;
    s_snapshot.total = total;
    s_snapshot.count = count;
    s_snapshot.received = 0;
    s_snapshot.waitingToRetry = false;
    s_snapshot.window = {-1.0, 0, 0};
    ClearRateHistory(s_snapshot.history);
    s_snapshot.latest = DownloadProgress();
    s_snapshot.title.clear();
}

static void StartPass()
{
    ++s_pass;
    s_downloadsCancelled = false;
    s_stoppedAfterFailure = false;
    s_doneDownloading = false;
    std::vector<Component*>* components = ComponentManager::GetComponentsForInstall();
    guint64 total = 0;
    for (Component* component : *components)
        total = SaturatingSum(total, component->size);
    s_entries.assign(components->size(), QueueEntry());
    s_turn = 0;
    s_currentSize.store(0, std::memory_order_relaxed);
    ResetSnapshot(total, components->size());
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

static void DownloadCompleted(DownloadResult& result);
static void ProgressUpdated(char* url, unsigned long bytes);

static void StartProgressTicks();

static void StartTransfer(size_t index, Component* component, unsigned pass)
{
    if (const PackageArrivals* arrivals = s_arrivals.load()) {
        g_autofree char* partialPath = PartialFilePath(component->path);
        arrivals->began(index, partialPath);
    }
    TransferInFlight* transfer = new TransferInFlight;
    transfer->url = g_strdup(component->url);
    transfer->path = g_strdup(component->path);
    transfer->md5 = g_strdup(component->md5);
    transfer->index = index;
    transfer->pass = pass;
    s_transfers.push_back(transfer);
    ShowTakenInHand(transfer->url, index, component);
    StartProgressTicks();
    RequestBounds bounds;
    bounds.maxBytes = component->size;
    // Also in the private folder: a Retry or a later pass resumes the part.
    bounds.keepPartial = true;
    if (component->sha256)
        bounds.sha256 = component->sha256;
    DownloadManager::DownloadFile(transfer->url, transfer->path, transfer->md5, DownloadCompleted, ProgressUpdated,
                                  bounds);
}

static Step StartDownload(size_t index, Component* component, unsigned pass)
{
    ShowDownloadStatus(kDownloading, component->DisplayName());
    if (PassEnded(pass))
        return Step::PassEnded;
    StartTransfer(index, component, pass);
    return Step::Waiting;
}

// With a local component list nothing is fetched: the folder must hold the package.
static Step FetchOrFail(size_t index, Component* component, unsigned pass, ComponentFailure& failure)
{
    if (Options::Current().componentListLoadLocation) {
        failure.where = component->path;
        failure.lines = FormattedText(kChecksumFailed, component->path);
        PrintMessage("%s", failure.lines.c_str());
        return Step::Failed;
    }
    return StartDownload(index, component, pass);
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
    const char* sha256 = check->sha256.empty() ? nullptr : check->sha256.c_str();
    check->matches = PackageFile::Matches(check->fd, check->md5.empty() ? nullptr : check->md5.c_str(),
                                          &check->cancel, sha256);
    g_idle_add(OnCheckEnded, check);
    check->posted.store(true, std::memory_order_release);
}

static void StartCheck(size_t index, Component* component, int fd, unsigned pass)
{
    PackageCheck* check = new PackageCheck;
    check->fd = fd;
    check->md5 = component->md5 ? component->md5 : "";
    check->sha256 = component->sha256 ? component->sha256 : "";
    check->pass = pass;
    check->index = index;
    s_checks.push_back(check);
    ShowTakenInHand(check, index, component);
    try {
        check->thread = std::thread(HashPackage, check);
    } catch (const std::exception&) {
        // No thread to be had: the check runs here, holding the loop, but it runs.
        HashPackage(check);
    }
}

// Finds what the download folder holds for the component, or fetches it.
static Step FetchIntoDownloadFolder(size_t index, Component* component, unsigned pass, ComponentFailure& failure)
{
    ShowDownloadStatus(kVerifying, component->DisplayName());
    if (PassEnded(pass))
        return Step::PassEnded;
    std::string refusal;
    const int fd = PackageFile::OpenTrusted(component->path, refusal);
    if (fd != -1 && !component->md5 && !component->sha256) {
        TakeReusedPackage(component, fd);
        return Step::Done;
    }
    if (fd != -1) {
        StartCheck(index, component, fd, pass);
        return Step::Waiting;
    }
    if (!refusal.empty())
        PrintMessage(kNotUsing, component->path, refusal.c_str());
    return FetchOrFail(index, component, pass, failure);
}

// Takes one component in hand as far as it can without waiting.
static Step StartComponent(size_t index, Component* component, unsigned pass, ComponentFailure& failure)
{
    s_currentSize.store(component->size, std::memory_order_relaxed);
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
    // A signed list vouches for a package only through a digest of it.
    if (ComponentManager::ListIsSigned() && !component->md5 && !component->sha256) {
        failure.where = component->path;
        failure.lines = FormattedText(kNoChecksumInSignedList, component->url ? component->url : "");
        PrintMessage("%s", failure.lines.c_str());
        return Step::Failed;
    }
    // The private folder holds only what this run fetched: a package is looked
    // at only when an earlier pass left one there.
    if (GetInstallationSettings()->useTemporaryDownloadLocation && !g_file_test(component->path, G_FILE_TEST_EXISTS))
        return StartDownload(index, component, pass);
    return FetchIntoDownloadFolder(index, component, pass, failure);
}

// Whoever unpacks packages as they arrive hears of the end before the queue
// says it, so a failure's message comes after the packages before it are in place.
static void TellArrivalEnded(size_t index, bool verified)
{
    if (const PackageArrivals* listener = s_arrivals.load())
        listener->ended(index, verified);
}

// The verified package is open in the component's fd while the listener hears
// of it, for it to take; whatever it leaves is closed, so that no package holds
// a descriptor while it waits for its turn to be installed.
static void FinishComponent(size_t index, Component* component, const char* url, const char* path)
{
    s_entries[index].turn = Turn::Arrived;
    CountFinished(component->size);
    TellArrivalEnded(index, true);
    CloseVerifiedPackage(component);
    PrintMessage(kFinished, url, path);
    component->downloaded = true;
}

static void RecordFailure(size_t index, ComponentFailure failure)
{
    s_entries[index].turn = Turn::Failed;
    s_entries[index].failure = std::move(failure);
}

// Stops every transfer and check of the pass, which ends here.
static void EndPass(DownloadManager::CancelReason reason)
{
    s_downloadsCancelled = true;
    s_passPending = false;
    ++s_pass;
    for (PackageCheck* check : s_checks)
        check->cancel.store(true, std::memory_order_relaxed);
    DownloadManager::CancelAllDownloads(reason);
}

// Says what failed and asks what to do; false when the pass stops here.
static bool ReportFailureAndAsk(size_t index, Component* component, const ComponentFailure& failure)
{
    TellArrivalEnded(index, false);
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
    switch (Output().askAfterFailure(FailureKind::Download, component->DisplayName(), component->failureCause.c_str(),
                                     failure.mayPass)) {
    case FailureChoice::Stop:
        s_stoppedAfterFailure = true;
        EndPass(DownloadManager::CancelReason::Run);
        Output().downloadsEnded(true);
        return false;
    case FailureChoice::Retry:
        s_entries[index].turn = Turn::Waiting;
        s_entries[index].retried = true;
        return true;
    case FailureChoice::Skip:
        ++s_turn;
        return true;
    }
    return false;
}

// Says, in the list's order, what became of the components that ended; false
// when the pass stopped meanwhile.
static bool SayEndsInOrder(unsigned pass)
{
    while (!PassEnded(pass) && s_turn < s_entries.size()) {
        QueueEntry& entry = s_entries[s_turn];
        if (entry.turn == Turn::Arrived) {
            ++s_turn;
            continue;
        }
        if (entry.turn != Turn::Failed)
            return true;
        const ComponentFailure failure = entry.failure;
        if (!ReportFailureAndAsk(s_turn, ComponentAt(s_turn), failure))
            return false;
    }
    return !PassEnded(pass);
}

static size_t InHandCount()
{
    return std::count_if(s_entries.begin(), s_entries.end(), [](const QueueEntry& e) { return e.turn == Turn::Busy; });
}

// As many as the listener can take while they arrive (each wants a decoder).
static size_t MostInHand()
{
    const PackageArrivals* listener = s_arrivals.load();
    const size_t room = listener && listener->room ? listener->room() : kMostInHandAtOnce;
    return std::max<size_t>(1, std::min(room, kMostInHandAtOnce));
}

// The component to take in hand next: one tried again, which the installation
// waits for, else the largest that waits, the list's order among equals, so
// that the longest transfers start first.
static size_t NextToTake()
{
    if (s_turn < s_entries.size() && s_entries[s_turn].turn == Turn::Waiting && s_entries[s_turn].retried)
        return s_turn;
    size_t best = s_entries.size();
    for (size_t index = s_turn; index < s_entries.size(); ++index) {
        if (s_entries[index].turn != Turn::Waiting)
            continue;
        if (best == s_entries.size() || ComponentAt(index)->size > ComponentAt(best)->size)
            best = index;
    }
    return best;
}

static bool EndToSay();

// Takes components in hand while there is room, until the one whose turn it
// is has ended (a failure found at once is said before more start); false when
// the pass ended meanwhile.
static bool TakeMoreInHand(unsigned pass)
{
    while (!PassEnded(pass) && InHandCount() < MostInHand() && !EndToSay()) {
        const size_t index = NextToTake();
        if (index == s_entries.size())
            return true;
        Component* component = ComponentAt(index);
        s_entries[index].turn = Turn::Busy;
        ComponentFailure failure;
        switch (StartComponent(index, component, pass, failure)) {
        case Step::Waiting:
            break;
        case Step::PassEnded:
            return false;
        case Step::Done:
            FinishComponent(index, component, component->url, component->path);
            break;
        case Step::Failed:
            RecordFailure(index, std::move(failure));
            break;
        }
    }
    return !PassEnded(pass);
}

static void AllDownloadsCompleted()
{
    s_doneDownloading = true;
    Output().downloadsEnded(false);
}

static bool PassIsOver()
{
    return s_turn == s_entries.size();
}

// Whether the component whose turn it is has ended, to be said.
static bool EndToSay()
{
    return !PassIsOver() && (s_entries[s_turn].turn == Turn::Arrived || s_entries[s_turn].turn == Turn::Failed);
}

// A loop, not a chain of calls: what ends at once (reused, failed and skipped)
// is followed by the next in the same frame. What ends while a question or an
// event pump runs further down is taken up by the loop already running; a pass
// that started meanwhile goes on once that loop is left.
void ComponentDownloader::BeginNextDownload()
{
    if (s_advancing) {
        s_advanceAgain = true;
        return;
    }
    s_advancing = true;
    const unsigned pass = s_pass;
    do {
        s_advanceAgain = false;
        if (!SayEndsInOrder(pass) || !TakeMoreInHand(pass))
            break;
    } while (s_advanceAgain || EndToSay());
    const bool newPassWaits = s_advanceAgain && pass != s_pass;
    s_advancing = false;
    if (newPassWaits) {
        BeginNextDownload();
        return;
    }
    if (!PassEnded(pass) && PassIsOver() && !s_doneDownloading)
        AllDownloadsCompleted();
}

static PackageCheck* TakeCheck(PackageCheck* check)
{
    while (!check->posted.load(std::memory_order_acquire))
        std::this_thread::yield();
    if (check->thread.joinable())
        check->thread.join();
    s_checks.erase(std::remove(s_checks.begin(), s_checks.end(), check), s_checks.end());
    return check;
}

static gboolean OnCheckEnded(gpointer data)
{
    PackageCheck* check = TakeCheck(static_cast<PackageCheck*>(data));
    const int fd = check->fd;
    const bool matches = check->matches;
    const unsigned pass = check->pass;
    const size_t index = check->index;
    ShowOutOfHand(check);
    delete check;

    Component* component = ComponentAt(index);
    if (PassEnded(pass) || !component) {
        close(fd);
        return G_SOURCE_REMOVE;
    }
    if (matches) {
        TakeReusedPackage(component, fd);
        FinishComponent(index, component, component->url, component->path);
    } else {
        close(fd);
        ComponentFailure failure;
        if (FetchOrFail(index, component, pass, failure) == Step::Failed)
            RecordFailure(index, std::move(failure));
    }
    ComponentDownloader::BeginNextDownload();
    return G_SOURCE_REMOVE;
}

// The hashing thread stops at its next block and its result is dropped when it
// arrives. With `wait`, every hashing thread has stopped when this returns; the
// checks themselves go with their results.
static void StopChecks(bool wait)
{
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
    if (!s_transfers.empty()) {
        s_passPending = true;
        s_doneDownloading = false;
        Output().downloadsBegan();
        return FALSE;
    }
    StartPass();
    return FALSE;
}

static TransferInFlight* TakeTransfer(const char* url)
{
    auto found = std::find_if(s_transfers.begin(), s_transfers.end(),
                              [url](const TransferInFlight* transfer) { return transfer->url == url; });
    if (found == s_transfers.end())
        return nullptr;
    TransferInFlight* transfer = *found;
    s_transfers.erase(found);
    return transfer;
}

static void ReleaseTransfer(TransferInFlight* transfer)
{
    g_free(transfer->url);
    g_free(transfer->path);
    g_free(transfer->md5);
    delete transfer;
}

static void DownloadCompleted(DownloadResult& result)
{
    TransferInFlight* transfer = TakeTransfer(result.url);
    if (!transfer)
        return;
    // The strings of the transfer, released on return.
    std::unique_ptr<TransferInFlight, void (*)(TransferInFlight*)> held(transfer, ReleaseTransfer);
    if (s_passPending) {
        // The late end of a cancelled transfer: the pass waiting for them starts after the last.
        if (s_transfers.empty()) {
            s_passPending = false;
            StartPass();
        }
        return;
    }
    Component* component = ComponentAt(transfer->index);
    if (PassEnded(transfer->pass) || !component)
        return;

    component->bytesDownloaded += result.bytesReceived;
    ShowOutOfHand(transfer->url);
    if (result.success) {
        if (result.alreadyThere) {
            PrintMessage(kUsingExisting, result.destination);
            component->reused = true;
        }
        component->fd = result.fd;
        result.fd = -1;
        FinishComponent(transfer->index, component, result.url, result.destination);
    } else {
        ComponentFailure failure;
        failure.where = result.destination;
        failure.cause = result.cause;
        failure.mayPass = result.transient;
        RecordFailure(transfer->index, std::move(failure));
    }
    ComponentDownloader::BeginNextDownload();
}

static double NowInSeconds()
{
    struct timeval now;
    gettimeofday(&now, nullptr);
    return now.tv_sec + now.tv_usec / 1000000.0;
}

// The bytes a transfer fetched since its last report; the first report of a
// transfer opens it (a resumed file's earlier bytes were fetched before), and
// a file that started over counts from nothing. Caller holds the mutex.
static guint64 FetchedSinceLastReport(InHand& hand, guint64 bytes)
{
    const guint64 fetched = hand.seen && bytes >= hand.bytes ? bytes - hand.bytes : 0;
    hand.seen = true;
    hand.bytes = bytes;
    return fetched;
}

static void ProgressUpdated(char* url, unsigned long bytes)
{
    size_t index = 0;
    bool found = false;
    const double now = NowInSeconds();
    {
        std::lock_guard<std::mutex> lock(s_snapshot.mutex);
        for (InHand& hand : s_snapshot.inHand) {
            if (hand.key == url) {
                s_snapshot.received = SaturatingSum(s_snapshot.received, FetchedSinceLastReport(hand, bytes));
                index = hand.index;
                found = true;
            }
        }
        if (found && Output().downloadProgress) {
            TakeRateSample(now);
            PostLatestSnapshot();
        }
    }
    const PackageArrivals* listener = s_arrivals.load();
    if (found && listener)
        listener->grew(index);
}

// A transfer that stalls, or waits to be tried again, reports nothing: while
// transfers are in flight the main thread closes the rate windows itself, so
// the rate falls as bytes stop arriving.
static const guint kProgressTickMilliseconds = 500;
static guint s_progressTicks = 0;

static gboolean TickProgress(gpointer)
{
    if (s_transfers.empty() || !Output().downloadProgress) {
        s_progressTicks = 0;
        return G_SOURCE_REMOVE;
    }
    std::lock_guard<std::mutex> lock(s_snapshot.mutex);
    s_snapshot.waitingToRetry = DownloadManager::RetryWaits() > 0;
    TakeRateSample(NowInSeconds());
    PostLatestSnapshot();
    return G_SOURCE_CONTINUE;
}

static void StartProgressTicks()
{
    if (!s_progressTicks && Output().downloadProgress)
        s_progressTicks = g_timeout_add(kProgressTickMilliseconds, TickProgress, nullptr);
}

void ComponentDownloader::ShowProgressAt(guint64 received, double now)
{
    std::lock_guard<std::mutex> lock(s_snapshot.mutex);
    s_snapshot.received = received;
    TakeRateSample(now);
    PostLatestSnapshot();
}

void ComponentDownloader::SetPassSize(guint64 total)
{
    std::lock_guard<std::mutex> lock(s_snapshot.mutex);
    s_snapshot.total = total;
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

void ComponentDownloader::KeepPackagesForLaterPasses()
{
    s_keepPackagesForLaterPasses = true;
}

// Removing a package of a few hundred MB frees its pages, which holds the
// thread that does it for milliseconds a package: the packages go on threads
// of their own, which Cleanup waits for before the folder goes.
// Joined at the latest as the process ends, whichever way it ends.
struct Removals {
    std::vector<std::thread> threads;
    ~Removals()
    {
        for (std::thread& thread : threads)
            thread.join();
    }
};
static Removals s_removals;
static std::mutex s_removalMutex; // guards the failures
static std::vector<std::pair<std::string, int>> s_removalFailures; // path, errno

static void RemovePackage(const std::string& path, int fd)
{
    if (g_remove(path.c_str()) != 0 && errno != ENOENT) {
        const int error = errno;
        std::lock_guard<std::mutex> lock(s_removalMutex);
        s_removalFailures.emplace_back(path, error);
    }
    if (fd != -1)
        close(fd);
}

static void AwaitRemovals()
{
    for (std::thread& removal : s_removals.threads)
        removal.join();
    s_removals.threads.clear();
    for (const auto& failure : s_removalFailures)
        PrintMessage(kRemoveFailed, failure.first.c_str(), g_strerror(failure.second));
    s_removalFailures.clear();
}

void ComponentDownloader::ReleasePackage(Component* component)
{
    if (!s_temporaryFolder || !component->path)
        return;
    g_autofree char* folder = g_path_get_dirname(component->path);
    if (strcmp(folder, s_temporaryFolder) != 0)
        return;
    if (s_keepPackagesForLaterPasses) {
        CloseVerifiedPackage(component);
        return;
    }
    const std::string path = component->path;
    const int fd = component->fd;
    component->fd = -1;
    try {
        s_removals.threads.emplace_back(RemovePackage, path, fd);
    } catch (const std::system_error&) {
        RemovePackage(path, fd);
    }
}

void ComponentDownloader::Cleanup()
{
    // Nothing of the queue runs after this, not even a late completion.
    s_downloadsCancelled = true;
    s_passPending = false;
    ++s_pass;
    StopChecks(true);
    AwaitRemovals();
    // Temporary packages all live in the private folder; a chosen download
    // folder keeps its packages for later runs.
    RemoveTemporaryFolder();
}

void ComponentDownloader::Reset()
{
    Cleanup();
    s_keepPackagesForLaterPasses = false;
    s_downloadsCancelled = false;
    s_stoppedAfterFailure = false;
    s_doneDownloading = false;
    s_entries.clear();
    s_turn = 0;
    s_currentSize.store(0, std::memory_order_relaxed);
    ResetSnapshot(0, 0);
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

void ComponentDownloader::CancelPass(DownloadManager::CancelReason reason)
{
    EndPass(reason);
}
