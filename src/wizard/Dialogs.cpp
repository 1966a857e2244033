/*
 * Asks the user what to do when something fails or Cancel is pressed, and turns the answer into
 * the next step. The failure and list dialogs block in gtk_dialog_run and return the choice to
 * their caller; the Cancel question returns at once and is answered later by its response handler.
 * A failure's console lines are searched for known phrases to find one plain sentence, and the
 * lines themselves go under an expander. The only state kept is the pointer to the open Cancel
 * question, set by Ask and cleared when that dialog is destroyed.
 */
#include "wizard/Dialogs.h"

#include <gtk/gtk.h>

#include <cstring>

#include "app/Lifecycle.h"
#include "common/SizeText.h"
#include "download/ComponentDownloader.h"
#include "install/Locations.h"
#include "wizard/Builder.h"
#include "wizard/WizardRun.h"

static const char* const kDownloadFailedTitle = "Download failed";
static const char* const kInstallationFailedTitle = "Installation failed";
static const char* const kDownloadFailedFormat = "%s could not be downloaded.";
static const char* const kInstallationFailedFormat = "%s could not be installed.";
static const char* const kStopLabel = "_Stop Installing";
static const char* const kRetryLabel = "_Retry";
static const char* const kSkipLabel = "S_kip this component";
static const char* const kDetailsLabel = "_Details";
static const char* const kDownloadChoices =
    "Retry downloads it again. Skip this component goes on without it. Stop Installing stops the download and "
    "returns to the choice of folders.";
static const char* const kInstallationChoices =
    "Skip this component goes on without it. Stop Installing stops the installation and returns to the choice of "
    "folders.";
static const char* const kDiskFullFormat = "The disk is full: %s were free.";
static const char* const kDiskFullUnmeasured = "The disk is full.";
static const char* const kDownloadFallback = "The download did not succeed; the details say why.";
static const char* const kInstallationFallback = "The package could not be put in place; the details say why.";

// What a failure's console lines mean, in a sentence: the first row whose
// text the lines contain names it. More particular rows come first ("HTTP 404"
// before "HTTP "). A null sentence is the full disk, whose sentence says how
// much room there was.
struct CauseSentence {
    // Looked for as a plain substring, with case counting, so it has to match the printed words
    // exactly; a reworded console message would silently fall through to a vaguer sentence.
    const char* text;
    const char* sentence;
};
// The order of the rows is the order of preference. "HTTP 503" passes the rows for 404, 403, 408
// and 429 and stops at "HTTP 5", while "HTTP 410" gets as far as "HTTP ". When the lines tell both
// of a full disk and of a download that did not complete, the full disk is named, as its row comes
// first.
static const CauseSentence kCauseSentences[] = {
    {"No space left on device", nullptr},
    {"checksum mismatch", "The file from the server is not the one the list names (checksum mismatch)."},
    {"Checksum failed for", "The download folder does not hold this package as the list names it, and with a local "
                            "component list nothing is downloaded."},
    {"No package file name in download URL", "The list gives no file name for this package's download."},
    {"connection closed", "The server closed the connection."},
    {"connection reset", "The connection to the server was reset."},
    {"connection refused", "The server refused the connection: it may be down, or a firewall is in the way."},
    {"could not resolve", "The server's name could not be found: the network may be down."},
    {"connect timeout", "The server did not answer in time."},
    {"stalled:", "The download stalled: too few bytes arrived for too long."},
    {"certificate", "The server's certificate could not be verified: behind a proxy that inspects TLS, name its "
                    "certificate authority with SSL_CERT_FILE."},
    {"HTTP 404", "The server does not have this file (HTTP 404)."},
    {"HTTP 403", "The server refused to give this file (HTTP 403)."},
    {"HTTP 408", "The server took too long to receive the request (HTTP 408)."},
    {"HTTP 429", "The server has too many requests just now (HTTP 429)."},
    {"HTTP 5", "The server had a fault or was too busy to answer."},
    {"HTTP ", "The server answered with an error."},
    {"no HTTP/1.1 status line", "The server's answer is not one this installer understands."},
    {"the server offers", "The server offers more than the list says this package holds."},
    {"bytes expected", "The server sent more than the list says this package holds."},
    {"not an http or https URL", "The list names an address that is neither http nor https."},
    {"redirects", "The server sent the download round too many redirects."},
    {"replaced during the download", "Another program replaced the file while it was being downloaded."},
    {"cancelled by user", "The download was cancelled."},
    {"more than its declared size", "The package unpacks to more than the list says it takes."},
    {"the download did not complete", "The package did not download whole, so it could not be installed."},
    {"Missing payload", "The package is damaged: it holds no payload."},
    {"Missing package info", "The package is damaged: it does not say where it installs."},
    {"Unsupported package type", "This installer cannot install packages of this type."},
    {"leads outside the install folder", "The package would put files outside the install folder."},
    {"through the symbolic link", "The package's place leads through a symbolic link of another user."},
    {"changed while it was being installed", "The package file changed while it was being installed."},
    {"Error creating extraction directory", "A folder could not be made in the install folder."},
    {"Permission denied", "This user may not write there."},
    {"Read-only file system", "The folder is on a disk that cannot be written to."},
    {"Error opening archive", "The package could not be read: it is damaged or not a package."},
    {"Error reading archive", "The package could not be read: it is damaged or not a package."},
};

