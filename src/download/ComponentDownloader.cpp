#include "download/ComponentDownloader.h"

#include <sys/time.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include <glib/gstdio.h>

#include "app/MainLoop.h"
#include "app/Options.h"
#include "app/RunOutput.h"
#include "catalogue/ComponentManager.h"
#include "download/DownloadManager.h"
#include "download/DownloadProgressText.h"
#include "install/Locations.h"

typedef ComponentManager::Component Component;

std::atomic<guint64> ComponentDownloader::totalProgress{0};
std::atomic<guint64> ComponentDownloader::totalSize{0};
std::atomic<guint64> ComponentDownloader::currentSize{0};
std::atomic<double> ComponentDownloader::lastUpdate{-1.0};
std::atomic<guint64> ComponentDownloader::downloadedSinceLastUpdate{0};
std::atomic<double> ComponentDownloader::downloadRate{0};
guint64 ComponentDownloader::currentDownload = 0;
bool ComponentDownloader::doneDownloading = false;
bool ComponentDownloader::downloadsCancelled = false;
char* ComponentDownloader::temporaryFolder = nullptr;

static const char* const kTemporaryFolderTemplate = "orvex-packages-XXXXXX";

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

// A pass asked for while a cancelled transfer was still ending; it starts when
// that transfer's completion arrives.
static bool s_passPending = false;

// Advanced whenever a pass starts or stops. Handlers run inside FlushEvents, so
// code that pumps events checks it afterwards to learn whether its pass ended.
static unsigned s_pass = 0;

// GLib's idle queue hands each snapshot to the main thread, but its locks are
// invisible to ThreadSanitizer; this release/acquire pair states the hand-over
// where the checker can see it.
static std::atomic<unsigned long> s_snapshotsPosted{0};

static const char* TitleOf(const Component* component)
{
    return component->title ? component->title : component->name;
}

static bool PassEnded(unsigned pass)
{
    return ComponentDownloader::downloadsCancelled || pass != s_pass;
}

static gboolean StartPassWhenIdle(gpointer)
{
    return ComponentDownloader::DownloadAllComponents();
}

static gboolean ShowSnapshot(gpointer data)
{
    s_snapshotsPosted.load(std::memory_order_acquire);
    DownloadProgress* snapshot = static_cast<DownloadProgress*>(data);
    // The mode does not change during a run; a snapshot of a run that a test
    // switched to the console is only dropped.
    if (Output().downloadProgress)
        Output().downloadProgress(*snapshot);
    delete snapshot;
    return G_SOURCE_REMOVE;
}

static void StartPass()
{
    ++s_pass;
    ComponentDownloader::downloadsCancelled = false;
    ComponentDownloader::doneDownloading = false;
    guint64 total = 0;
    for (Component* component : *ComponentManager::GetComponentsForInstall())
        total += component->size;
    ComponentDownloader::currentDownload = 0;
    ComponentDownloader::currentSize.store(0, std::memory_order_relaxed);
    ComponentDownloader::totalProgress.store(0, std::memory_order_relaxed);
    ComponentDownloader::totalSize.store(total, std::memory_order_relaxed);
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
            PrintMessage("No local download folder is chosen\n");
        return folder;
    }
    if (!ComponentDownloader::temporaryFolder) {
        g_autoptr(GError) error = nullptr;
        ComponentDownloader::temporaryFolder = g_dir_make_tmp(kTemporaryFolderTemplate, &error);
        if (!ComponentDownloader::temporaryFolder) {
            PrintMessage("Unable to create a temporary download folder: %s\n", error->message);
            return nullptr;
        }
    }
    return g_strdup(ComponentDownloader::temporaryFolder);
}

// The last element of the URL, or null when it is empty, "." or "..": those
// would name the download folder itself or its parent, not a package file.
static char* PackageFileName(const char* url)
{
    if (!url)
        return nullptr;
    const char* slash = strrchr(url, '/');
    const char* name = slash ? slash + 1 : url;
    if (*name == '\0' || strcmp(name, ".") == 0 || strcmp(name, "..") == 0)
        return nullptr;
    return g_strdup(name);
}

