// The wizard's component page: one row per group with a tick, the tick rules,
// the description of the selected row and the install space of the ticked rows.
#include <cstring>

#include "app/Options.h"
#include "app/Shell.h"
#include "catalogue/ComponentManager.h"
#include "install/Locations.h"
#include "wizard/StateManager.h"

// Tree path of the first row, which the tick rules treat as the editor row. LoadComponents appends
// groups in key-file order, so the first group of the list takes this place.
static const char* const kFirstPath = "0";
static const char* const kDefaultDescription = "Select a component to see its description.";
static const char* const kMultiselectDescription = "Multiple components selected.";
static const char* const kInstallSizePrefix = "Install space required";
static const char* const kInstallSizeFormat = "%s: %0.2f GB";
// One GB here is 2^30 bytes: an installed size of 5368709120 is shown as 5.00 GB.
static const double kBytesToGigabytes = 1.0 / 1073741824.0;
static const int kComponentPage = 2;

// Columns of the store, not of the view: the group column is never displayed and only ties a row
// to its key-file group.
enum { kTickColumn = 0, kTitleColumn = 1, kGroupColumn = 2 };

static GtkTreeView* ComponentList()
{
    return GTK_TREE_VIEW(GetObject("componentList"));
}

static GtkListStore* ComponentStore()
{
    return GTK_LIST_STORE(GetObject("componentListStore"));
}

// The model hands out a copy of the string, so the caller releases it with g_free.
char* GetTitleForRow(GtkTreeModel* model, GtkTreeIter* row)
{
    char* title = nullptr;
    gtk_tree_model_get(model, row, kTitleColumn, &title, -1);
    return title;
}

bool RowIsChecked(GtkTreeModel* model, GtkTreeIter* row)
{
    // GTK writes a whole gboolean through this pointer, which is wider than a C++ bool, so the
    // variable must keep this type.
    gboolean checked = FALSE;
    gtk_tree_model_get(model, row, kTickColumn, &checked, -1);
    return checked;
}

char* GetGroupForRow(GtkTreeModel* model, GtkTreeIter* row)
{
    char* group = nullptr;
    gtk_tree_model_get(model, row, kGroupColumn, &group, -1);
    return group;
}

// Gives null for a row without a group name; otherwise the record is a new one that the caller
// must delete or hand on.
ComponentManager::Component* ComponentManager::GetComponentForRow(GtkTreeModel* model, GtkTreeIter* row)
{
    char* group = GetGroupForRow(model, row);
    Component* component = group ? GetComponentForGroup(group) : nullptr;
    g_free(group);
    return component;
}

// Reads straight from the key file without building a record. The result is the raw, unescaped
// text, to be released with g_free, or null when the row has no group or the group lacks the key.
static char* GetRowValue(GtkTreeModel* model, GtkTreeIter* row, const char* key)
{
    char* group = GetGroupForRow(model, row);
    char* value = group ? g_key_file_get_value(ComponentManager::componentKeyfile, group, key, nullptr) : nullptr;
    g_free(group);
    return value;
}

// Must run once per view: a second call would add the columns and connect the handlers again.
static void AddColumns(GtkTreeView* view)
{
    GtkCellRenderer* toggle = gtk_cell_renderer_toggle_new();
    // The renderer only reports the click and leaves the store unchanged; RowToggled writes the
    // new tick.
    g_signal_connect(toggle, "toggled", G_CALLBACK(ComponentManager::RowToggled), nullptr);
    g_object_set(toggle, "activatable", TRUE, nullptr);
    gtk_tree_view_insert_column_with_attributes(view, 0, "Install", toggle, "active", kTickColumn, nullptr);

    GtkCellRenderer* text = gtk_cell_renderer_text_new();
    gtk_tree_view_insert_column_with_attributes(view, 1, "Title", text, "text", kTitleColumn, nullptr);

    GtkTreeSelection* selection = gtk_tree_view_get_selection(view);
    // RowToggled's handling of several rows at once and the rubber banding below both depend on
    // this mode.
    gtk_tree_selection_set_mode(selection, GTK_SELECTION_MULTIPLE);
    g_signal_connect(selection, "changed", G_CALLBACK(ComponentManager::OnSelectionChanged), nullptr);
    gtk_tree_view_set_rubber_banding(view, TRUE);
}

