// The wizard's component page: one row per group with a tick, the tick rules,
// the description of the selected row and the install space of the ticked rows.
#include "wizard/ComponentPage.h"

#include <cstdlib>
#include <memory>

#include "catalogue/ListSignature.h"
#include "catalogue/TickRules.h"
#include "common/SizeText.h"
#include "install/Locations.h"
#include "wizard/AccessibleWidgets.h"
#include "wizard/Builder.h"
#include "wizard/ForwardReason.h"
#include "wizard/StateManager.h"

static const char* const kDefaultDescription = "Select a component to see its description.";
static const char* const kMultiselectDescription = "Multiple components selected.";
static const char* const kInstallSizePrefix = "Install space required";
static const char* const kInstallSizeFormat = "%s: %s";
static const char* const kComponentSizesFormat = "Download size: %s\nInstalled size: %s";
static const char* const kNeedsTheEditor = "Needs the Orvex Editor";
static const char* const kNothingChosen = "Choose at least one component";

// The numbers must match the order of the store's columns: a boolean, then two strings.
// gtk_tree_model_get writes through a pointer of the column's type, so a swapped number would
// corrupt memory.
enum { kTickColumn = 0, kTitleColumn = 1, kGroupColumn = 2 };

static GtkTreeView* ComponentList()
{
    return GTK_TREE_VIEW(GetObject("componentList"));
}

static GtkListStore* ComponentStore()
{
    return GTK_LIST_STORE(GetObject("componentListStore"));
}

// The model hands out a copy of the string, so the caller frees the title with g_free.
char* GetTitleForRow(GtkTreeModel* model, GtkTreeIter* row)
{
    char* title = nullptr;
    gtk_tree_model_get(model, row, kTitleColumn, &title, -1);
    return title;
}

