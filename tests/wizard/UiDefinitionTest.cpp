// The window definition against what the code and the user rely on: ids and
// classes, texts, initial states, and handler names the executable resolves.
#include <gtest/gtest.h>

#include <climits>
#include <cstdio>
#include <set>
#include <string>
#include <unistd.h>

#include "common/Resources.h"
#include "support/Folders.h"
#include "support/GtkSupport.h"
#include "support/TestSupport.h"
#include "support/WizardWindow.h"
#include "wizard/WizardOutput.h"

using testing_support::WizardWindow;

namespace {

// One row ties an id to its exact class, a subclass not being accepted, and to its visibility
// straight after loading.
struct ObjectCase {
    const char* id;
    const char* className;
    bool visible; // for widgets; the window is shown by main, not by the definition
};

// The list is checked both ways: a row without an object fails, and so does an object without a
// row, so anything added to the definition needs its row here. Visibility is compared for widgets
// only; for stores, buffers and the "-atkobject" accessibles the false is just a filler.
const ObjectCase kObjects[] = {
    {"componentListStore", "GtkListStore", false},
    {"installationDetailsBuffer", "GtkTextBuffer", false},
    {"licenseTextBuffer", "GtkTextBuffer", false},
    {"downloadLocationDialog", "GtkFileChooserDialog", false},
    {"downloadLocationDialogBox", "GtkBox", true},
    {"downloadLocationDialogButtons", "GtkButtonBox", true},
    {"downloadLocationDialogCancel", "GtkButton", true},
    {"downloadLocationDialogOpen", "GtkButton", true},
    {"installLocationDialog", "GtkFileChooserDialog", false},
    {"installLocationDialogBox", "GtkBox", true},
    {"installLocationDialogButtons", "GtkButtonBox", true},
    {"installLocationDialogCancel", "GtkButton", true},
    {"installLocationDialogOpen", "GtkButton", true},
    {"mainWindow", "GtkWindow", false},
    {"mainVBox", "GtkVBox", true},
    {"contentPane", "GtkNotebook", true},
    {"introductionLabel", "GtkLabel", true},
    {"licenseViewBox", "GtkVBox", true},
    {"licenseHeader", "GtkLabel", true},
    {"licenseScrollView", "GtkScrolledWindow", true},
    {"licenseTextView", "GtkTextView", true},
    {"licenseTextView-atkobject", "GtkTextViewAccessible", false},
    {"licenseButtonHBox", "GtkHBox", true},
    {"licenseCheckbox", "GtkCheckButton", true},
    {"licensePrintButton", "GtkButton", false},
    {"componentViewBox", "GtkVBox", true},
    {"componentHeader", "GtkLabel", true},
    {"componentLoadingBox", "GtkVBox", true},
    {"componentLoadingRow", "GtkHBox", true},
    {"componentLoadingSpinner", "GtkSpinner", true},
    {"componentLoadingLabel", "GtkLabel", true},
    {"componentLoadingStatusLabel", "GtkLabel", true},
    {"componentListBox", "GtkHBox", true},
    {"componentScrollView", "GtkScrolledWindow", true},
    {"componentList", "GtkTreeView", true},
    {"componentList-atkobject", "GtkTreeViewAccessible", false},
    {"componentDescriptionVBox", "GtkVBox", true},
    {"componentDescriptionFrame", "GtkFrame", true},
    {"alignment1", "GtkAlignment", true},
    {"componentDescriptionLabel", "GtkLabel", true},
    {"componentDescriptionFrameLabel", "GtkLabel", true},
    {"componentSizeLabel", "GtkLabel", true},
    {"componentReasonLabel", "GtkLabel", false},
    {"componentVerificationLabel", "GtkLabel", false},
    {"installSettingsBox", "GtkVBox", true},
    {"installSettingsHeader", "GtkLabel", true},
    {"downloadCancelledLabel", "GtkLabel", false},
    {"downloadLocationFrame", "GtkFrame", true},
    {"alignment2", "GtkAlignment", true},
    {"box1", "GtkVBox", true},
    {"downloadLocationTemporaryCheckbox", "GtkRadioButton", true},
    {"box2", "GtkHBox", true},
    {"downloadLocationCustomCheckbox", "GtkRadioButton", true},
    {"downloadLocationButton", "GtkFileChooserButton", true},
    {"downloadLocationButton-atkobject", "GtkContainerAccessible", false},
    {"downloadLocationPathLabel", "GtkLabel", true},
    {"downloadLocationReasonLabel", "GtkLabel", false},
    {"downloadLocationFrameLabel", "GtkLabel", true},
    {"installLocationFrame", "GtkFrame", true},
    {"alignment3", "GtkAlignment", true},
    {"installLocationBox", "GtkVBox", true},
    {"installLocationButton", "GtkFileChooserButton", true},
    {"installLocationButton-atkobject", "GtkContainerAccessible", false},
    {"installLocationPathLabel", "GtkLabel", true},
    {"installLocationReasonLabel", "GtkLabel", false},
    {"installLocationFrameLabel", "GtkLabel", true},
    {"box3", "GtkVBox", true},
    {"requiredSpaceLabel", "GtkLabel", true},
    {"availableSpaceLabel", "GtkLabel", true},
    {"downloadingBox", "GtkVBox", true},
    {"downloadingHeader", "GtkLabel", true},
    {"vbox1", "GtkVBox", true},
    {"currentDownloadProgressBar", "GtkProgressBar", true},
    {"currentDownloadProgressBar-atkobject", "GtkProgressBarAccessible", false},
    {"box5", "GtkVBox", true},
    {"overallDownloadProgressBar", "GtkProgressBar", true},
    {"overallDownloadProgressBar-atkobject", "GtkProgressBarAccessible", false},
    {"hbox1", "GtkHBox", true},
    {"cancelDownloadButton", "GtkButton", true},
    {"installingBox", "GtkVBox", true},
    {"installingHeader", "GtkLabel", true},
    {"box6", "GtkVBox", true},
    {"installingProgressBar", "GtkProgressBar", true},
    {"installingProgressBar-atkobject", "GtkProgressBarAccessible", false},
    {"hbox2", "GtkHBox", true},
    {"showInstallationDetailsButton", "OrvexDisclosureButton", true},
    {"installationDetailsScrollView", "GtkScrolledWindow", false},
    {"installationDetailsTextView", "GtkTextView", true},
    {"installationDetailsTextView-atkobject", "GtkTextViewAccessible", false},
    {"completionBox", "GtkVBox", true},
    {"introductionLabel1", "GtkLabel", true},
    {"launchOrvexCheckbox", "GtkCheckButton", true},
    {"buttonBox", "GtkHBox", true},
    {"cancelButton", "GtkButton", true},
    {"forwardButton", "GtkButton", true},
    {"backButton", "GtkButton", true},
};

// Picks the getter that TextOf uses. Markup and Label are read alike, but Markup also requires
// that the label is set to interpret its tags.
enum class TextKind { Markup, Label, Button, ProgressBar, ChooserTitle, WindowTitle };

// The kind must fit the object's class, because TextOf casts by kind and does not look at the
// object first.
struct TextCase {
    const char* id;
    TextKind kind;
    // The text as stored in the widget: with markup tags, with the underscore that marks a
    // mnemonic and, for stock buttons, the stock id in place of the words the user sees.
    const char* text;
};

// These are the texts before any page is set up, so counters stand at 0. Unlike kObjects the table
// need not be complete: a text without a row is simply not checked.
const TextCase kTexts[] = {
    {"mainWindow", TextKind::WindowTitle, "Orvex Download Assistant"},
    {"introductionLabel", TextKind::Markup,
     "<b>Orvex Download Assistant</b>\n\nThis assistant will guide you through downloading and installing Orvex.\n\n"
     "Please make sure you stay connected to the internet during the installation process, as Orvex components "
     "will need to be downloaded.\n\nClick Forward to continue."},
    {"licenseHeader", TextKind::Markup,
     "<b>License Agreement</b>\n    Please review and accept the license terms before downloading and installing "
     "Orvex."},
    {"componentHeader", TextKind::Markup,
     "<b>Choose Components</b>\n    Choose which Orvex components you want to download and install."},
    {"installSettingsHeader", TextKind::Markup,
     "<b>Choose Download and Install Locations</b>\n    Specify where to download and install files."},
    {"downloadingHeader", TextKind::Markup,
     "<b>Downloading</b>\n    Please wait while Orvex is being downloaded."},
    {"installingHeader", TextKind::Markup, "<b>Installing</b>\n    Please wait while Orvex is being installed."},
    {"introductionLabel1", TextKind::Markup,
     "<b>Completing Orvex Setup</b>\n\n\nOrvex has finished installing.\n\nClick Finish to close Setup.\n"},
    {"licenseCheckbox", TextKind::Button, "I _accept the terms of the License Agreement"},
    {"licensePrintButton", TextKind::Button, "gtk-print"},
    {"componentDescriptionFrameLabel", TextKind::Label, "Description"},
    {"componentDescriptionLabel", TextKind::Label, "Select a component to see its description."},
    {"componentSizeLabel", TextKind::Label, "Install space required: 0 B"},
    {"componentLoadingLabel", TextKind::Label, "Loading the component list..."},
    {"componentLoadingStatusLabel", TextKind::Label, ""},
    {"downloadLocationFrameLabel", TextKind::Label, "Specify location of files downloaded during installation"},
    {"downloadLocationTemporaryCheckbox", TextKind::Button,
     "Download files to _temporary location (will be removed on completion)"},
    {"downloadLocationCustomCheckbox", TextKind::Button, "_Download to:"},
    {"downloadLocationButton", TextKind::ChooserTitle, "Download to:"},
    {"installLocationFrameLabel", TextKind::Label, "Orvex _installation folder"},
    {"installLocationButton", TextKind::ChooserTitle, "Orvex Installation Folder"},
    {"requiredSpaceLabel", TextKind::Label, "Total space required: 0 B"},
    {"availableSpaceLabel", TextKind::Label, "Space available: 0 B"},
    {"downloadLocationPathLabel", TextKind::Label, ""},
    {"installLocationPathLabel", TextKind::Label, ""},
    {"currentDownloadProgressBar", TextKind::ProgressBar, "Downloading..."},
    {"overallDownloadProgressBar", TextKind::ProgressBar, "0 of 0 @ 0 kB/s (0 seconds remaining)"},
    {"cancelDownloadButton", TextKind::Button, "Cancel _Download"},
    {"installingProgressBar", TextKind::ProgressBar, "Installing Orvex..."},
    {"showInstallationDetailsButton", TextKind::Button, "Show _details"},
    {"launchOrvexCheckbox", TextKind::Button, "_Launch Orvex"},
    {"cancelButton", TextKind::Button, "gtk-cancel"},
    {"forwardButton", TextKind::Button, "gtk-go-forward"},
    {"backButton", TextKind::Button, "gtk-go-back"},
};

std::string TextOf(GObject* object, TextKind kind)
{
    // Stays null when the widget has no text set, or for a kind that the switch does not list.
    const char* text = nullptr;
    switch (kind) {
    case TextKind::Markup:
    case TextKind::Label:
        // get_label gives back the string as it was set, whereas get_text would strip the tags and
        // underscores that the table spells out.
        text = gtk_label_get_label(GTK_LABEL(object));
        break;
    case TextKind::Button:
        text = gtk_button_get_label(GTK_BUTTON(object));
        break;
    case TextKind::ProgressBar:
        text = gtk_progress_bar_get_text(GTK_PROGRESS_BAR(object));
        break;
    case TextKind::ChooserTitle:
        text = gtk_file_chooser_button_get_title(GTK_FILE_CHOOSER_BUTTON(object));
        break;
    case TextKind::WindowTitle:
        text = gtk_window_get_title(GTK_WINDOW(object));
        break;
    }
    // A missing text turns into a visible word, so it can't pass for an empty label and never
    // builds a string from null.
    return text ? text : "<null>";
}

bool GetBoolean(GObject* object, const char* property)
{
    // g_object_get writes a gboolean, which is an int. Passing the address of a C++ bool would let
    // it write past the variable, so the value is converted only on return.
    gboolean value = FALSE;
    g_object_get(object, property, &value, nullptr);
    return value;
}

// GtkBuilder keeps the id of objects that are not buildable (buffers) as data.
std::string IdOf(GObject* object)
{
    const char* id = GTK_IS_BUILDABLE(object) ? gtk_buildable_get_name(GTK_BUILDABLE(object))
                                              : static_cast<const char*>(g_object_get_data(object, "gtk-builder-name"));
    // An object without an id still enters the set under this text, which no row has, so the
    // comparison of ids fails and doesn't overlook it.
    return id ? id : "<no id>";
}

// Scans the definition as plain text instead of asking the builder, so it lists each name that is
// written there, whether or not it could be connected. A handler used by several signals appears
// once in the set.
std::set<std::string> HandlerNamesOfDefinition()
{
    std::set<std::string> names;
    const std::string definition = g_GladeUI;
    const std::string opening = "handler=\"";
    // For handler="GoBack" found at 0, at moves on to 9, the closing quote is at 15, and the 6
    // characters between them are the name. The next search starts at 16, behind the quote, so the
    // loop always moves forward.
    for (size_t at = definition.find(opening); at != std::string::npos; at = definition.find(opening, at)) {
        at += opening.size();
        const size_t end = definition.find('"', at);
        // Without a closing quote there is no name to cut out, and end + 1 would wrap round to 0
        // and start the scan again.
        if (end == std::string::npos)
            break;
        // An empty name is left out, since it names no function to look for.
        if (end > at)
            names.insert(definition.substr(at, end - at));
        at = end + 1;
    }
    return names;
}

class WizardDefinition : public ::testing::Test {
protected:
    void SetUp() override
    {
        // A skip here also shows in the output of the child process that the strict test starts,
        // and that test looks for it.
        if (!testing_support::InitGtkForTests())
            GTEST_SKIP() << "no display";
        ASSERT_TRUE(window.IsOpen());
    }

