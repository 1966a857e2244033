#include "wizard/DownloadPage.h"

#include "download/ComponentDownloader.h"
#include "download/DownloadProgressText.h"
#include "wizard/Builder.h"
#include "wizard/StateManager.h"

enum { kQuitResponse = 0, kRetryResponse = 1, kContinueResponse = 2 };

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

FailureChoice AskAboutFailedDownload()
{
    GtkWidget* dialog = gtk_dialog_new_with_buttons(
        "Download failed", GTK_WINDOW(GetObject("mainWindow")),
        static_cast<GtkDialogFlags>(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT), "gtk-quit", kQuitResponse,
        "Retry", kRetryResponse, "Continue", kContinueResponse, nullptr);
    const int response = gtk_dialog_run(GTK_DIALOG(dialog));
    gtk_widget_destroy(dialog);
    if (response == kQuitResponse)
        return FailureChoice::Stop;
    return response == kRetryResponse ? FailureChoice::Retry : FailureChoice::Skip;
}

void OnCancelDownloadClicked(GtkButton*, gpointer)
{
    ComponentDownloader::CancelPass();
    StateManager::PreviousState();
}