bool ComponentDownloader::PackageIsVerified(const char* path, const char* md5)
{
    if (!g_file_test(path, G_FILE_TEST_EXISTS))
        return false;
    FILE* file = fopen(path, "rb");
    if (!file)
        return false;
    GChecksum* checksum = g_checksum_new(G_CHECKSUM_MD5);
    unsigned char block[8192];
    size_t length;
    while ((length = fread(block, 1, sizeof block, file)) > 0)
        g_checksum_update(checksum, block, length);
    const bool readFailed = ferror(file) != 0;
    fclose(file);
    const bool matches = !readFailed && (!md5 || strcmp(g_checksum_get_string(checksum), md5) == 0);
    g_checksum_free(checksum);
    return matches;
}

static void StartTransfer(Component* component)
{
    s_transfer.url = g_strdup(component->url);
    s_transfer.path = g_strdup(component->path);
    s_transfer.md5 = g_strdup(component->md5);
    s_transfer.active = true;
    DownloadManager::DownloadFile(s_transfer.url, s_transfer.path, s_transfer.md5,
                                  ComponentDownloader::DownloadCompleted, ComponentDownloader::ProgressUpdated);
}

// Reuse, the local-list failure, or a transfer, for a component whose path is set.
static void FetchIntoDownloadFolder(Component* component, unsigned pass)
{
    ShowDownloadStatus("Verifying %s", TitleOf(component));
    if (PassEnded(pass))
        return;
    if (ComponentDownloader::PackageIsVerified(component->path, component->md5)) {
        PrintMessage("Using existing '%s'\n", component->path);
        component->reused = true;
        ComponentDownloader::DownloadCompleted(component->url, component->path, true);
        return;
    }
    if (g_ComponentListLoadLocation) {
        PrintMessage("Checksum failed for '%s', skipping\n", component->path);
        ComponentDownloader::DownloadCompleted(component->url, component->path, false);
        return;
    }
    ShowDownloadStatus("Downloading %s", TitleOf(component));
    if (PassEnded(pass))
        return;
    StartTransfer(component);
}

void ComponentDownloader::DoDownloadComponents()
{
    doneDownloading = false;
    g_idle_add(StartPassWhenIdle, nullptr);
}

gboolean ComponentDownloader::DownloadAllComponents()
{
    if (s_transfer.active) {
        s_passPending = true;
        doneDownloading = false;
        Output().downloadsBegan();
        return FALSE;
    }
    StartPass();
    return FALSE;
}

void ComponentDownloader::BeginNextDownload()
{
    lastUpdate.store(-1.0, std::memory_order_relaxed);
    downloadRate.store(0, std::memory_order_relaxed);
    downloadedSinceLastUpdate.store(0, std::memory_order_relaxed);

    std::vector<Component*>* components = ComponentManager::GetComponentsForInstall();
    if (currentDownload >= components->size()) {
        AllDownloadsCompleted();
        return;
    }
    Component* component = (*components)[currentDownload];
    currentSize.store(component->size, std::memory_order_relaxed);

    const unsigned pass = s_pass;
    ProgressUpdated(nullptr, 0);
    FlushEvents();
    if (PassEnded(pass))
        return;

    char* folder = PackageFolder();
    char* fileName = folder ? PackageFileName(component->url) : nullptr;
    g_free(component->path);
    component->path = fileName ? g_build_filename(folder, fileName, nullptr) : nullptr;
    if (!component->path) {
        if (folder)
            PrintMessage("No package file name in download URL '%s'\n", component->url ? component->url : "");
        DownloadCompleted(component->url, folder ? folder : const_cast<char*>(""), false);
    } else if (GetInstallationSettings()->useTemporaryDownloadLocation) {
        ShowDownloadStatus("Downloading %s", TitleOf(component));
        if (!PassEnded(pass))
            StartTransfer(component);
    } else {
        FetchIntoDownloadFolder(component, pass);
    }
    g_free(fileName);
    g_free(folder);
}