    // Returns any object of the definition, not just widgets, so buffers and stores can be looked
    // up as well. An unknown id gives null, which the tests check before they use the object.
    GObject* Object(const char* id) { return gtk_builder_get_object(window.Builder(), id); }

    WizardWindow window;
};

} // namespace

TEST_F(WizardDefinition, DefinesExactlyTheIdsWithTheirClassesAndVisibility)
{
    std::set<std::string> expected;
    for (const ObjectCase& entry : kObjects) {
        SCOPED_TRACE(entry.id);
        expected.insert(entry.id);
        GObject* object = Object(entry.id);
        // Must be fatal: the lines below read the object's type, which would crash on null. One
        // missing id therefore ends the test before the full comparison of ids.
        ASSERT_NE(object, nullptr);
        // Compares the name of the object's own type, so a widget replaced by one of a derived
        // class is noticed.
        EXPECT_STREQ(G_OBJECT_TYPE_NAME(object), entry.className);
        if (GTK_IS_WIDGET(object)) {
            EXPECT_EQ(gtk_widget_get_visible(GTK_WIDGET(object)), entry.visible);
        }
    }

    std::set<std::string> defined;
    // The caller owns the list but not the objects in it, so only the list is freed afterwards.
    GSList* objects = gtk_builder_get_objects(window.Builder());
    for (GSList* item = objects; item; item = item->next)
        defined.insert(IdOf(G_OBJECT(item->data)));
    g_slist_free(objects);
    // Comparing whole sets catches what the loop above can't: objects in the definition that the
    // table does not know.
    EXPECT_EQ(defined, expected);
}

