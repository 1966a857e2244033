#include "download/ComponentDownloader.h"

#include <sys/time.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include <glib/gstdio.h>

#include "app/Options.h"
#include "app/Shell.h"
#include "catalogue/ComponentManager.h"
#include "download/DownloadManager.h"
#include "install/Locations.h"
#include "wizard/StateManager.h"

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

// A rate window closes once it is longer than this, in seconds.
static const double kRateWindow = 0.25;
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

static void SetNavigationSensitive(bool sensitive)
{
    gtk_widget_set_sensitive(GTK_WIDGET(GetObject("forwardButton")), sensitive);
    gtk_widget_set_sensitive(GTK_WIDGET(GetObject("backButton")), sensitive);
}

static gboolean StartPassWhenIdle(gpointer)
{
    return ComponentDownloader::DownloadAllComponents();
}

static gboolean MoveToInstallingPage(gpointer)
{
    return StateManager::NextState();
}

static gboolean ShowSnapshot(gpointer snapshot)
{
    return UpdateDownloadProgressUI(static_cast<DownloadProgressSnapshot*>(snapshot));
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
    if (!g_Unattended)
        SetNavigationSensitive(false);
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
            puts("No local download folder is chosen");
        return folder;
    }
    if (!settings->temporaryDownloadFolder) {
        GError* error = nullptr;
        settings->temporaryDownloadFolder = g_dir_make_tmp(kTemporaryFolderTemplate, &error);
        if (!settings->temporaryDownloadFolder) {
            printf("Unable to create a temporary download folder: %s\n", error->message);
            g_error_free(error);
            return nullptr;
        }
    }
    return g_strdup(settings->temporaryDownloadFolder);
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

