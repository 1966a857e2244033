#include "wizard/DownloadPage.h"

#include "download/ComponentDownloader.h"
#include "download/DownloadProgressText.h"
#include "install/StreamingInstall.h"
#include "wizard/Builder.h"
#include "wizard/StateManager.h"

void ShowDownloadProgress(const DownloadProgress& progress)
{
    GtkProgressBar* currentBar = GTK_PROGRESS_BAR(GetObject("currentDownloadProgressBar"));
    GtkProgressBar* overallBar = GTK_PROGRESS_BAR(GetObject("overallDownloadProgressBar"));
    const double current = CurrentFraction(progress);
    if (current >= 0)
        gtk_progress_bar_set_fraction(currentBar, current);
    else
        gtk_progress_bar_pulse(currentBar);
    g_autofree char* file = FileProgressText(progress);
    if (file)
        gtk_progress_bar_set_text(currentBar, file);
    if (progress.totalSize != 0)
        gtk_progress_bar_set_fraction(overallBar, OverallFraction(progress));
    else
        gtk_progress_bar_pulse(overallBar);
    g_autofree char* text = OverallProgressText(progress);
    gtk_progress_bar_set_text(overallBar, text);
}

void OnCancelDownloadClicked(GtkButton*, gpointer)
{
    ComponentDownloader::CancelPass();
    StreamingInstall::Abandon();
    StateManager::PreviousState();
}