void ComponentDownloader::DownloadCompleted(char* url, char* path, bool success)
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
    if (downloadsCancelled)
        return;

    std::vector<Component*>* components = ComponentManager::GetComponentsForInstall();
    if (success) {
        PrintMessage("Finished downloading '%s' to '%s'\n", url, path);
        if (currentDownload < components->size()) {
            Component* component = (*components)[currentDownload];
            component->downloaded = true;
            GStatBuf info;
            if (!component->reused && g_stat(path, &info) == 0)
                component->bytesDownloaded = static_cast<guint64>(info.st_size);
        }
        ++currentDownload;
        totalProgress.fetch_add(currentSize.load(std::memory_order_relaxed), std::memory_order_relaxed);
        BeginNextDownload();
        return;
    }

    g_autofree char* message = g_strdup_printf("Error downloading '%s' to '%s'", url, path);
    PrintMessage("%s\n", message);
    const char* title = currentDownload < components->size() ? TitleOf((*components)[currentDownload]) : "";
    switch (Output().askAfterFailure(FailureKind::Download, title, message)) {
    case FailureChoice::Stop:
        DownloadManager::CancelAllDownloads();
        Output().downloadsEnded(true);
        break;
    case FailureChoice::Retry:
        BeginNextDownload();
        break;
    case FailureChoice::Skip:
        ++currentDownload;
        BeginNextDownload();
        break;
    }
}

static double NowInSeconds()
{
    struct timeval now;
    gettimeofday(&now, nullptr);
    return now.tv_sec + now.tv_usec / 1000000.0;
}

void ComponentDownloader::ProgressUpdated(char*, unsigned long bytes)
{
    if (!Output().downloadProgress)
        return;
    const RateWindow window = NextRateWindow({lastUpdate.load(std::memory_order_relaxed),
                                              downloadedSinceLastUpdate.load(std::memory_order_relaxed),
                                              downloadRate.load(std::memory_order_relaxed)},
                                             NowInSeconds(), bytes);
    lastUpdate.store(window.start, std::memory_order_relaxed);
    downloadedSinceLastUpdate.store(window.bytesAtStart, std::memory_order_relaxed);
    downloadRate.store(window.bytesPerSecond, std::memory_order_relaxed);
    DownloadProgress* snapshot = new DownloadProgress{
        totalProgress.load(std::memory_order_relaxed), totalSize.load(std::memory_order_relaxed), bytes,
        currentSize.load(std::memory_order_relaxed), downloadRate.load(std::memory_order_relaxed)};
    s_snapshotsPosted.fetch_add(1, std::memory_order_release);
    g_idle_add(ShowSnapshot, snapshot);
}

void ComponentDownloader::AllDownloadsCompleted()
{
    doneDownloading = true;
    Output().downloadsEnded(false);
}

// Removes the private temporary folder with the packages in it. Only the queue
// puts files there, so every entry is one of this run's packages. What cannot
// be removed is said, and the run goes on: it harms no one but the disk.
static void RemoveTemporaryFolder()
{
    char* folderPath = ComponentDownloader::temporaryFolder;
    if (!folderPath)
        return;
    if (GDir* folder = g_dir_open(folderPath, 0, nullptr)) {
        while (const char* name = g_dir_read_name(folder)) {
            g_autofree char* path = g_build_filename(folderPath, name, nullptr);
            if (g_remove(path) != 0)
                PrintMessage("Could not remove '%s': %s\n", path, g_strerror(errno));
        }
        g_dir_close(folder);
    }
    if (g_rmdir(folderPath) != 0)
        PrintMessage("Could not remove '%s': %s\n", folderPath, g_strerror(errno));
    g_free(folderPath);
    ComponentDownloader::temporaryFolder = nullptr;
}

void ComponentDownloader::Cleanup()
{
    // Nothing of the queue runs after this, not even a late completion.
    downloadsCancelled = true;
    s_passPending = false;
    ++s_pass;
    // Temporary packages all live in the private folder; a chosen download
    // folder keeps its packages for later runs.
    RemoveTemporaryFolder();
}

void ComponentDownloader::Reset()
{
    Cleanup();
    downloadsCancelled = false;
    doneDownloading = false;
    currentDownload = 0;
    totalProgress.store(0, std::memory_order_relaxed);
    totalSize.store(0, std::memory_order_relaxed);
    currentSize.store(0, std::memory_order_relaxed);
    lastUpdate.store(-1.0, std::memory_order_relaxed);
    downloadedSinceLastUpdate.store(0, std::memory_order_relaxed);
    downloadRate.store(0, std::memory_order_relaxed);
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
    downloadsCancelled = true;
    s_passPending = false;
    ++s_pass;
    DownloadManager::CancelAllDownloads();
}