// Every widget id the sources look up, so a mistyped id fails here and not on
// a user's screen.
TEST_F(WizardDefinition, EveryIdTheSourcesLookUpIsDefined)
{
    // Matches only calls with a literal id. A lookup through a variable is not seen, nor is
    // gtk_builder_get_object, which is spelled differently.
    const std::string pattern = "GetObject(\"";
    size_t lookups = 0;
    // The two strings are joined by the compiler, so the build must define ORVEX_SOURCE_DIR as a
    // quoted string.
    const std::string sources = ORVEX_SOURCE_DIR "/src";
    for (const std::string& file : testing_support::FilesBelow(sources)) {
        const std::string path = sources + "/" + file;
        const std::string text = testing_support::ReadFile(path);
        for (size_t at = text.find(pattern); at != std::string::npos; at = text.find(pattern, at + 1)) {
            const size_t start = at + pattern.size();
            // The id runs up to the next quote: in GetObject("backButton") found at 0, start is
            // 11, the quote is at 21 and the 10 characters between them are the id.
            const std::string id = text.substr(start, text.find('"', start) - start);
            ++lookups;
            EXPECT_NE(Object(id.c_str()), nullptr) << path << " looks up '" << id << "'";
        }
    }
    // With a wrong folder or a changed spelling of the calls the loop would check nothing and
    // pass, so a minimum number of lookups is required.
    EXPECT_GT(lookups, 10u) << "the sources were not found";
}

