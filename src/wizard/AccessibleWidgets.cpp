#include "wizard/AccessibleWidgets.h"

#include <gtk/gtk-a11y.h>

#include <set>

// A toggle button whose accessible adds "expandable" and, while it is active,
// "expanded": a screen reader then reads it as a part of the page that opens.
struct OrvexDisclosureButton {
    GtkToggleButton parent;
};
struct OrvexDisclosureButtonClass {
    GtkToggleButtonClass parent;
};
struct OrvexDisclosureButtonAccessible {
    GtkToggleButtonAccessible parent;
};
struct OrvexDisclosureButtonAccessibleClass {
    GtkToggleButtonAccessibleClass parent;
};

// A toggle renderer whose cells add "checkable" to the "checked" GTK reports.
struct OrvexTickRenderer {
    GtkCellRendererToggle parent;
};
struct OrvexTickRendererClass {
    GtkCellRendererToggleClass parent;
};
struct OrvexTickCellAccessible {
    GtkBooleanCellAccessible parent;
};
struct OrvexTickCellAccessibleClass {
    GtkBooleanCellAccessibleClass parent;
};

// A combo box takes the focus on a button inside it that its accessible does not
// list (a folder chooser's is one): the combo box's accessible reports the focus.
struct OrvexComboAccessible {
    GtkComboBoxAccessible parent;
};
struct OrvexComboAccessibleClass {
    GtkComboBoxAccessibleClass parent;
};

// Where an accessible keeps the name it made, for as long as it lives.
static const char kNameKey[] = "orvex-made-name";
// Set on a chooser's combo box once it shows the name of a folder not made yet.
static const char kFolderNamedKey[] = "orvex-folder-named";

extern "C" {
G_DEFINE_TYPE(OrvexComboAccessible, orvex_combo_accessible, GTK_TYPE_COMBO_BOX_ACCESSIBLE)
G_DEFINE_TYPE(OrvexDisclosureButtonAccessible, orvex_disclosure_button_accessible, GTK_TYPE_TOGGLE_BUTTON_ACCESSIBLE)
G_DEFINE_TYPE(OrvexDisclosureButton, orvex_disclosure_button, GTK_TYPE_TOGGLE_BUTTON)
G_DEFINE_TYPE(OrvexTickCellAccessible, orvex_tick_cell_accessible, GTK_TYPE_BOOLEAN_CELL_ACCESSIBLE)
G_DEFINE_TYPE(OrvexTickRenderer, orvex_tick_renderer, GTK_TYPE_CELL_RENDERER_TOGGLE)
}

static AtkStateSet* DisclosureStates(AtkObject* accessible)
{
    AtkStateSet* states =
        ATK_OBJECT_CLASS(orvex_disclosure_button_accessible_parent_class)->ref_state_set(accessible);
    GtkWidget* button = gtk_accessible_get_widget(GTK_ACCESSIBLE(accessible));
    if (!button)
        return states;
    atk_state_set_add_state(states, ATK_STATE_EXPANDABLE);
    if (gtk_toggle_button_get_active(GTK_TOGGLE_BUTTON(button)))
        atk_state_set_add_state(states, ATK_STATE_EXPANDED);
    return states;
}

static void orvex_disclosure_button_accessible_class_init(OrvexDisclosureButtonAccessibleClass* type)
{
    ATK_OBJECT_CLASS(type)->ref_state_set = DisclosureStates;
}

static void orvex_disclosure_button_accessible_init(OrvexDisclosureButtonAccessible*) {}

// Screen readers that keep the states they were told follow the change too.
static void DisclosureToggled(GtkToggleButton* button)
{
    if (GTK_TOGGLE_BUTTON_CLASS(orvex_disclosure_button_parent_class)->toggled)
        GTK_TOGGLE_BUTTON_CLASS(orvex_disclosure_button_parent_class)->toggled(button);
    atk_object_notify_state_change(gtk_widget_get_accessible(GTK_WIDGET(button)), ATK_STATE_EXPANDED,
                                   gtk_toggle_button_get_active(button));
}

