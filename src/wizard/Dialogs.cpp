#include "wizard/Dialogs.h"

#include <gtk/gtk.h>

#include "app/Lifecycle.h"
#include "install/Locations.h"
#include "wizard/Builder.h"
#include "wizard/WizardRun.h"

static const char* const kDownloadFailedTitle = "Download failed";
static const char* const kInstallationFailedTitle = "Installation failed";
static const char* const kDownloadFailedFormat = "%s could not be downloaded.";
static const char* const kInstallationFailedFormat = "%s could not be installed.";
static const char* const kStopLabel = "_Stop";
static const char* const kRetryLabel = "_Retry";
static const char* const kSkipLabel = "S_kip this component";

static const char* const kCancelQuestion = "Stop the installation?";
static const char* const kPackagesRemoved = "The downloaded packages are removed";
static const char* const kPackagesKeptFormat = "The downloaded packages stay in %s";
static const char* const kFolderTrashed = "the install folder made for it is moved to the trash.";
static const char* const kFolderKeptFormat = "the install folder %s is left as it is.";
static const char* const kContinueLabel = "_Continue";
enum { kCancelStopResponse = 1, kCancelContinueResponse = 2 };

GtkWidget* CancelQuestion::dialog = nullptr;

static GtkWindow* MainWindow()
{
    return GTK_WINDOW(GetObject("mainWindow"));
}

static GtkWidget* NewMessageDialog(GtkMessageType type, const char* title, const char* primary,
                                   const char* secondary)
{
    GtkWidget* dialog = gtk_message_dialog_new(MainWindow(),
                                               GtkDialogFlags(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT),
                                               type, GTK_BUTTONS_NONE, "%s", primary);
    gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(dialog), "%s", secondary);
    gtk_window_set_title(GTK_WINDOW(dialog), title);
    return dialog;
}

static void AddButton(GtkWidget* dialog, const char* label, int response)
{
    GtkWidget* button = gtk_dialog_add_button(GTK_DIALOG(dialog), label, response);
    gtk_button_set_use_underline(GTK_BUTTON(button), TRUE);
}

// A failure dialog takes the place of an unanswered Cancel question: its own
// Stop loses nothing, and two questions stacked over the window are one too many.
FailureChoice AskAfterFailure(FailureKind kind, const char* title, const char* cause)
{
    CancelQuestion::Withdraw();
    const bool download = kind == FailureKind::Download;
    g_autofree char* primary = g_strdup_printf(download ? kDownloadFailedFormat : kInstallationFailedFormat, title);
    GtkWidget* dialog = NewMessageDialog(GTK_MESSAGE_ERROR, download ? kDownloadFailedTitle : kInstallationFailedTitle,
                                         primary, cause ? cause : "");
    AddButton(dialog, kStopLabel, kStopResponse);
    if (download)
        AddButton(dialog, kRetryLabel, kRetryResponse);
    AddButton(dialog, kSkipLabel, kSkipResponse);
    gtk_dialog_set_default_response(GTK_DIALOG(dialog), download ? kRetryResponse : kStopResponse);
    const int response = gtk_dialog_run(GTK_DIALOG(dialog));
    gtk_widget_destroy(dialog);
    if (response == kSkipResponse)
        return FailureChoice::Skip;
    if (response == kRetryResponse && download)
        return FailureChoice::Retry;
    return FailureChoice::Stop;
}

void ShowErrorMessage(const char* primary, const char* secondary)
{
    GtkWidget* dialog = gtk_message_dialog_new(MainWindow(),
                                               GtkDialogFlags(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT),
                                               GTK_MESSAGE_ERROR, GTK_BUTTONS_CLOSE, "%s", primary);
    if (secondary)
        gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(dialog), "%s", secondary);
    gtk_dialog_run(GTK_DIALOG(dialog));
    gtk_widget_destroy(dialog);
}

// What Stop throws away, as the shutdown sequence will do it: temporary packages
// go, a chosen download folder keeps its own; only a folder the installer made
// goes to the trash.
static char* WhatStopLoses()
{
    const InstallationSettings* settings = GetInstallationSettings();
    g_autofree char* packages = nullptr;
    if (settings->useTemporaryDownloadLocation || !settings->downloadLocation) {
        packages = g_strdup(kPackagesRemoved);
    } else {
        g_autofree char* folder = g_file_get_path(settings->downloadLocation);
        packages = g_strdup_printf(kPackagesKeptFormat, folder ? folder : "");
    }
    g_autofree char* installFolder = nullptr;
    if (settings->createdInstallLocation || !settings->installLocation) {
        installFolder = g_strdup(kFolderTrashed);
    } else {
        g_autofree char* folder = g_file_get_path(settings->installLocation);
        installFolder = g_strdup_printf(kFolderKeptFormat, folder ? folder : "");
    }
    return g_strdup_printf("%s and %s", packages, installFolder);
}

static void CancelQuestionAnswered(GtkDialog* dialog, int response, gpointer)
{
    gtk_widget_destroy(GTK_WIDGET(dialog));
    if (response != kCancelStopResponse)
        return;
    CleanupEverything(false);
    EndWizardRun();
}

void CancelQuestion::Ask()
{
    if (dialog) {
        gtk_window_present(GTK_WINDOW(dialog));
        return;
    }
    g_autofree char* secondary = WhatStopLoses();
    dialog = NewMessageDialog(GTK_MESSAGE_QUESTION, kCancelQuestion, kCancelQuestion, secondary);
    AddButton(dialog, kStopLabel, kCancelStopResponse);
    AddButton(dialog, kContinueLabel, kCancelContinueResponse);
    gtk_dialog_set_default_response(GTK_DIALOG(dialog), kCancelContinueResponse);
    g_signal_connect(dialog, "response", G_CALLBACK(CancelQuestionAnswered), nullptr);
    g_signal_connect(dialog, "destroy", G_CALLBACK(Forget), nullptr);
    // Presented, not only shown, so the keyboard goes to the question: Cancel
    // pressed from the keyboard is answered from it too.
    gtk_window_present(GTK_WINDOW(dialog));
}

void CancelQuestion::Withdraw()
{
    if (dialog)
        gtk_widget_destroy(dialog);
}

bool CancelQuestion::IsShown()
{
    return dialog != nullptr;
}

void CancelQuestion::Reset()
{
    Withdraw();
}

void CancelQuestion::Forget(GtkWidget*, gpointer)
{
    dialog = nullptr;
}