TEST_F(WizardDefinition, TextsAreExact)
{
    for (const TextCase& entry : kTexts) {
        SCOPED_TRACE(entry.id);
        GObject* object = Object(entry.id);
        // Stops before TextOf casts the object, and the trace above names the id in the failure
        // message.
        ASSERT_NE(object, nullptr);
        EXPECT_EQ(TextOf(object, entry.kind), entry.text);
        if (entry.kind == TextKind::Markup) {
            // The tags alone are not enough: without this setting the label would show "<b>" to
            // the user as plain characters.
            EXPECT_TRUE(gtk_label_get_use_markup(GTK_LABEL(object)));
        }
    }
    // These four carry stock ids as labels. Only with use-stock set does GTK turn an id such as
    // "gtk-cancel" into its words; otherwise the id itself would be on the button.
    for (const char* id : {"licensePrintButton", "cancelButton", "forwardButton", "backButton"})
        EXPECT_TRUE(GetBoolean(Object(id), "use-stock")) << id;
}

TEST_F(WizardDefinition, PagesAreInOrderWithoutTabs)
{
    GtkNotebook* notebook = GTK_NOTEBOOK(Object("contentPane"));
    EXPECT_FALSE(gtk_notebook_get_show_tabs(notebook));
    // A page's place here is the number that the state manager uses for it: 1 is the license, 2
    // the components, 6 the completion page. Moving a page in the definition would run one page's
    // set-up while another is shown.
    const char* const pages[] = {"introductionLabel", "licenseViewBox", "componentViewBox", "installSettingsBox",
                                 "downloadingBox", "installingBox", "completionBox"};
    // Fatal, because a different count would leave the list above out of step with the pages that
    // the loop asks for.
    ASSERT_EQ(gtk_notebook_get_n_pages(notebook), 7);
    for (int page = 0; page < 7; ++page)
        EXPECT_EQ(gtk_notebook_get_nth_page(notebook, page), window.Widget(pages[page])) << page;
    // The notebook must open on the introduction before any code has chosen a page.
    EXPECT_EQ(gtk_notebook_get_current_page(notebook), 0);
}