// The folder whose disk a failure of this kind wrote to.
static char* FolderWrittenTo(FailureKind kind)
{
    // The result is a new string, or null when no install folder is set or a folder has no local
    // path; DiskFullSentence then leaves out the figure.
    const InstallationSettings* settings = GetInstallationSettings();
    if (kind == FailureKind::Installation)
        return settings->installLocation ? g_file_get_path(settings->installLocation) : nullptr;
    // A chosen download folder counts only while the temporary one is not asked for, even if it is
    // still set from an earlier choice.
    if (!settings->useTemporaryDownloadLocation && settings->downloadLocation)
        return g_file_get_path(settings->downloadLocation);
    // Before a temporary folder exists, the system's own directory for temporary files stands in
    // for it.
    const char* temporary = ComponentDownloader::TemporaryFolder();
    return g_strdup(temporary ? temporary : g_get_tmp_dir());
}

static char* DiskFullSentence(FailureKind kind)
{
    g_autofree char* folder = FolderWrittenTo(kind);
    // A null folder carries through as a null file and null info, and ends in the sentence without
    // a figure.
    g_autoptr(GFile) file = folder ? g_file_new_for_path(folder) : nullptr;
    // No error is collected: a failed query gives null, and a file system that does not report its
    // free space lacks the attribute. Both lead to the unmeasured sentence.
    g_autoptr(GFileInfo) info =
        file ? g_file_query_filesystem_info(file, G_FILE_ATTRIBUTE_FILESYSTEM_FREE, nullptr, nullptr) : nullptr;
    if (!info || !g_file_info_has_attribute(info, G_FILE_ATTRIBUTE_FILESYSTEM_FREE))
        return g_strdup(kDiskFullUnmeasured);
    // Measured while the dialog is being made, after the failure, so it can differ from the room
    // there was when the write failed.
    g_autofree char* free = FormatScaledSize(g_file_info_get_attribute_uint64(info, G_FILE_ATTRIBUTE_FILESYSTEM_FREE));
    return g_strdup_printf(kDiskFullFormat, free);
}

// Takes the first row of the table found anywhere in the lines, whichever line it is on. The lines
// must not be null, as strstr needs a string; empty ones match no row and give the fallback for
// the kind of failure. The caller frees the sentence.
static char* CauseInWords(FailureKind kind, const char* lines)
{
    for (const CauseSentence& row : kCauseSentences) {
        if (!strstr(lines, row.text))
            continue;
        return row.sentence ? g_strdup(row.sentence) : DiskFullSentence(kind);
    }
    return g_strdup(kind == FailureKind::Download ? kDownloadFallback : kInstallationFallback);
}

static const char* const kCancelQuestion = "Stop the installation?";
static const char* const kPackagesRemoved = "the downloaded packages are removed";
static const char* const kPackagesKeptFormat = "the downloaded packages stay in %s";
static const char* const kFolderTrashed = "the install folder made for it is moved to the trash.";
static const char* const kFolderKeptFormat = "the install folder %s is left as it is.";
static const char* const kContinueLabel = "_Continue";
static const char* const kQuitLabel = "_Quit Setup";
static const char* const kCancelChoicesFormat =
    "Quit Setup closes Setup now: %s\n\nContinue goes on with the installation as if Cancel had not been pressed.";