// A regular read of the whole file whose MD5 matches; without an expected
// digest any readable file passes.
static bool PackageIsVerified(const char* path, const char* md5)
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
    if (PackageIsVerified(component->path, component->md5)) {
        printf("Using existing '%s'\n", component->path);
        ComponentDownloader::DownloadCompleted(component->url, component->path, true);
        return;
    }
    if (g_ComponentListLoadLocation) {
        printf("Checksum failed for '%s', skipping\n", component->path);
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
        if (!g_Unattended)
            SetNavigationSensitive(false);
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
            printf("No package file name in download URL '%s'\n", component->url ? component->url : "");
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

// 0 quits the pass, 1 retries the component, anything else skips it.
static int AskAboutFailedDownload()
{
    GtkWidget* dialog = gtk_dialog_new_with_buttons(
        "Download failed", GTK_WINDOW(GetObject("mainWindow")),
        static_cast<GtkDialogFlags>(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT), "gtk-quit", 0, "Retry", 1,
        "Continue", 2, nullptr);
    const int response = gtk_dialog_run(GTK_DIALOG(dialog));
    gtk_widget_destroy(dialog);
    return response;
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
        printf("Finished downloading '%s' to '%s'\n", url, path);
        if (currentDownload < components->size())
            (*components)[currentDownload]->downloaded = true;
        ++currentDownload;
        totalProgress.fetch_add(currentSize.load(std::memory_order_relaxed), std::memory_order_relaxed);
        BeginNextDownload();
        return;
    }

    char* message = g_strdup_printf("Error downloading '%s' to '%s'", url, path);
    puts(message);
    g_free(message);
    if (g_Unattended) {
        // The run ends here without its shutdown sequence. Each run makes a
        // private package folder of its own, so one left behind would never be
        // reused: every failed run would leave its packages in the temporary
        // directory.
        Cleanup();
        exit(1);
    }

    switch (AskAboutFailedDownload()) {
    case 0:
        DownloadManager::CancelAllDownloads();
        StateManager::PreviousState();
        break;
    case 1:
        BeginNextDownload();
        break;
    default:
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
    if (g_Unattended)
        return;
    const double now = NowInSeconds();
    double windowStart = lastUpdate.load(std::memory_order_relaxed);
    if (windowStart == -1.0) {
        windowStart = now;
        lastUpdate.store(now, std::memory_order_relaxed);
    }
    const double elapsed = now - windowStart;
    if (elapsed > kRateWindow) {
        const guint64 received = bytes - downloadedSinceLastUpdate.load(std::memory_order_relaxed);
        downloadRate.store(static_cast<double>(received) / elapsed, std::memory_order_relaxed);
        lastUpdate.store(now, std::memory_order_relaxed);
        downloadedSinceLastUpdate.store(bytes, std::memory_order_relaxed);
    }
    DownloadProgressSnapshot* snapshot = new DownloadProgressSnapshot{
        totalProgress.load(std::memory_order_relaxed), totalSize.load(std::memory_order_relaxed),
        currentSize.load(std::memory_order_relaxed), bytes, downloadRate.load(std::memory_order_relaxed)};
    s_snapshotsPosted.fetch_add(1, std::memory_order_release);
    gdk_threads_add_idle(ShowSnapshot, snapshot);
}

void ComponentDownloader::AllDownloadsCompleted()
{
    doneDownloading = true;
    if (!g_Unattended)
        g_idle_add(MoveToInstallingPage, nullptr);
}

// Removes the private temporary folder with the packages in it. Only the queue
// puts files there, so every entry is one of this run's packages.
static void RemoveTemporaryDownloadFolder(InstallationSettings* settings)
{
    if (!settings->temporaryDownloadFolder)
        return;
    GDir* folder = g_dir_open(settings->temporaryDownloadFolder, 0, nullptr);
    if (folder) {
        while (const char* name = g_dir_read_name(folder)) {
            char* path = g_build_filename(settings->temporaryDownloadFolder, name, nullptr);
            g_remove(path);
            g_free(path);
        }
        g_dir_close(folder);
    }
    g_rmdir(settings->temporaryDownloadFolder);
    g_free(settings->temporaryDownloadFolder);
    settings->temporaryDownloadFolder = nullptr;
}

void ComponentDownloader::Cleanup()
{
    // Nothing of the queue runs after this, not even a late completion.
    downloadsCancelled = true;
    s_passPending = false;
    ++s_pass;
    // Temporary packages all live in the private folder; a chosen download
    // folder keeps its packages for later runs.
    RemoveTemporaryDownloadFolder(GetInstallationSettings());
}

gboolean UpdateDownloadProgressUI(DownloadProgressSnapshot* snapshot)
{
    s_snapshotsPosted.load(std::memory_order_acquire);
    GtkProgressBar* currentBar = GTK_PROGRESS_BAR(GetObject("currentDownloadProgressBar"));
    GtkProgressBar* overallBar = GTK_PROGRESS_BAR(GetObject("overallDownloadProgressBar"));
    if (snapshot->currentSize != 0)
        gtk_progress_bar_set_fraction(
            currentBar, MIN(1.0, static_cast<double>(snapshot->currentProgress) / snapshot->currentSize));
    else
        gtk_progress_bar_pulse(currentBar);

    const guint64 done = snapshot->totalProgress + snapshot->currentProgress;
    // With no declared sizes at all there is no fraction to show: the bar pulses at 0%.
    const double overall =
        snapshot->totalSize != 0 ? MIN(1.0, static_cast<double>(done) / snapshot->totalSize) : 0.0;
    char* text = g_strdup_printf("%zu kB (%d%%) of %zu kB @ %0.2f MB/s", static_cast<size_t>(done / 1024),
                                 static_cast<int>(overall * 100), static_cast<size_t>(snapshot->totalSize / 1024),
                                 snapshot->downloadRate / 1048576);
    if (snapshot->totalSize != 0)
        gtk_progress_bar_set_fraction(overallBar, overall);
    else
        gtk_progress_bar_pulse(overallBar);
    gtk_progress_bar_set_text(overallBar, text);
    g_free(text);
    delete snapshot;
    return FALSE;
}

void ShowDownloadStatus(const char* format, ...)
{
    va_list arguments;
    va_start(arguments, format);
    char* text = g_strdup_vprintf(format, arguments);
    va_end(arguments);
    if (g_Unattended)
        puts(text);
    else
        gtk_progress_bar_set_text(GTK_PROGRESS_BAR(GetObject("currentDownloadProgressBar")), text);
    g_free(text);
    FlushEvents();
}

static void CancelPass()
{
    ComponentDownloader::downloadsCancelled = true;
    s_passPending = false;
    ++s_pass;
    DownloadManager::CancelAllDownloads();
    StateManager::PreviousState();
}

void OnCancelDownloadClicked(GtkButton*, gpointer)
{
    CancelPass();
}