bool RowIsChecked(GtkTreeModel* model, GtkTreeIter* row)
{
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

// Null for a row without a group. ReadRows and DescriptionWithSizes delete the component they get,
// so each call has to yield an object of its own, never one the catalogue still holds.
ComponentManager::Component* ComponentPage::GetComponentForRow(GtkTreeModel* model, GtkTreeIter* row)
{
    char* group = GetGroupForRow(model, row);
    ComponentManager::Component* component = group ? ComponentManager::GetComponentForGroup(group) : nullptr;
    g_free(group);
    return component;
}

// The raw text of one key from the row's group, or null when the row has no group or the group
// lacks the key. The caller frees it.
static char* GetRowValue(GtkTreeModel* model, GtkTreeIter* row, const char* key)
{
    char* group = GetGroupForRow(model, row);
    char* value = group ? g_key_file_get_value(ComponentManager::KeyFile(), group, key, nullptr) : nullptr;
    g_free(group);
    return value;
}

// Declared ahead because AddColumns hands it to the renderer, while its body needs ReadRows, which
// comes later.
static const char* WhyRowCannotBeTicked(int row);

static void AddColumns(GtkTreeView* view)
{
    GtkCellRenderer* toggle = NewTickRenderer(WhyRowCannotBeTicked);
    g_signal_connect(toggle, "toggled", G_CALLBACK(ComponentPage::RowToggled), nullptr);
    g_object_set(toggle, "activatable", TRUE, nullptr);
    // The binding only shows the store's value. A click changes nothing by itself: it emits
    // "toggled", and RowToggled writes the new ticks to the store.
    gtk_tree_view_insert_column_with_attributes(view, 0, "Install", toggle, "active", kTickColumn, nullptr);

    GtkCellRenderer* text = gtk_cell_renderer_text_new();
    gtk_tree_view_insert_column_with_attributes(view, 1, "Title", text, "text", kTitleColumn, nullptr);

    GtkTreeSelection* selection = gtk_tree_view_get_selection(view);
    // With several rows selected, RowToggled can pass the whole selection to the tick rules at one
    // click.
    gtk_tree_selection_set_mode(selection, GTK_SELECTION_MULTIPLE);
    g_signal_connect(selection, "changed", G_CALLBACK(ComponentPage::OnSelectionChanged), nullptr);
    gtk_tree_view_set_rubber_banding(view, TRUE);
}

// The two boxes take opposite visibility, so the spinner and the list are never shown together.
void ComponentPage::ShowLoading(bool loading)
{
    gtk_widget_set_visible(GTK_WIDGET(GetObject("componentLoadingBox")), loading);
    gtk_widget_set_visible(GTK_WIDGET(GetObject("componentListBox")), !loading);
    GtkSpinner* spinner = GTK_SPINNER(GetObject("componentLoadingSpinner"));
    if (loading)
        gtk_spinner_start(spinner);
    else
        gtk_spinner_stop(spinner);
}

void ComponentPage::ShowLoadingStatus(const char* text)
{
    gtk_label_set_text(GTK_LABEL(GetObject("componentLoadingStatusLabel")), text);
}

// Said on the page, once the list is in, for as long as the page shows it.
static const char* const kListsNotVerified = "Component lists are not verified: no signing key is trusted";

static void ShowWhetherVerified()
{
    GtkLabel* label = GTK_LABEL(GetObject("componentVerificationLabel"));
    gtk_label_set_text(label, kListsNotVerified);
    // The text is set either way; only its visibility depends on the keys.
    gtk_widget_set_visible(GTK_WIDGET(label), !ListSignature::AnyKeyTrusted());
}

// Adds columns and rows without clearing earlier ones, so it is meant for a fresh view and store;
// a second call on the same ones would double both.
void ComponentPage::LoadComponents()
{
    ShowLoading(false);
    ShowWhetherVerified();
    GKeyFile* componentKeyfile = ComponentManager::KeyFile();
    GtkTreeView* view = ComponentList();
    GtkListStore* store = GTK_LIST_STORE(gtk_tree_view_get_model(view));
    gsize groupCount = 0;
    char** groups = g_key_file_get_groups(componentKeyfile, &groupCount);
    // An empty catalogue leaves the view without columns, and the size label and Forward as they
    // were.
    if (groupCount == 0) {
        g_strfreev(groups);
        return;
    }

    AddColumns(view);
    // The rules are not applied while loading: each row shows its "install" value.
    for (char** group = groups; *group; ++group) {
        // With no error pointer, a missing or malformed value simply reads as FALSE and the row
        // starts unticked.
        const gboolean install = g_key_file_get_boolean(componentKeyfile, *group, kInstallKey, nullptr);
        char* title = g_key_file_get_value(componentKeyfile, *group, kTitleKey, nullptr);
        // Position -1 appends, so the rows keep the order of the groups in the key file. The store
        // copies the strings, which is why the title and the group names can be freed afterwards.
        gtk_list_store_insert_with_values(store, nullptr, -1, kTickColumn, install, kTitleColumn,
                                          title ? title : "", kGroupColumn, *group, -1);
        g_free(title);
    }
    g_strfreev(groups);

    // Comes after the loop because the sum is read back from the store's rows, not from the key
    // file.
    UpdateInstalledSize();
    // Forward is shared by the wizard's pages, and the list may arrive while another one is
    // current; its button must not be changed then.
    if (StateManager::State() == kComponentPage)
        UpdateForward();
}

void ComponentPage::DoComponentSelection()
{
    // The catalogue goes first: what IsReady says afterwards decides between the spinner and the
    // rows, and then whether Forward can be on.
    ComponentManager::DoComponentSelection();
    ShowLoading(!ComponentManager::IsReady());
    UpdateForward();
}

// The rows as the tick rules see them: their flags, ticks and installed sizes.
struct PageRows {
    // The three vectors run in parallel: index n in each is row n of the store.
    std::vector<TickRow> rules;
    std::vector<bool> ticks;
    std::vector<guint64> installedSizes;
};

static PageRows ReadRows(GtkTreeModel* model)
{
    PageRows rows;
    GtkTreeIter row;
    for (bool more = gtk_tree_model_get_iter_first(model, &row); more; more = gtk_tree_model_iter_next(model, &row)) {
        // A row whose group gives no component still gets an entry, with both flags false, so the
        // indexes stay in step with the store. The component is needed only for its flags and is
        // deleted at the end of each turn.
        std::unique_ptr<ComponentManager::Component> component(ComponentPage::GetComponentForRow(model, &row));
        rows.rules.push_back({component && component->mandatory, component && component->requiresEditor});
        rows.ticks.push_back(RowIsChecked(model, &row));
        g_autofree char* installedSize = GetRowValue(model, &row, kInstalledSizeKey);
        rows.installedSizes.push_back(ParseUnsignedValue(installedSize));
    }
    return rows;
}

// A row the rules keep unticked says so to a screen reader, where a click on
// its tick would change nothing.
static const char* WhyRowCannotBeTicked(int row)
{
    // The rows are read afresh on each call, so the answer follows the ticks as they are now.
    const PageRows rows = ReadRows(GTK_TREE_MODEL(ComponentStore()));
    // A row number outside the list gives null, which means no refusal.
    if (row < 0 || static_cast<size_t>(row) >= rows.rules.size() || rows.ticks.empty())
        return nullptr;
    // Asks the rules what a requested tick on this row would come to, given the tick of row 0. Row
    // 0 therefore has to be the editor's row, since the refusal names the editor.
    return TickFor(rows.rules[row], true, rows.ticks[0]) ? nullptr : kNeedsTheEditor;
}

static void WriteTicks(GtkListStore* store, const std::vector<bool>& ticks)
{
    GtkTreeModel* model = GTK_TREE_MODEL(store);
    GtkTreeIter row;
    size_t index = 0;
    // Stops at the shorter of the store and the vector, so neither is read past its end.
    for (bool more = gtk_tree_model_get_iter_first(model, &row); more && index < ticks.size();
         more = gtk_tree_model_iter_next(model, &row), ++index)
        gtk_list_store_set(store, &row, kTickColumn, gboolean(ticks[index]), -1);
}

static std::vector<size_t> SelectedRows()
{
    std::vector<size_t> rows;
    // Yields a list of paths that belongs to the caller, so both the list and each path are freed
    // below.
    GList* selected = gtk_tree_selection_get_selected_rows(gtk_tree_view_get_selection(ComponentList()), nullptr);
    for (GList* item = selected; item; item = item->next) {
        GtkTreePath* path = static_cast<GtkTreePath*>(item->data);
        // A path of depth 1 is a top-level row, and its single index is the row number the tick
        // rules use.
        if (gtk_tree_path_get_depth(path) == 1)
            rows.push_back(static_cast<size_t>(gtk_tree_path_get_indices(path)[0]));
    }
    g_list_free_full(selected, reinterpret_cast<GDestroyNotify>(gtk_tree_path_free));
    return rows;
}

static bool AnyRowIsTicked()
{
    GtkTreeModel* model = GTK_TREE_MODEL(ComponentStore());
    GtkTreeIter row;
    for (bool more = gtk_tree_model_get_iter_first(model, &row); more; more = gtk_tree_model_iter_next(model, &row))
        if (RowIsChecked(model, &row))
            return true;
    return false;
}

// With nothing ticked there is nothing to install, and going on would end in
// a completion page for nothing. Until the list is there, Forward is only off.
void ComponentPage::UpdateForward()
{
    if (!ComponentManager::IsReady()) {
        ForwardReason::Clear();
        // Hidden here directly, so that a reason from an earlier call does not stay on the page
        // beside the spinner.
        gtk_widget_set_visible(GTK_WIDGET(GetObject("componentReasonLabel")), FALSE);
        gtk_widget_set_sensitive(GTK_WIDGET(GetObject("forwardButton")), FALSE);
        return;
    }
    // A null reason says that nothing stands in the way; otherwise the text goes into the named
    // label.
    ForwardReason::Show({{"componentReasonLabel", AnyRowIsTicked() ? nullptr : kNothingChosen}});
}

void ComponentPage::RowToggled(GtkCellRendererToggle* renderer, char* path, void*)
{
    GtkListStore* store = ComponentStore();
    GtkTreeIter clicked;
    // The path arrives as text; one that names no row is dropped before its number is used as an
    // index.
    if (!gtk_tree_model_get_iter_from_string(GTK_TREE_MODEL(store), &clicked, path))
        return;
    // The renderer still holds the state from before the click, so its opposite is what the user
    // asks for. A click on the unticked fourth row arrives as path "3" and gives requested true
    // and clickedRow 3.
    const bool requested = !gtk_cell_renderer_toggle_get_active(renderer);
    const size_t clickedRow = strtoul(path, nullptr, 10);
    // The rules work on a snapshot from before the click and return a whole vector of ticks,
    // because one click may change other rows too. Nothing is written to the store until that
    // vector is complete.
    const PageRows rows = ReadRows(GTK_TREE_MODEL(store));
    WriteTicks(store, TicksAfterClick(rows.rules, rows.ticks, clickedRow, requested, SelectedRows()));
    // Must follow WriteTicks, as it reads the ticks back from the store.
    UpdateInstalledSize();
    if (StateManager::State() == kComponentPage)
        UpdateForward();
}

// A list may give any size; a sum past the largest count says so, not a wrapped remainder.
static guint64 TickedBytes(const PageRows& rows)
{
    // Installed sizes of 100, 50 and 30 with the ticks on, off and on take the sum from 0 to 100
    // and then 130.
    guint64 sum = 0;
    for (size_t row = 0; row < rows.ticks.size(); ++row)
        if (rows.ticks[row])
            sum = SaturatingSum(sum, rows.installedSizes[row]);
    return sum;
}

// Gives the same ticks out twice: as text in the label and as requiredSpace in the settings. It
// has to run after each change of a tick, or the settings would keep the space of the earlier
// choice.
void ComponentPage::UpdateInstalledSize()
{
    const PageRows rows = ReadRows(GTK_TREE_MODEL(ComponentStore()));
    g_autofree char* size = FormatScaledSize(TickedBytes(rows));
    g_autofree char* text = g_strdup_printf(kInstallSizeFormat, kInstallSizePrefix, size);
    gtk_label_set_text(GTK_LABEL(GetObject("componentSizeLabel")), text);
    GetInstallationSettings()->requiredSpace = TickedGigabytes(rows.installedSizes, rows.ticks);
}

// The row's description, then what it costs to download and to keep.
static char* DescriptionWithSizes(GtkTreeModel* model, GtkTreeIter* row)
{
    g_autofree char* description = GetRowValue(model, row, kDescriptionKey);
    std::unique_ptr<ComponentManager::Component> component(ComponentPage::GetComponentForRow(model, row));
    // Without a component there are no sizes to tell, so the description stands alone, or an empty
    // string does. Each way out returns a new string for the caller to free.
    if (!component)
        return g_strdup(description ? description : "");
    g_autofree char* download = FormatScaledSize(component->size);
    g_autofree char* installed = FormatScaledSize(component->installedSize);
    g_autofree char* sizes = g_strdup_printf(kComponentSizesFormat, download, installed);
    // The sizes text is freed on return, so a copy is handed out.
    if (!description || !*description)
        return g_strdup(sizes);
    return g_strdup_printf("%s\n\n%s", description, sizes);
}

void ComponentPage::OnSelectionChanged(GtkTreeSelection* selection, void*)
{
    GtkLabel* label = GTK_LABEL(GetObject("componentDescriptionLabel"));
    int count = gtk_tree_selection_count_selected_rows(selection);
    // Only a single selected row has one description to show. Leaving here for other counts also
    // ensures that the list fetched below has a first item.
    if (count != 1) {
        gtk_label_set_text(label, count == 0 ? kDefaultDescription : kMultiselectDescription);
        return;
    }

    GtkTreeModel* model = nullptr;
    GList* selected = gtk_tree_selection_get_selected_rows(selection, &model);
    GtkTreeIter row;
    char* description = nullptr;
    // If the path no longer leads to a row, the description stays null and the label is emptied.
    if (gtk_tree_model_get_iter(model, &row, static_cast<GtkTreePath*>(selected->data)))
        description = DescriptionWithSizes(model, &row);
    gtk_label_set_text(label, description ? description : "");
    g_free(description);
    g_list_free_full(selected, reinterpret_cast<GDestroyNotify>(gtk_tree_path_free));
}

// Appends in the order of the rows and does not clear the list first. The components are not
// deleted here, so they pass to whoever holds the list; a ticked row without a component is left
// out.
void ComponentPage::FillInstallListFromTicks(std::vector<ComponentManager::Component*>& list)
{
    GtkTreeModel* model = GTK_TREE_MODEL(ComponentStore());
    GtkTreeIter row;
    for (bool more = gtk_tree_model_get_iter_first(model, &row); more; more = gtk_tree_model_iter_next(model, &row)) {
        if (!RowIsChecked(model, &row))
            continue;
        if (ComponentManager::Component* component = GetComponentForRow(model, &row))
            list.push_back(component);
    }
}
