#include "wizard/WizardOutput.h"

#include <gtk/gtk.h>

#include <cstdio>

#include "catalogue/ComponentManager.h"
#include "common/SizeText.h"
#include "common/TerminalText.h"
#include "install/Locations.h"
#include "install/StreamingInstall.h"
#include "wizard/AccessibleWidgets.h"
#include "wizard/Builder.h"
#include "wizard/CompletionPage.h"
#include "wizard/ComponentPage.h"
#include "wizard/Dialogs.h"
#include "wizard/DownloadPage.h"
#include "wizard/InstallingPage.h"
#include "wizard/StateManager.h"
#include "wizard/WizardRun.h"

// Whoever started the wizard from a terminal reads these there.
static void PrintText(const char* text)
{
    fputs(TerminalSafeText(text).c_str(), stdout);
}

// The figures in scaled units: a few megabytes read as such, not as "0.00 GB".
static void ShowSpace(SpaceFigure figure, double gigabytes)
{
    const bool required = figure == SpaceFigure::Required;
    g_autofree char* size = FormatScaledSize(GigabytesAsBytes(gigabytes));
    g_autofree char* text =
        g_strdup_printf("%s: %s", required ? kInstallationSizePrefix : kAvailableSpacePrefix, size);
    gtk_label_set_text(GTK_LABEL(GetObject(required ? "requiredSpaceLabel" : "availableSpaceLabel")), text);
}

static gboolean ReturnToLocations(gpointer)
{
    return StateManager::ReturnToLocations();
}

// A stopped installation leaves the user on the locations page, where Back,
// Forward and Cancel all work; the move waits until the installation has
// returned. A skipped component is listed on the last page.
static FailureChoice AskAndRemember(FailureKind kind, const char* title, const char* cause, bool mayPass)
{
    const FailureChoice choice = AskAfterFailure(kind, title, cause, mayPass);
    if (choice == FailureChoice::Skip)
        CompletionPage::NoteSkipped(kind, title);
    else if (choice == FailureChoice::Stop && kind == FailureKind::Installation)
        g_idle_add(ReturnToLocations, nullptr);
    return choice;
}

static void SetNavigationSensitive(bool sensitive)
{
    gtk_widget_set_sensitive(GTK_WIDGET(GetObject("forwardButton")), sensitive);
    gtk_widget_set_sensitive(GTK_WIDGET(GetObject("backButton")), sensitive);
}

// From the first pass on, Cancel asks before it throws work away. Packages
// install while they download, so their details start with the pass.
static void BeginDownloads()
{
    SetNavigationSensitive(false);
    StateManager::NoteWorkBegun();
    CompletionPage::ForgetSkipped();
    ClearDetailsView();
}

// The installation began with the downloads, and so did its details; the
// installing page keeps them, and only its estimate starts afresh.
static void KeepDetails()
{
    BeginInstallingPage();
}

static gboolean MoveToInstallingPage(gpointer)
{
    return StateManager::NextState();
}

static void LeaveDownloadPage(bool stopped)
{
    if (stopped) {
        StreamingInstall::Abandon();
        StateManager::PreviousState();
    }
    else
        g_idle_add(MoveToInstallingPage, nullptr);
}

static void MoveToCompletionPage()
{
    StateManager::NextState();
}

// Before the downloading page only the list is fetched: its retries are said
// on the component page. From there on the file bar has them.
static void SayDownloadStatus(const char* text)
{
    if (StateManager::State() < kDownloadingPage)
        ComponentPage::ShowLoadingStatus(text);
    else
        ShowStatusOnFileBar(text);
}

static gboolean RetryListRetrieval(gpointer)
{
    ComponentPage::ShowLoading(true);
    ComponentPage::ShowLoadingStatus("");
    ComponentManager::RetryRetrieval();
    return G_SOURCE_REMOVE;
}

// Without a list there is nothing to offer. Desktop users do not see standard
// output; the dialog is their only news. When the settings URLs failed, the
// network may come back: the user may have them tried again, from outside the
// completion that gave up.
static void EndWithoutAList(const char* message)
{
    const std::vector<std::string>& unusable = ComponentManager::UnusableListUrls();
    if (unusable.empty()) {
        ShowErrorMessage(message, nullptr);
    } else if (AskAfterListFailure(unusable)) {
        g_idle_add(RetryListRetrieval, nullptr);
        return;
    }
    EndWizardRun();
}

const RunOutput kWizardOutput = {
    PrintText,
    SayDownloadStatus,
    ShowInstallationStatus,
    ShowInstallationProgress,
    AppendToDetailsView,
    ShowSpace,
    ShowDownloadProgress,
    AskAndRemember,
    ComponentPage::LoadComponents,
    BeginDownloads,
    LeaveDownloadPage,
    KeepDetails,
    MoveToCompletionPage,
    EndWithoutAList,
};

void UseWizardMode()
{
    RegisterAccessibleWidgets();
    UseRunOutput(&kWizardOutput);
    ComponentManager::FillInstallListWith(ComponentPage::FillInstallListFromTicks);
}