TEST_F(WizardDefinition, InitialStates)
{
    // The box starts clear, so nobody gets past the license page without ticking it.
    EXPECT_FALSE(gtk_toggle_button_get_active(GTK_TOGGLE_BUTTON(Object("licenseCheckbox"))));
    EXPECT_TRUE(gtk_toggle_button_get_active(GTK_TOGGLE_BUTTON(Object("downloadLocationTemporaryCheckbox"))));
    EXPECT_FALSE(gtk_toggle_button_get_active(GTK_TOGGLE_BUTTON(Object("downloadLocationCustomCheckbox"))));
    // Radio buttons of one group return the same list, so equal pointers mean that choosing one
    // button clears the other. In separate groups both download choices could be on at once.
    EXPECT_EQ(gtk_radio_button_get_group(GTK_RADIO_BUTTON(Object("downloadLocationCustomCheckbox"))),
              gtk_radio_button_get_group(GTK_RADIO_BUTTON(Object("downloadLocationTemporaryCheckbox"))));
    EXPECT_FALSE(gtk_toggle_button_get_active(GTK_TOGGLE_BUTTON(Object("showInstallationDetailsButton"))));
    EXPECT_TRUE(gtk_toggle_button_get_active(GTK_TOGGLE_BUTTON(Object("launchOrvexCheckbox"))));

    // Both choosers must pick folders: in the file mode the user could choose a file where the
    // wizard needs a folder.
    for (const char* id : {"downloadLocationButton", "installLocationButton"})
        EXPECT_EQ(gtk_file_chooser_get_action(GTK_FILE_CHOOSER(Object(id))), GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER)
            << id;

    // Each view is paired with the buffer that the code fills by id. A view joined to another
    // buffer would stay empty although the text was set.
    const std::pair<const char*, const char*> views[] = {{"licenseTextView", "licenseTextBuffer"},
                                                         {"installationDetailsTextView", "installationDetailsBuffer"}};
    for (const auto& view : views) {
        GtkTextView* textView = GTK_TEXT_VIEW(Object(view.first));
        EXPECT_EQ(G_OBJECT(gtk_text_view_get_buffer(textView)), Object(view.second)) << view.first;
        // The texts are for reading only; the user may neither type into them nor see a cursor
        // that suggests it.
        EXPECT_FALSE(gtk_text_view_get_editable(textView)) << view.first;
        EXPECT_FALSE(gtk_text_view_get_cursor_visible(textView)) << view.first;
    }

    GtkTreeView* list = GTK_TREE_VIEW(Object("componentList"));
    GtkTreeModel* store = GTK_TREE_MODEL(Object("componentListStore"));
    EXPECT_EQ(gtk_tree_view_get_model(list), store);
    EXPECT_FALSE(gtk_tree_view_get_headers_visible(list));
    // Typing in the list searches column 1, a text column; column 0 holds a boolean and offers
    // nothing to type.
    EXPECT_EQ(gtk_tree_view_get_search_column(list), 1);
    // The definition leaves the visible columns to the code. One defined here as well would appear
    // in addition to those.
    EXPECT_EQ(gtk_tree_view_get_n_columns(list), 0u);
    // Fatal, since the type checks below ask for columns 0 to 2. Code that fills rows passes
    // values by column number, so order and types must both stay as they are.
    ASSERT_EQ(gtk_tree_model_get_n_columns(store), 3);
    EXPECT_EQ(gtk_tree_model_get_column_type(store, 0), G_TYPE_BOOLEAN);
    EXPECT_EQ(gtk_tree_model_get_column_type(store, 1), G_TYPE_STRING);
    EXPECT_EQ(gtk_tree_model_get_column_type(store, 2), G_TYPE_STRING);

    GtkWindow* mainWindow = GTK_WINDOW(Object("mainWindow"));
    // Enter activates the default widget, and the focus starts there too, so a user can go forward
    // by keyboard at once.
    EXPECT_EQ(gtk_window_get_default_widget(mainWindow), window.Widget("forwardButton"));
    EXPECT_EQ(gtk_window_get_focus(mainWindow), window.Widget("forwardButton"));
}

