/*
 * Draws snapshots of a download pass on two progress bars, keeps a status over the file bar until
 * a snapshot shows movement, and on cancel stops the work before stepping the wizard back.
 */
#include "wizard/DownloadPage.h"

#include <string>

#include "download/ComponentDownloader.h"
#include "download/DownloadProgressText.h"
#include "install/StreamingInstall.h"
#include "wizard/Builder.h"
#include "wizard/LocationsPage.h"
#include "wizard/StateManager.h"

// What the file bar last named, with that package's bytes then, and whether a
// status was put over it since.
static std::string s_named;
static guint64 s_namedBytes = 0;
static bool s_statusShown = false;

void ShowDownloadProgress(const DownloadProgress& progress)
{
    GtkProgressBar* currentBar = GTK_PROGRESS_BAR(GetObject("currentDownloadProgressBar"));
    GtkProgressBar* overallBar = GTK_PROGRESS_BAR(GetObject("overallDownloadProgressBar"));
    // A negative fraction means there is none to draw, so the bar pulses instead.
    const double current = CurrentFraction(progress);
    if (current >= 0)
        gtk_progress_bar_set_fraction(currentBar, current);
    else
        gtk_progress_bar_pulse(currentBar);
    g_autofree char* file = FileProgressText(progress);
    const bool movedOn = !s_statusShown || s_named != file || s_namedBytes != progress.currentDone;
    if (file && movedOn) {
        gtk_progress_bar_set_text(currentBar, file);
        s_named = file;
        // With a package last drawn at 4096 bytes and a status put over it, snapshots of it still
        // at 4096 leave the status; one at 8192 replaces it.
        s_namedBytes = progress.currentDone;
        s_statusShown = false;
    }
    if (progress.totalSize != 0)
        gtk_progress_bar_set_fraction(overallBar, OverallFraction(progress));
    else
        gtk_progress_bar_pulse(overallBar);
    g_autofree char* text = OverallProgressText(progress);
    gtk_progress_bar_set_text(overallBar, text);
}

void ShowStatusOnFileBar(const char* text)
{
    gtk_progress_bar_set_text(GTK_PROGRESS_BAR(GetObject("currentDownloadProgressBar")), text);
    s_statusShown = true;
}

void OnCancelDownloadClicked(GtkButton*, gpointer)
{
    ComponentDownloader::CancelPass();
    StreamingInstall::Abandon();
    StateManager::PreviousState();
    // LocationsPage::Setup hides this label, so the message goes up after the step back; put up
    // earlier, a Setup run by that step would hide it.
    LocationsPage::SayDownloadCancelled();
}
