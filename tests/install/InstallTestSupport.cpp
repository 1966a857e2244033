/*
 * Helpers that look at folders and files on disk and open a wizard window inside the test process.
 * MakeWizard registers its builder through SetBuilder, and ReleaseWizard must later undo that and
 * free the window.
 */
#include "InstallTestSupport.h"

#include <sys/stat.h>

#include "app/Resources.h"
#include "app/Shell.h"
#include "support/TestSupport.h"

namespace install_testing {

std::string CurrentDirectory()
{
    char* current = g_get_current_dir();
    std::string result = current;
    g_free(current);
    return result;
}

std::set<std::string> ListFolder(const std::string& folder)
{
    std::set<std::string> names;
    GDir* dir = g_dir_open(folder.c_str(), 0, nullptr);
    if (!dir)
        return names;
    while (const char* name = g_dir_read_name(dir))
        names.insert(name);
    g_dir_close(dir);
    return names;
}

bool IsExecutable(const std::string& path)
{
    struct stat info;
    // Looks at the owner's execute bit and follows symbolic links; a path that cannot be examined
    // counts as not executable.
    return stat(path.c_str(), &info) == 0 && (info.st_mode & S_IXUSR);
}

GtkBuilder* MakeWizard()
{
    if (!testing_support::InitGtkForTests())
        return nullptr;
    GtkBuilder* builder = gtk_builder_new();
    if (!gtk_builder_add_from_string(builder, g_GladeUI, -1, nullptr)) {
        g_object_unref(builder);
        return nullptr;
    }
    gtk_builder_connect_signals(builder, nullptr);
    SetBuilder(builder);
    return builder;
}

void ReleaseWizard(GtkBuilder* builder)
{
    // Cleared first, and for a null builder too, so the current builder does not point at a window
    // being destroyed.
    SetBuilder(nullptr);
    if (!builder)
        return;
    // GTK holds its own reference to a toplevel window, so releasing the builder alone would leave
    // it alive.
    gtk_widget_destroy(GTK_WIDGET(gtk_builder_get_object(builder, "mainWindow")));
    g_object_unref(builder);
}

void DrainEvents()
{
    while (g_main_context_pending(nullptr))
        g_main_context_iteration(nullptr, FALSE);
}

} // namespace install_testing
