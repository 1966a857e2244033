/*
 * Builds the last page from what the run left behind: the skipped list that NoteSkipped fills, the
 * receipt's unchanged components and the install folder in the settings. Setup turns the buttons
 * over to Finish, makes one escaped line per skipped entry, joins them under the summary that
 * fits, and then settles the launch tick. The list is static and outlives the page, so it has to
 * be cleared before another run, or old entries would show again.
 */
#include "wizard/CompletionPage.h"

#include <gtk/gtk.h>

#include "install/Locations.h"
#include "install/Receipt.h"
#include "wizard/Builder.h"
#include "wizard/StateManager.h"

static const char* const kHeading = "<b>Completing Orvex Setup</b>\n\n\n";
static const char* const kFinishedFormat = "Orvex has finished installing.\n\nIt was installed in %s.";
static const char* const kIncompleteFormat =
    "Orvex was installed in %s, but not completely. These components were skipped after a failure:";
static const char* const kSkippedDownloadFormat = "\n    • %s (download failed)";
static const char* const kSkippedInstallationFormat = "\n    • %s (installation failed)";
static const char* const kAlreadyInstalledHeading = "\n\nThese components were already installed:";
static const char* const kAlreadyInstalledFormat = "\n    • %s";
static const char* const kClosing = "\n\nClick Finish to close Setup.\n";
static const char* const kFinishLabel = "_Finish";

std::vector<CompletionPage::Skipped> CompletionPage::skipped;

static GtkWidget* Widget(const char* id)
{
    return GTK_WIDGET(GetObject(id));
}

// With no folder set, or one without a local path, the result is an empty string, so it can be
// formatted and freed without a null check.
static char* InstallFolderPath()
{
    GFile* folder = GetInstallationSettings()->installLocation;
    char* path = folder ? g_file_get_path(folder) : nullptr;
    return path ? path : g_strdup("");
}

// A component retried and skipped again, or skipped in both phases, is listed once.
void CompletionPage::NoteSkipped(FailureKind kind, const char* title)
{
    // A std::string cannot be built from null, so a missing title becomes an empty one.
    const std::string name = title ? title : "";
    // The first entry wins: a component noted for its download and later for its installation
    // keeps the download wording.
    for (const Skipped& earlier : skipped)
        if (earlier.title == name)
            return;
    skipped.push_back({kind, name});
}

void CompletionPage::ForgetSkipped()
{
    skipped.clear();
}

void CompletionPage::Reset()
{
    ForgetSkipped();
}

// The components the folder had already, which this run left as they were.
static void AppendAlreadyInstalled(GString* text)
{
    if (Receipt::Unchanged().empty())
        return;
    g_string_append(text, kAlreadyInstalledHeading);
    for (const ComponentManager::Component* component : Receipt::Unchanged()) {
        g_autofree char* line = g_markup_printf_escaped(kAlreadyInstalledFormat, component->DisplayName());
        g_string_append(text, line);
    }
}

// The page's text as markup, with the folder and the titles escaped.
static char* CompletionText(const char* folder, const std::vector<std::string>& lines)
{
    GString* text = g_string_new(kHeading);
    // No skipped lines means full success and picks the shorter summary. The lines were escaped
    // when they were made, so they are appended as they are.
    g_autofree char* summary = lines.empty() ? g_markup_printf_escaped(kFinishedFormat, folder)
                                             : g_markup_printf_escaped(kIncompleteFormat, folder);
    g_string_append(text, summary);
    for (const std::string& line : lines)
        g_string_append(text, line.c_str());
    AppendAlreadyInstalled(text);
    g_string_append(text, kClosing);
    // FALSE keeps the characters and frees only the GString around them; the caller frees the text
    // with g_free.
    return g_string_free(text, FALSE);
}

static std::string SkippedLine(FailureKind kind, const std::string& title)
{
    const char* format = kind == FailureKind::Download ? kSkippedDownloadFormat : kSkippedInstallationFormat;
    g_autofree char* line = g_markup_printf_escaped(format, title.c_str());
    return line;
}

// Launching an editor that was not installed would fail without a word.
static void OfferLaunchOnlyWithAnEditor(const char* folder)
{
    g_autofree char* editor = g_build_filename(folder, kEditorDirectory, kOrvexExecutable, nullptr);
    const bool present = g_file_test(editor, G_FILE_TEST_IS_EXECUTABLE);
    GtkToggleButton* launch = GTK_TOGGLE_BUTTON(Widget("launchOrvexCheckbox"));
    // The tick is only ever taken away here; with an editor present it stays as it was.
    if (!present)
        gtk_toggle_button_set_active(launch, FALSE);
    gtk_widget_set_sensitive(GTK_WIDGET(launch), present);
}

static void ShowFinishInsteadOfForward()
{
    GtkButton* forward = GTK_BUTTON(Widget("forwardButton"));
    // While use-stock is on, GTK reads the label as a stock id, so it goes off before the new
    // label is set.
    g_object_set(forward, "use-stock", FALSE, nullptr);
    gtk_button_set_label(forward, kFinishLabel);
    gtk_button_set_use_underline(forward, TRUE);
    gtk_widget_set_sensitive(GTK_WIDGET(forward), TRUE);
    gtk_widget_set_sensitive(Widget("backButton"), FALSE);
    gtk_widget_set_sensitive(Widget("cancelButton"), FALSE);
}

void CompletionPage::Setup()
{
    ShowFinishInsteadOfForward();
    g_autofree char* folder = InstallFolderPath();
    std::vector<std::string> lines;
    for (const Skipped& component : skipped)
        lines.push_back(SkippedLine(component.kind, component.title));
    g_autofree char* text = CompletionText(folder, lines);
    gtk_label_set_markup(GTK_LABEL(Widget("introductionLabel1")), text);
    OfferLaunchOnlyWithAnEditor(folder);
}