static void orvex_disclosure_button_class_init(OrvexDisclosureButtonClass* type)
{
    GTK_TOGGLE_BUTTON_CLASS(type)->toggled = DisclosureToggled;
    gtk_widget_class_set_accessible_type(GTK_WIDGET_CLASS(type), orvex_disclosure_button_accessible_get_type());
}

static void orvex_disclosure_button_init(OrvexDisclosureButton*) {}

static const char kRefusalKey[] = "orvex-tick-refusal";

static AtkStateSet* TickCellStates(AtkObject* accessible)
{
    AtkStateSet* states = ATK_OBJECT_CLASS(orvex_tick_cell_accessible_parent_class)->ref_state_set(accessible);
    atk_state_set_add_state(states, ATK_STATE_CHECKABLE);
    return states;
}

// The cell's row and column in its table, false when it is in none (yet). GTK 3's
// tree view places its cells only through the table's index calls.
static bool TickCellPlace(AtkObject* cell, AtkTable*& table, int& row, int& column)
{
    AtkObject* parent = atk_object_get_parent(cell);
    const int index = atk_object_get_index_in_parent(cell);
    if (!ATK_IS_TABLE(parent) || index < 0)
        return false;
    table = ATK_TABLE(parent);
    G_GNUC_BEGIN_IGNORE_DEPRECATIONS
    row = atk_table_get_row_at_index(table, index);
    column = atk_table_get_column_at_index(table, index);
    G_GNUC_END_IGNORE_DEPRECATIONS
    return row >= 0 && column >= 0;
}

// The names of the row's other cells: a tick alone says nothing of what it installs.
static const char* TickCellName(AtkObject* cell)
{
    AtkTable* table;
    int row, column;
    if (!TickCellPlace(cell, table, row, column))
        return ATK_OBJECT_CLASS(orvex_tick_cell_accessible_parent_class)->get_name(cell);
    GString* name = g_string_new(nullptr);
    for (int other = 0; other < atk_table_get_n_columns(table); ++other) {
        if (other == column)
            continue;
        AtkObject* neighbour = atk_table_ref_at(table, row, other);
        const char* text = neighbour ? atk_object_get_name(neighbour) : nullptr;
        if (text && *text)
            g_string_append_printf(name, "%s%s", name->len ? " " : "", text);
        if (neighbour)
            g_object_unref(neighbour);
    }
    // Kept with the cell: the caller does not own what it is given.
    char* kept = g_string_free(name, FALSE);
    g_object_set_data_full(G_OBJECT(cell), kNameKey, kept, g_free);
    return kept;
}

static const char* TickCellDescription(AtkObject* cell)
{
    GtkCellRenderer* renderer = nullptr;
    g_object_get(cell, "renderer", &renderer, nullptr);
    const TickRefusal whyNot =
        renderer ? reinterpret_cast<TickRefusal>(g_object_get_data(G_OBJECT(renderer), kRefusalKey)) : nullptr;
    if (renderer)
        g_object_unref(renderer);
    AtkTable* table;
    int row, column;
    const char* refusal = whyNot && TickCellPlace(cell, table, row, column) ? whyNot(row) : nullptr;
    return refusal ? refusal : ATK_OBJECT_CLASS(orvex_tick_cell_accessible_parent_class)->get_description(cell);
}

static void orvex_tick_cell_accessible_class_init(OrvexTickCellAccessibleClass* type)
{
    ATK_OBJECT_CLASS(type)->ref_state_set = TickCellStates;
    ATK_OBJECT_CLASS(type)->get_name = TickCellName;
    ATK_OBJECT_CLASS(type)->get_description = TickCellDescription;
}

static void orvex_tick_cell_accessible_init(OrvexTickCellAccessible*) {}

static void orvex_tick_renderer_class_init(OrvexTickRendererClass* type)
{
    gtk_cell_renderer_class_set_accessible_type(GTK_CELL_RENDERER_CLASS(type),
                                                orvex_tick_cell_accessible_get_type());
}

static void orvex_tick_renderer_init(OrvexTickRenderer*) {}

