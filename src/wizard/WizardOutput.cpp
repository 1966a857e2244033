#include "wizard/WizardOutput.h"

#include <gtk/gtk.h>

#include <cstdio>

#include "catalogue/ComponentManager.h"
#include "install/Locations.h"
#include "install/Receipt.h"
#include "wizard/Builder.h"
#include "wizard/ComponentPage.h"
#include "wizard/DownloadPage.h"
#include "wizard/InstallingPage.h"
#include "wizard/StateManager.h"

static void PrintText(const char* text)
{
    fputs(text, stdout);
}

static void ShowDownloadStatus(const char* text)
{
    gtk_progress_bar_set_text(GTK_PROGRESS_BAR(GetObject("currentDownloadProgressBar")), text);
}

static void ShowSpace(SpaceFigure figure, double gigabytes)
{
    g_autofree char* text = FormatSpaceFigure(figure, gigabytes);
    const char* id = figure == SpaceFigure::Required ? "requiredSpaceLabel" : "availableSpaceLabel";
    gtk_label_set_text(GTK_LABEL(GetObject(id)), text);
}

static FailureChoice AskAfterFailure(FailureKind kind, const char*, const char*)
{
    return kind == FailureKind::Download ? AskAboutFailedDownload() : AskAboutFailedPackage();
}

static void SetNavigationSensitive(bool sensitive)
{
    gtk_widget_set_sensitive(GTK_WIDGET(GetObject("forwardButton")), sensitive);
    gtk_widget_set_sensitive(GTK_WIDGET(GetObject("backButton")), sensitive);
}

static void DisableNavigation()
{
    SetNavigationSensitive(false);
}

static gboolean MoveToInstallingPage(gpointer)
{
    return StateManager::NextState();
}

static void LeaveDownloadPage(bool stopped)
{
    if (stopped)
        StateManager::PreviousState();
    else
        g_idle_add(MoveToInstallingPage, nullptr);
}

// The receipt lets a later console run into the same folder leave what this
// installation put there alone.
static void MoveToCompletionPage()
{
    g_autofree char* installFolder = g_file_get_path(GetInstallationSettings()->installLocation);
    if (installFolder)
        Receipt::Write(installFolder);
    StateManager::NextState();
}

// Desktop users do not see standard output; the dialog is their only news.
static void ShowErrorDialog(const char* message)
{
    GtkWindow* parent = GTK_WINDOW(GetObject("mainWindow"));
    GtkWidget* dialog = gtk_message_dialog_new(parent, GtkDialogFlags(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT),
                                               GTK_MESSAGE_ERROR, GTK_BUTTONS_CLOSE, "%s", message);
    gtk_dialog_run(GTK_DIALOG(dialog));
    gtk_widget_destroy(dialog);
}

// A run can end before its main loop starts (a list that cannot be had while
// the window is first mapped); there is no loop to leave then.
static void EndWizardRun(RunOutcome, const char* message)
{
    if (message)
        ShowErrorDialog(message);
    if (gtk_main_level() > 0)
        gtk_main_quit();
}

const RunOutput kWizardOutput = {
    PrintText,
    ShowDownloadStatus,
    ShowInstallationStatus,
    ShowInstallationProgress,
    AppendToDetailsView,
    ShowSpace,
    ShowDownloadProgress,
    AskAfterFailure,
    ComponentPage::LoadComponents,
    DisableNavigation,
    LeaveDownloadPage,
    ClearDetailsView,
    MoveToCompletionPage,
    EndWizardRun,
};

void UseWizardMode()
{
    UseRunOutput(&kWizardOutput);
    ComponentManager::installListFromUser = ComponentPage::FillInstallListFromTicks;
}