// GTK's own response codes, such as the one for closing the window, are negative, so positive
// numbers cannot be mistaken for them.
enum { kCancelStopResponse = 1, kCancelContinueResponse = 2 };

// Null exactly while no Cancel question is open; the class uses it both to find the dialog and to
// tell whether there is one.
GtkWidget* CancelQuestion::dialog = nullptr;

static GtkWindow* MainWindow()
{
    return GTK_WINDOW(GetObject("mainWindow"));
}

static GtkWidget* NewMessageDialog(GtkMessageType type, const char* title, const char* primary,
                                   const char* secondary)
{
    // The texts go in through "%s" because they can hold titles, paths and server messages, where
    // a percent sign would otherwise be read as a format.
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

// The console's lines, as they were printed, for whoever wants the whole story.
static void AddDetails(GtkWidget* dialog, const char* lines)
{
    GtkWidget* expander = gtk_expander_new_with_mnemonic(kDetailsLabel);
    GtkWidget* label = gtk_label_new(lines);
    gtk_label_set_selectable(GTK_LABEL(label), TRUE);
    gtk_label_set_line_wrap(GTK_LABEL(label), TRUE);
    // Breaks inside a word when it must, so that a long path or address without spaces does not
    // widen the dialog.
    gtk_label_set_line_wrap_mode(GTK_LABEL(label), PANGO_WRAP_WORD_CHAR);
    gtk_label_set_max_width_chars(GTK_LABEL(label), 60);
    gtk_label_set_xalign(GTK_LABEL(label), 0);
    gtk_container_add(GTK_CONTAINER(expander), label);
    // Running the dialog shows the dialog itself but not widgets added to it later, so the
    // expander and its label are shown here.
    gtk_widget_show_all(expander);
    gtk_box_pack_end(GTK_BOX(gtk_message_dialog_get_message_area(GTK_MESSAGE_DIALOG(dialog))), expander, FALSE, FALSE,
                     0);
}

// A failure dialog takes the place of an unanswered Cancel question: its own
// Stop loses nothing, and two questions stacked over the window are one too many.
// Retry is offered first only when the cause may pass; a checksum mismatch or
// a 404 would fail the same way again, so then no button is the default.
FailureChoice AskAfterFailure(FailureKind kind, const char* title, const char* cause, bool mayPass)
{
    // Has to come before the new dialog is run, so the two are never open together.
    CancelQuestion::Withdraw();
    const bool download = kind == FailureKind::Download;
    const char* lines = cause ? cause : "";
    g_autofree char* primary = g_strdup_printf(download ? kDownloadFailedFormat : kInstallationFailedFormat, title);
    g_autofree char* sentence = CauseInWords(kind, lines);
    g_autofree char* secondary =
        g_strdup_printf("%s\n\n%s", sentence, download ? kDownloadChoices : kInstallationChoices);
    GtkWidget* dialog = NewMessageDialog(GTK_MESSAGE_ERROR, download ? kDownloadFailedTitle : kInstallationFailedTitle,
                                         primary, secondary);
    // Without any console lines the expander would open on nothing, so it is left out.
    if (*lines)
        AddDetails(dialog, lines);
    AddButton(dialog, kStopLabel, kStopResponse);
    // Only a failed download can be tried again; the text for a failed installation does not
    // mention Retry either.
    if (download)
        AddButton(dialog, kRetryLabel, kRetryResponse);
    AddButton(dialog, kSkipLabel, kSkipResponse);
    if (download && mayPass)
        gtk_dialog_set_default_response(GTK_DIALOG(dialog), kRetryResponse);
    // Runs a nested main loop until there is an answer, so timers and other sources still fire
    // while the caller waits here. The dialog is not destroyed by its answer, hence the call that
    // follows.
    const int response = gtk_dialog_run(GTK_DIALOG(dialog));
    gtk_widget_destroy(dialog);
    // Anything but Skip and Retry ends as Stop, including Escape and closing the window, which
    // give one of GTK's negative codes.
    if (response == kSkipResponse)
        return FailureChoice::Skip;
    if (response == kRetryResponse && download)
        return FailureChoice::Retry;
    return FailureChoice::Stop;
}

static const char* const kListFailedTitle = "No component list";
static const char* const kListFailedPrimary = "The list of Orvex components could not be downloaded.";
static const char* const kListChoices =
    "Retry tries these addresses again, from the first. Quit closes Setup.";
static const char* const kQuitListLabel = "_Quit";
// Closing the window gives a negative code that is neither of these, and only the Retry code makes
// AskAfterListFailure return true, so closing counts as Quit.
enum { kListQuitResponse = 0, kListRetryResponse = 1 };

// Closing the dialog quits, as there is nothing to install without a list.
bool AskAfterListFailure(const std::vector<std::string>& unusableUrls)
{
    std::string secondary;
    // Nothing is put between the entries, so each must bring its own line end. The break added
    // after them then leaves an empty line before the choices.
    for (const std::string& line : unusableUrls)
        secondary += line;
    secondary += std::string("\n") + kListChoices;
    GtkWidget* dialog = NewMessageDialog(GTK_MESSAGE_ERROR, kListFailedTitle, kListFailedPrimary, secondary.c_str());
    AddButton(dialog, kQuitListLabel, kListQuitResponse);
    AddButton(dialog, kRetryLabel, kListRetryResponse);
    gtk_dialog_set_default_response(GTK_DIALOG(dialog), kListRetryResponse);
    const int response = gtk_dialog_run(GTK_DIALOG(dialog));
    gtk_widget_destroy(dialog);
    return response == kListRetryResponse;
}

void ShowErrorMessage(const char* primary, const char* secondary)
{
    GtkWidget* dialog = gtk_message_dialog_new(MainWindow(),
                                               GtkDialogFlags(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT),
                                               GTK_MESSAGE_ERROR, GTK_BUTTONS_CLOSE, "%s", primary);
    // A null secondary leaves the dialog with its main sentence alone.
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
    // Builds the half-sentence for the Cancel question from two independent choices. With a chosen
    // download folder /data/packages and an install folder /data/orvex that was there before, it
    // reads "the downloaded packages stay in /data/packages and the install folder /data/orvex is
    // left as it is."
    const InstallationSettings* settings = GetInstallationSettings();
    g_autofree char* packages = nullptr;
    // The wording has to follow what the cleanup really does, so a change to the cleanup needs one
    // here too. A missing folder takes this branch as well, which keeps null away from
    // g_file_get_path.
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
    // Goes first, so that Forget has already cleared the pointer and the question is off the
    // screen when the cleanup starts.
    gtk_widget_destroy(GTK_WIDGET(dialog));
    // Continue, Escape and closing the window all end here and leave the run as it was.
    if (response != kCancelStopResponse)
        return;
    // Cleans up while the run still exists and only then ends it.
    CleanupEverything(false);
    EndWizardRun();
}

void CancelQuestion::Ask()
{
    // A second press of Cancel brings the open question forward instead of stacking another on it.
    if (dialog) {
        gtk_window_present(GTK_WINDOW(dialog));
        return;
    }
    g_autofree char* loses = WhatStopLoses();
    g_autofree char* secondary = g_strdup_printf(kCancelChoicesFormat, loses);
    dialog = NewMessageDialog(GTK_MESSAGE_QUESTION, kCancelQuestion, kCancelQuestion, secondary);
    AddButton(dialog, kQuitLabel, kCancelStopResponse);
    AddButton(dialog, kContinueLabel, kCancelContinueResponse);
    // Enter keeps the installation going, so a stray key press does not throw it away.
    gtk_dialog_set_default_response(GTK_DIALOG(dialog), kCancelContinueResponse);
    // Answered through a signal and not gtk_dialog_run, so Ask returns at once and its caller is
    // not held up until the user decides.
    g_signal_connect(dialog, "response", G_CALLBACK(CancelQuestionAnswered), nullptr);
    // Clears the pointer however the dialog goes: by an answer, by Withdraw or together with the
    // main window. Without this, the next Ask would present a destroyed widget.
    g_signal_connect(dialog, "destroy", G_CALLBACK(Forget), nullptr);
    // Presented, not only shown, so the keyboard goes to the question: Cancel
    // pressed from the keyboard is answered from it too.
    gtk_window_present(GTK_WINDOW(dialog));
}

// Takes the question back without an answer. Destroying a dialog sends no "response", so the
// cleanup does not run, and Forget sets the pointer to null during the call. With no question open
// it does nothing, so it can be called at any time.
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

// Runs as the handler of "destroy" and must not destroy the dialog itself, which is already on its
// way out.
void CancelQuestion::Forget(GtkWidget*, gpointer)
{
    dialog = nullptr;
}