void ComponentManager::LoadComponents()
{
    GtkTreeView* view = ComponentList();
    GtkListStore* store = GTK_LIST_STORE(gtk_tree_view_get_model(view));
    gsize groupCount = 0;
    char** groups = g_key_file_get_groups(componentKeyfile, &groupCount);
    // An empty list leaves the view without columns and the forward button as it was.
    if (groupCount == 0) {
        g_strfreev(groups);
        return;
    }

    AddColumns(view);
    // The rules are not applied while loading: each row shows its "install" value.
    for (char** group = groups; *group; ++group) {
        // A missing or unparsable value reads as FALSE, so such a row starts without a tick.
        gboolean install = g_key_file_get_boolean(componentKeyfile, *group, kInstallKey, nullptr);
        char* title = g_key_file_get_value(componentKeyfile, *group, kTitleKey, nullptr);
        // Position -1 appends, which keeps the file's order and so puts the first group in the
        // editor row. The store copies both strings, so they can be freed afterwards.
        gtk_list_store_insert_with_values(store, nullptr, -1, kTickColumn, install, kTitleColumn,
                                          title ? title : "", kGroupColumn, *group, -1);
        g_free(title);
    }
    g_strfreev(groups);

    UpdateInstalledSize();
    // The list may arrive while another page is showing, and the button is then left alone;
    // DoComponentSelection sets it from IsReady.
    if (StateManager::state == kComponentPage)
        gtk_widget_set_sensitive(GTK_WIDGET(GetObject("forwardButton")), TRUE);
}

void ComponentManager::DoComponentSelection()
{
    // GetComponentsForInstall reuses a list that is not empty, so an earlier choice has to be
    // dropped here for new ticks to count.
    Cleanup();
    if (!g_Unattended)
        gtk_widget_set_sensitive(GTK_WIDGET(GetObject("forwardButton")), IsReady());
}

// A mandatory component is ticked whatever was asked. Otherwise a request to tick is refused only
// when the component requires the editor and editorSelected is false; a row without a record
// simply takes the requested state.
void ComponentManager::SetRowInstallState(GtkListStore* store, GtkTreeIter* row, bool install, bool editorSelected)
{
    Component* component = GetComponentForRow(GTK_TREE_MODEL(store), row);
    bool tick = false;
    if (component && component->mandatory)
        tick = true;
    else if (install)
        tick = !(component && component->requiresEditor) || editorSelected;
    gtk_list_store_set(store, row, kTickColumn, gboolean(tick), -1);
    delete component;
}

static bool PathIs(GtkTreePath* path, const char* text)
{
    char* pathText = gtk_tree_path_to_string(path);
    bool equal = strcmp(pathText, text) == 0;
    g_free(pathText);
    return equal;
}

// Re-evaluates every row after the editor row against the editor state.
static void RefreshDependentRows(GtkListStore* store, bool editorSelected)
{
    GtkTreeModel* model = GTK_TREE_MODEL(store);
    GtkTreeIter row;
    // Index 1 is the second row; with fewer than two rows the call fails, so the loop below starts
    // on a valid row.
    if (!gtk_tree_model_iter_nth_child(model, &row, nullptr, 1))
        return;
    // The present tick is passed as the request, so for rows that are not mandatory a refresh can
    // clear a tick but not bring one back: unticking the editor clears its dependents, and ticking
    // it again leaves them clear.
    do
        ComponentManager::SetRowInstallState(store, &row, RowIsChecked(model, &row), editorSelected);
    while (gtk_tree_model_iter_next(model, &row));
}

static void ApplyToSelectedRows(GtkListStore* store, GList* selected, bool install, bool editorSelected)
{
    GtkTreeModel* model = GTK_TREE_MODEL(store);
    for (GList* item = selected; item; item = item->next) {
        GtkTreeIter row;
        if (gtk_tree_model_get_iter(model, &row, static_cast<GtkTreePath*>(item->data)))
            ComponentManager::SetRowInstallState(store, &row, install, editorSelected);
    }
}

