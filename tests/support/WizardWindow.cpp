/*
 * Opens the real wizard window for tests, reads what its dialogs and Forward button show, and
 * answers those dialogs. OpenWizard and CloseWizard bracket a test: between them the builder is
 * the process-wide current one, which ReadForward reaches through GetObject, so it needs an open
 * window. The RAII class and the gtest fixture both wrap that pair and add resets of the shared
 * page state. Dialogs are found by scanning GTK's list of top-level windows, and reading and
 * pressing share one search for the buttons that carry a response.
 */
#include "support/WizardWindow.h"

#include <cstring>

#include "common/Resources.h"
#include "install/Locations.h"
#include "support/CatalogueFixtures.h"
#include "support/GtkSupport.h"
#include "support/TestSupport.h"
#include "wizard/Builder.h"
#include "wizard/StateManager.h"
#include "wizard/WizardOutput.h"

namespace testing_support {

// The builder becomes current and wizard mode starts only after the definition has loaded, so a
// null return leaves both as they were.
GtkBuilder* OpenWizard(WizardHandlers handlers)
{
    if (!InitGtkForTests())
        return nullptr;
    GtkBuilder* builder = gtk_builder_new();
    if (!gtk_builder_add_from_string(builder, g_GladeUI, -1, nullptr)) {
        g_object_unref(builder);
        return nullptr;
    }
    // GTK looks the handler names up among the running program's own symbols, so a connected
    // window needs the handlers linked in and exported.
    if (handlers == WizardHandlers::Connected)
        gtk_builder_connect_signals(builder, nullptr);
    SetBuilder(builder);
    UseWizardMode();
    return builder;
}

// Null skips only the destruction: console mode returns and the current builder is cleared either
// way.
void CloseWizard(GtkBuilder* builder)
{
    UseConsoleMode();
    SetBuilder(nullptr);
    if (!builder)
        return;
    // GTK keeps its own reference to a top-level window, so dropping the builder alone would leave
    // it alive. The lookup needs the builder, hence destroy first, unref second.
    gtk_widget_destroy(GTK_WIDGET(gtk_builder_get_object(builder, "mainWindow")));
    g_object_unref(builder);
}

WizardWindow::WizardWindow()
{
    m_builder = OpenWizard(WizardHandlers::Connected);
    if (m_builder) {
        StateManager::Reset();
        ResetInstallationSettings();
    }
}

WizardWindow::~WizardWindow()
{
    // Both resets run while the window is still open and current, and also when it never opened.
    StateManager::Reset();
    ResetInstallationSettings();
    if (m_builder)
        CloseWizard(m_builder);
}

GtkWidget* WizardWindow::Widget(const char* id) const
{
    // An id the definition lacks gives null, which the cast passes on without a warning.
    return GTK_WIDGET(gtk_builder_get_object(m_builder, id));
}

int WizardWindow::CurrentPage() const
{
    return gtk_notebook_get_current_page(GTK_NOTEBOOK(Widget("contentPane")));
}

std::string BufferText(GtkTextBuffer* buffer, bool includeHidden)
{
    GtkTextIter start, end;
    gtk_text_buffer_get_bounds(buffer, &start, &end);
    char* text = gtk_text_buffer_get_text(buffer, &start, &end, includeHidden);
    std::string result = text;
    g_free(text);
    return result;
}

GtkDialog* VisibleDialog(GType type)
{
    GtkDialog* found = nullptr;
    // The list is newly allocated but its windows are borrowed, so only the list is freed.
    GList* windows = gtk_window_list_toplevels();
    for (GList* item = windows; item && !found; item = item->next) {
        if (GTK_IS_DIALOG(item->data) && G_TYPE_CHECK_INSTANCE_TYPE(item->data, type) &&
            gtk_widget_get_visible(GTK_WIDGET(item->data)))
            found = GTK_DIALOG(item->data);
    }
    g_list_free(windows);
    return found;
}

std::vector<GtkDialog*> NewDialogsTitled(const char* title)
{
    std::vector<GtkDialog*> found;
    GList* windows = gtk_window_list_toplevels();
    for (GList* item = windows; item; item = item->next) {
        GtkWindow* window = GTK_WINDOW(item->data);
        const char* shown = gtk_window_get_title(window);
        // With a title given, an untitled dialog is skipped before strcmp could see its null.
        if (!GTK_IS_DIALOG(window) || (title && (!shown || strcmp(shown, title) != 0)) ||
            !gtk_widget_get_visible(GTK_WIDGET(window)) || g_object_get_data(G_OBJECT(window), "answered"))
            continue;
        // Any non-null value serves as the mark, and it lasts as long as the window. With two
        // "Error" dialogs open, the first call returns both and the next none; a third opened
        // later comes back alone.
        g_object_set_data(G_OBJECT(window), "answered", window);
        found.push_back(GTK_DIALOG(window));
    }
    g_list_free(windows);
    return found;
}

namespace {

// Uses forall so that internal children are reached too. The descent stops at a button, and the
// vector travels through the data pointer because a GTK callback cannot capture.
void CollectButtons(GtkWidget* widget, std::vector<GtkWidget*>& buttons)
{
    if (GTK_IS_BUTTON(widget)) {
        buttons.push_back(widget);
        return;
    }
    if (GTK_IS_CONTAINER(widget))
        gtk_container_forall(
            GTK_CONTAINER(widget),
            [](GtkWidget* child, gpointer data) {
                CollectButtons(child, *static_cast<std::vector<GtkWidget*>*>(data));
            },
            &buttons);
}

// The buttons that answer the dialog, left to right.
std::vector<GtkWidget*> ResponseButtons(GtkDialog* dialog)
{
    std::vector<GtkWidget*> all;
    CollectButtons(GTK_WIDGET(dialog), all);
    std::vector<GtkWidget*> answering;
    // GTK reports GTK_RESPONSE_NONE for a button that was never given a response, such as one
    // merely placed in the content.
    for (GtkWidget* button : all)
        if (gtk_dialog_get_response_for_widget(dialog, button) != GTK_RESPONSE_NONE)
            answering.push_back(button);
    return answering;
}

// Depth first, so the first expander met wins and later ones are ignored.
GtkWidget* FindExpander(GtkWidget* widget)
{
    if (GTK_IS_EXPANDER(widget))
        return widget;
    GtkWidget* found = nullptr;
    if (GTK_IS_CONTAINER(widget)) {
        GList* children = gtk_container_get_children(GTK_CONTAINER(widget));
        for (GList* child = children; child && !found; child = child->next)
            found = FindExpander(GTK_WIDGET(child->data));
        g_list_free(children);
    }
    return found;
}

// Only for string properties: g_object_get writes a newly allocated char* through the pointer,
// which is freed here after copying.
std::string StringProperty(GObject* object, const char* name)
{
    char* value = nullptr;
    g_object_get(object, name, &value, nullptr);
    std::string text = value ? value : "";
    g_free(value);
    return text;
}

} // namespace

DialogView ReadDialog(GtkDialog* dialog)
{
    DialogView view;
    const char* title = gtk_window_get_title(GTK_WINDOW(dialog));
    view.title = title ? title : "";
    if (GTK_IS_MESSAGE_DIALOG(dialog)) {
        view.primary = StringProperty(G_OBJECT(dialog), "text");
        view.secondary = StringProperty(G_OBJECT(dialog), "secondary-text");
    }
    GtkWidget* defaultWidget = gtk_window_get_default_widget(GTK_WINDOW(dialog));
    for (GtkWidget* button : ResponseButtons(dialog)) {
        const char* label = gtk_button_get_label(GTK_BUTTON(button));
        view.buttons.push_back(label ? label : "");
        if (button == defaultWidget)
            view.defaultButton = label ? label : "";
    }
    // The bin's child is the expander's content, not its title. Only a label placed directly
    // inside is read; an empty expander or a nested layout leaves details empty.
    if (GtkWidget* expander = FindExpander(GTK_WIDGET(dialog))) {
        GtkWidget* child = gtk_bin_get_child(GTK_BIN(expander));
        if (GTK_IS_LABEL(child))
            view.details = gtk_label_get_text(GTK_LABEL(child));
    }
    return view;
}

// The match is exact, underscores included: "OK" does not find "_OK". Of two equal labels the
// first is clicked.
bool PressDialogButton(GtkDialog* dialog, const std::string& label)
{
    for (GtkWidget* button : ResponseButtons(dialog)) {
        const char* shown = gtk_button_get_label(GTK_BUTTON(button));
        if (shown && label == shown) {
            // The click's handlers run before this call returns and may destroy the dialog, so
            // nothing touches the buttons afterwards.
            gtk_button_clicked(GTK_BUTTON(button));
            return true;
        }
    }
    return false;
}

// A label counts only when it is shown and names Forward as what it describes.
static bool DescribesForward(AtkObject* label, AtkObject* forward)
{
    // The set is a new reference and owns the relation and its target array, so it is released
    // only after the loop.
    AtkRelationSet* relations = atk_object_ref_relation_set(label);
    AtkRelation* relation = atk_relation_set_get_relation_by_type(relations, ATK_RELATION_DESCRIPTION_FOR);
    GPtrArray* targets = relation ? atk_relation_get_target(relation) : nullptr;
    bool found = false;
    for (guint index = 0; targets && index < targets->len; ++index)
        found = found || g_ptr_array_index(targets, index) == forward;
    g_object_unref(relations);
    return found;
}

ForwardView ReadForward()
{
    GtkWidget* button = GTK_WIDGET(GetObject("forwardButton"));
    AtkObject* forward = gtk_widget_get_accessible(button);
    ForwardView view;
    view.sensitive = gtk_widget_get_sensitive(button);
    const char* description = atk_object_get_description(forward);
    view.description = description ? description : "";
    AtkRelationSet* relations = atk_object_ref_relation_set(forward);
    AtkRelation* described = atk_relation_set_get_relation_by_type(relations, ATK_RELATION_DESCRIBED_BY);
    GPtrArray* targets = described ? atk_relation_get_target(described) : nullptr;
    for (guint index = 0; targets && index < targets->len; ++index) {
        AtkObject* target = ATK_OBJECT(g_ptr_array_index(targets, index));
        GtkWidget* label = gtk_accessible_get_widget(GTK_ACCESSIBLE(target));
        // This reads the label's own visible flag, not whether it is on screen, so a label inside
        // a hidden parent still counts.
        if (GTK_IS_LABEL(label) && gtk_widget_get_visible(label) && DescribesForward(target, forward))
            view.reasons.push_back(gtk_label_get_text(GTK_LABEL(label)));
    }
    g_object_unref(relations);
    return view;
}

} // namespace testing_support

namespace catalogue_testing {

void WizardCatalogueTest::SetUp()
{
    // The skip returns from SetUp with builder still null, and gtest runs TearDown all the same.
    if (!testing_support::InitGtkForTests())
        GTEST_SKIP() << "no display";
    builder = testing_support::OpenWizard(testing_support::WizardHandlers::Unconnected);
    ASSERT_NE(builder, nullptr) << "the UI definition does not load";
}

void WizardCatalogueTest::TearDown()
{
    if (!builder)
        return;
    // The catalogue is reset while the window is still current; the page state is reset after it
    // has closed.
    ResetCatalogue();
    testing_support::CloseWizard(builder);
    StateManager::Reset();
}

} // namespace catalogue_testing
