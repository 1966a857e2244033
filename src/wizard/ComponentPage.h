// The wizard's component page: one row per group with a tick, the tick rules,
// the description of the selected row, the install space of the ticked rows,
// and Forward only while a row is ticked.
//
// Main thread only. Until the list is loaded the page shows that it loads it,
// in place of the rows. Each row of componentListStore carries its group name in
// column 2, so a row maps back to its own group even when titles are missing or
// repeated. The install list is taken from the ticks when the catalogue first
// asks for it after DoComponentSelection.
#pragma once

#include <gtk/gtk.h>

#include <vector>

#include "catalogue/ComponentManager.h"

class ComponentPage {
public:
    static void LoadComponents();
    // The spinner and "Loading the component list..." in place of the list
    // while it is fetched; the status line under them says how it goes.
    static void ShowLoading(bool loading);
    static void ShowLoadingStatus(const char* text);
    static void DoComponentSelection();
    static void RowToggled(GtkCellRendererToggle* renderer, char* path, void* data);
    static void OnSelectionChanged(GtkTreeSelection* selection, void* data);
    static void UpdateInstalledSize();
    // Forward once the list is there and a row is ticked; else the reason why not.
    static void UpdateForward();
    static void FillInstallListFromTicks(std::vector<ComponentManager::Component*>& list);
    static ComponentManager::Component* GetComponentForRow(GtkTreeModel* model, GtkTreeIter* row);
};

char* GetTitleForRow(GtkTreeModel* model, GtkTreeIter* row);
bool RowIsChecked(GtkTreeModel* model, GtkTreeIter* row);
// Copy of the row's group name (store column 2); g_free it.
char* GetGroupForRow(GtkTreeModel* model, GtkTreeIter* row);