static bool FocusIsInside(GtkWidget* combo)
{
    GtkWidget* toplevel = gtk_widget_get_toplevel(combo);
    GtkWidget* focus = GTK_IS_WINDOW(toplevel) ? gtk_window_get_focus(GTK_WINDOW(toplevel)) : nullptr;
    return focus && gtk_widget_has_focus(focus) && gtk_widget_is_ancestor(focus, combo);
}

// What GTK's folder chooser shows for a folder it cannot look at (one not made
// yet), in the language GTK speaks.
static const char* NoFolderText()
{
    return g_dgettext("gtk30", "(None)");
}

// The name of the folder a chooser holds, a new string; null when it holds none.
static char* ChosenFolderName(GtkWidget* chooser)
{
    GFile* folder = GTK_IS_FILE_CHOOSER(chooser) ? gtk_file_chooser_get_file(GTK_FILE_CHOOSER(chooser)) : nullptr;
    char* name = folder ? g_file_get_basename(folder) : nullptr;
    if (folder)
        g_object_unref(folder);
    return name;
}

static const char* ComboName(AtkObject* accessible)
{
    const char* shown = ATK_OBJECT_CLASS(orvex_combo_accessible_parent_class)->get_name(accessible);
    GtkWidget* combo = gtk_accessible_get_widget(GTK_ACCESSIBLE(accessible));
    if (!combo || g_strcmp0(shown, NoFolderText()) != 0)
        return shown;
    char* name = ChosenFolderName(gtk_widget_get_parent(combo));
    if (!name)
        return shown;
    // Kept with the accessible: the caller does not own what it is given.
    g_object_set_data_full(G_OBJECT(accessible), kNameKey, name, g_free);
    return name;
}

static AtkStateSet* ComboStates(AtkObject* accessible)
{
    AtkStateSet* states = ATK_OBJECT_CLASS(orvex_combo_accessible_parent_class)->ref_state_set(accessible);
    GtkWidget* combo = gtk_accessible_get_widget(GTK_ACCESSIBLE(accessible));
    if (combo && FocusIsInside(combo))
        atk_state_set_add_state(states, ATK_STATE_FOCUSED);
    return states;
}

// The focus entering or leaving the button inside changes the combo box's child
// with the focus; a screen reader that keeps states hears of it.
static void ComboFocusChildChanged(GtkContainer* combo, GtkWidget*, gpointer)
{
    atk_object_notify_state_change(gtk_widget_get_accessible(GTK_WIDGET(combo)), ATK_STATE_FOCUSED,
                                   FocusIsInside(GTK_WIDGET(combo)));
}

static void ComboAccessibleInitialize(AtkObject* accessible, gpointer widget)
{
    ATK_OBJECT_CLASS(orvex_combo_accessible_parent_class)->initialize(accessible, widget);
    g_signal_connect_after(widget, "set-focus-child", G_CALLBACK(ComboFocusChildChanged), nullptr);
}

static void orvex_combo_accessible_class_init(OrvexComboAccessibleClass* type)
{
    ATK_OBJECT_CLASS(type)->ref_state_set = ComboStates;
    ATK_OBJECT_CLASS(type)->get_name = ComboName;
    ATK_OBJECT_CLASS(type)->initialize = ComboAccessibleInitialize;
}

static void orvex_combo_accessible_init(OrvexComboAccessible*) {}

// The chooser's own text for a folder it cannot look at gives way to the
// folder's name; the rows of its menu keep theirs.
static void ShowFolderName(GtkCellLayout* combo, GtkCellRenderer* cell, GtkTreeModel*, GtkTreeIter*, gpointer)
{
    g_autofree char* text = nullptr;
    g_object_get(cell, "text", &text, nullptr);
    if (g_strcmp0(text, NoFolderText()) != 0)
        return;
    g_autofree char* name = ChosenFolderName(gtk_widget_get_parent(GTK_WIDGET(combo)));
    if (name)
        g_object_set(cell, "text", name, nullptr);
}