void ComponentManager::RowToggled(GtkCellRendererToggle* renderer, char* path, void*)
{
    GtkListStore* store = ComponentStore();
    GtkTreeModel* model = GTK_TREE_MODEL(store);
    GtkTreeIter clicked;
    if (!gtk_tree_model_get_iter_from_string(model, &clicked, path))
        return;

    // The renderer still holds the state from before the click, so its opposite is what the user
    // asks for.
    bool requested = !gtk_cell_renderer_toggle_get_active(renderer);
    GList* selected = gtk_tree_selection_get_selected_rows(gtk_tree_view_get_selection(ComponentList()), nullptr);

    bool editorClicked = strcmp(path, kFirstPath) == 0;
    bool editorSelected = requested;
    bool refresh = editorClicked;
    if (!editorClicked) {
        GtkTreeIter first;
        // Read before any row changes; an empty store counts as no editor.
        editorSelected = gtk_tree_model_get_iter_first(model, &first) && RowIsChecked(model, &first);
    }

    bool clickedSelected = false;
    bool editorInvolved = editorClicked;
    for (GList* item = selected; item; item = item->next) {
        GtkTreePath* selectedPath = static_cast<GtkTreePath*>(item->data);
        clickedSelected = clickedSelected || PathIs(selectedPath, path);
        editorInvolved = editorInvolved || PathIs(selectedPath, kFirstPath);
    }

    // A click on a selected row sets every selected row; elsewhere it sets its own row.
    if (clickedSelected) {
        // The editor row is about to change along with the rest, so its old tick no longer
        // applies. With rows 0 and 2 selected and both clear, clicking row 2 makes editorSelected
        // true, and row 2 is ticked even if it requires the editor.
        if (editorInvolved) {
            editorSelected = requested;
            refresh = true;
        }
        ApplyToSelectedRows(store, selected, requested, editorSelected);
    } else {
        SetRowInstallState(store, &clicked, requested, editorSelected);
    }

    // Rows outside the selection may depend on the editor too, so this pass comes after the
    // editor's new state is settled.
    if (refresh)
        RefreshDependentRows(store, editorSelected);
    g_list_free_full(selected, reinterpret_cast<GDestroyNotify>(gtk_tree_path_free));
    UpdateInstalledSize();
}

void ComponentManager::UpdateInstalledSize()
{
    GtkTreeModel* model = GTK_TREE_MODEL(ComponentStore());
    double sum = 0.0;
    GtkTreeIter row;
    for (bool more = gtk_tree_model_get_iter_first(model, &row); more; more = gtk_tree_model_iter_next(model, &row)) {
        if (!RowIsChecked(model, &row))
            continue;
        // A ticked row without this key gives null, which parses as 0 and adds nothing. Sizes of
        // 2147483648 and 1073741824 bytes add up to 3.00 GB.
        char* installedSize = GetRowValue(model, &row, kInstalledSizeKey);
        sum += double(ParseUnsignedValue(installedSize)) * kBytesToGigabytes;
        g_free(installedSize);
    }

    char* text = g_strdup_printf(kInstallSizeFormat, kInstallSizePrefix, sum);
    gtk_label_set_text(GTK_LABEL(GetObject("componentSizeLabel")), text);
    g_free(text);
    // Kept in GB and unrounded, the same unit SelectComponents stores.
    GetInstallationSettings()->requiredSpace = sum;
}

void ComponentManager::OnSelectionChanged(GtkTreeSelection* selection, void*)
{
    GtkLabel* label = GTK_LABEL(GetObject("componentDescriptionLabel"));
    int count = gtk_tree_selection_count_selected_rows(selection);
    if (count != 1) {
        gtk_label_set_text(label, count == 0 ? kDefaultDescription : kMultiselectDescription);
        return;
    }

    GtkTreeModel* model = nullptr;
    GList* selected = gtk_tree_selection_get_selected_rows(selection, &model);
    GtkTreeIter row;
    char* description = nullptr;
    // Exactly one row is selected at this point, so the list has a first element to read.
    if (gtk_tree_model_get_iter(model, &row, static_cast<GtkTreePath*>(selected->data)))
        description = GetRowValue(model, &row, kDescriptionKey);
    // A row without a description clears the label, so the text of the previous row does not
    // linger.
    gtk_label_set_text(label, description ? description : "");
    g_free(description);
    g_list_free_full(selected, reinterpret_cast<GDestroyNotify>(gtk_tree_path_free));
}

std::vector<ComponentManager::Component*>* ComponentManager::GetComponentsForInstall()
{
    // A filled list is returned as it stands, and later ticks do not alter it until Cleanup. An
    // unattended run has its list from SelectComponents, even if empty, and must not reach the
    // widgets below.
    if (!components.empty() || g_Unattended)
        return &components;

    GtkTreeModel* model = GTK_TREE_MODEL(ComponentStore());
    GtkTreeIter row;
    for (bool more = gtk_tree_model_get_iter_first(model, &row); more; more = gtk_tree_model_iter_next(model, &row)) {
        if (!RowIsChecked(model, &row))
            continue;
        // The new record passes to the install list, which owns it from here.
        if (Component* component = GetComponentForRow(model, &row))
            components.push_back(component);
    }
    return &components;
}
