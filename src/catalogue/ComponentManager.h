// The catalogue: the component list of the release, its records, and the
// install list of the components chosen for download and installation.
//
// Main thread only. IsReady becomes true once a list is loaded (locally or from
// the first working settings URL) and stays true. Records handed out are new and
// owned by the caller; the install list owns its records until Cleanup.
// Each row of the wizard's componentListStore carries its group name in column 2,
// so a row maps back to its own group even when titles are missing or repeated.
// When no list can be had the run ends through Quit(false), after the message on
// standard output and, in the wizard, in a modal error dialog.
#pragma once

#include <gtk/gtk.h>

#include <vector>

extern const char* const kInstallKey;
extern const char* const kTitleKey;
extern const char* const kDescriptionKey;
extern const char* const kInstalledSizeKey;

class ComponentManager {
public:
    struct Component {
        bool install;
        char* name;
        char* title;
        char* description;
        char* url;
        char* md5;
        bool mandatory;
        guint64 size;
        guint64 installedSize;
        bool requiresEditor;
        char* path;
        bool downloaded;

        Component(bool install, const char* name, char* title, char* description, char* url, char* md5,
                  bool mandatory, unsigned long size, unsigned long installedSize, bool requiresEditor);
        ~Component();
        Component(const Component&) = delete;
        Component& operator=(const Component&) = delete;
    };

    // Component list and records.
    static bool IsReady();
    static Component* GetComponentForGroup(const char* group);
    static std::vector<Component*> GetAllComponents();
    static void Cleanup();
    static bool LoadLocalComponentList(const char* path);

    // Settings and component-list retrieval.
    static void Initialize();
    static void SettingsDownloadCompleted(char* url, char* path, bool success);

    // Command-line selection.
    static void SelectComponents(char* names);

    // The component page of the wizard.
    static void LoadComponents();
    static void DoComponentSelection();
    static void RowToggled(GtkCellRendererToggle* renderer, char* path, void* data);
    static void SetRowInstallState(GtkListStore* store, GtkTreeIter* row, bool install, bool editorSelected);
    static void OnSelectionChanged(GtkTreeSelection* selection, void* data);
    static void UpdateInstalledSize();
    static std::vector<Component*>* GetComponentsForInstall();
    static Component* GetComponentForRow(GtkTreeModel* model, GtkTreeIter* row);

    static GKeyFile* componentKeyfile;
    static char* baseUri;
    static std::vector<Component*> components;

    static GKeyFile* settingsKeyfile;
    static char** settingsKeys;
    static int currentSettingsKeyIndex;
};

// Name of the first group whose "title" equals title exactly, or null; g_free it.
char* GetGroupForTitle(GKeyFile* keyfile, const char* title);
// Unsigned decimal of a raw key-file value: strtoull base 10, null gives 0.
guint64 ParseUnsignedValue(const char* text);

// Row helpers of the component page.
char* GetTitleForRow(GtkTreeModel* model, GtkTreeIter* row);
bool RowIsChecked(GtkTreeModel* model, GtkTreeIter* row);
// Copy of the row's group name (store column 2); g_free it.
char* GetGroupForRow(GtkTreeModel* model, GtkTreeIter* row);

// Prints message (one line, no newline of its own), shows it in an error dialog
// over mainWindow in wizard mode, and ends the run with Quit(false).
void EndRunWithoutComponentList(const char* message);