static void NameFolderInCombo(GtkWidget* child, gpointer)
{
    if (!GTK_IS_COMBO_BOX(child) || g_object_get_data(G_OBJECT(child), kFolderNamedKey))
        return;
    GList* cells = gtk_cell_layout_get_cells(GTK_CELL_LAYOUT(child));
    for (GList* cell = cells; cell; cell = cell->next) {
        if (GTK_IS_CELL_RENDERER_TEXT(cell->data))
            gtk_cell_layout_set_cell_data_func(GTK_CELL_LAYOUT(child), GTK_CELL_RENDERER(cell->data), ShowFolderName,
                                               nullptr, nullptr);
    }
    g_list_free(cells);
    g_object_set_data(G_OBJECT(child), kFolderNamedKey, GINT_TO_POINTER(1));
}

void ShowNameOfFolderNotMadeYet(GtkFileChooserButton* chooser)
{
    gtk_container_forall(GTK_CONTAINER(chooser), NameFolderInCombo, nullptr);
}

// The default theme draws a progress bar's text at 40% of the text colour,
// light grey on the window's grey (under 3:1); the full colour reads at well
// over 4.5:1 in light and dark themes alike.
static const char kReadableProgressText[] = "progressbar { color: @theme_fg_color; }";

static void UseReadableProgressText()
{
    static GtkCssProvider* provider = nullptr;
    GdkScreen* screen = gdk_screen_get_default();
    if (provider || !screen)
        return;
    provider = gtk_css_provider_new();
    gtk_css_provider_load_from_data(provider, kReadableProgressText, -1, nullptr);
    gtk_style_context_add_provider_for_screen(screen, GTK_STYLE_PROVIDER(provider),
                                              GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
}

void RegisterAccessibleWidgets()
{
    UseReadableProgressText();
    g_type_ensure(orvex_disclosure_button_get_type());
    // Every combo box of the window is a folder chooser's.
    gtk_widget_class_set_accessible_type(GTK_WIDGET_CLASS(g_type_class_ref(GTK_TYPE_COMBO_BOX)),
                                         orvex_combo_accessible_get_type());
}

GtkCellRenderer* NewTickRenderer(TickRefusal whyNot)
{
    GtkCellRenderer* renderer = GTK_CELL_RENDERER(g_object_new(orvex_tick_renderer_get_type(), nullptr));
    g_object_set_data(G_OBJECT(renderer), kRefusalKey, reinterpret_cast<gpointer>(whyNot));
    return renderer;
}

// The bar's name says which progress it is; its description is what it shows now.
void OnProgressBarTextChanged(GtkProgressBar* bar, GParamSpec*, gpointer)
{
    const char* text = gtk_progress_bar_get_text(bar);
    atk_object_set_description(gtk_widget_get_accessible(GTK_WIDGET(bar)), text ? text : "");
}

// The keys down now, and those that were down when the page was shown: a key
// meant for one page (a Space held on Show details as the installation ends)
// must not repeat into the control the next page focuses.
static std::set<guint16> s_keysDown;
static std::set<guint16> s_keysFromLastPage;

// A key held across the page change is dropped, its repeats and its release,
// so no button begins or ends a click with it.
static bool KeyFromLastPage(const GdkEventKey* event)
{
    const guint16 key = event->hardware_keycode;
    if (event->type == GDK_KEY_PRESS) {
        s_keysDown.insert(key);
        return s_keysFromLastPage.count(key) != 0;
    }
    s_keysDown.erase(key);
    return s_keysFromLastPage.erase(key) != 0;
}

gboolean OnKeyEventOnPage(GtkWidget*, GdkEventKey* event, gpointer)
{
    return KeyFromLastPage(event);
}

// The releases of keys held while the window lost the keyboard never arrive.
gboolean OnKeyboardLeftWindow(GtkWidget*, GdkEventFocus*, gpointer)
{
    s_keysDown.clear();
    s_keysFromLastPage.clear();
    return FALSE;
}

void OnPageShownForKeys(GtkNotebook*, GtkWidget*, guint, gpointer)
{
    s_keysFromLastPage = s_keysDown;
}