// GtkBuilder connects handlers by looking their names up in the running program,
// where the wizard module is loaded into the global scope; a handler missing
// from the module's dynamic symbols fails only at run time.
TEST(WizardHandlers, EveryHandlerIsExportedByTheWizardModule)
{
    // Kept by hand next to the names found in the definition. A signal added, renamed or removed
    // there must be changed here too, which makes a mistyped handler fail already in this
    // comparison.
    const std::set<std::string> expected = {"OnMainWindowShown", "OnMainWindowDeleted", "RunUIForState",
                                            "GoForward", "GoBack", "CancelEverything",
                                            "OnLicenseAcceptanceToggled", "OnDownloadLocationTypeToggled",
                                            "OnDownloadLocationChanged", "OnInstallLocationChanged",
                                            "OnCancelDownloadClicked", "OnShowInstallationDetailsButtonToggled",
                                            "OnProgressBarTextChanged", "OnFolderDialogShown", "OnKeyEventOnPage",
                                            "OnKeyboardLeftWindow", "OnPageShownForKeys"};
    const std::set<std::string> handlers = HandlerNamesOfDefinition();
    EXPECT_EQ(handlers, expected);

    testing_support::ProgramRun run;
    // Lists only the dynamic symbols that the module defines itself. A name that it merely uses
    // from elsewhere is left out, as is a function hidden from the dynamic table.
    auto symbols = testing_support::RunProgram({"nm", "-D", "--defined-only", ORVEX_WIZARD_MODULE}, run);
    ASSERT_EQ(symbols.exitStatus, 0) << symbols.err;
    std::set<std::string> exportedFunctions;
    for (const std::string& line : testing_support::SplitLines(symbols.out)) {
        char type = 0;
        char name[256] = "";
        // From "0000000000001a40 T GoBack" the address is skipped, the type is T and the name
        // GoBack. T is a global function and W a weak one; data symbols are passed over. The limit
        // of 255 leaves room for the closing zero in name.
        if (sscanf(line.c_str(), "%*s %c %255s", &type, name) == 2 && (type == 'T' || type == 'W'))
            exportedFunctions.insert(name);
    }
    // nm prints names as they are in the module, so a handler with C++ linkage would be listed
    // under its mangled name and counted as missing here.
    for (const std::string& handler : handlers)
        EXPECT_EQ(exportedFunctions.count(handler), 1u) << handler;
    // The one class of the definition that is the wizard's own is found the same way.
    EXPECT_EQ(exportedFunctions.count("orvex_disclosure_button_get_type"), 1u);
}

// The definition tests again in a child process where any GLib or GTK warning
// aborts: loading, building every widget and connecting every handler is silent.
TEST(WizardDefinitionStrict, LoadsWithoutAnyWarning)
{
    if (!testing_support::InitGtkForTests())
        GTEST_SKIP() << "no display";
    char self[PATH_MAX] = "";
    // readlink adds no closing zero and cuts off what doesn't fit, so one byte is kept free and
    // the zero is written below at the returned length. On failure the length is -1, which must
    // not be used as an index.
    ssize_t length = readlink("/proc/self/exe", self, sizeof self - 1);
    ASSERT_GT(length, 0);
    self[length] = '\0';

    testing_support::ProgramRun run;
    run.withDisplay = true;
    // Set for the child only: this process goes on after a warning, while the child aborts and so
    // returns a status other than 0.
    run.environment["G_DEBUG"] = "fatal-warnings";
    // The dot in the filter keeps WizardDefinitionStrict and WizardHandlers out. Otherwise the
    // child would run this test again and start a child of its own.
    auto result = testing_support::RunProgram({self, "--gtest_filter=WizardDefinition.*"}, run);
    EXPECT_EQ(result.exitStatus, 0) << result.out << result.err;
    // The exit status alone is not enough, since a run in which the tests were skipped also ends
    // with 0. The summary must report a pass and no skipped test may appear.
    EXPECT_NE(result.out.find("[  PASSED  ]"), std::string::npos) << result.out;
    EXPECT_EQ(result.out.find("[  SKIPPED ]"), std::string::npos) << result.out;
}
