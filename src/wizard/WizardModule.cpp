#include "wizard/WizardModule.h"

#include <gtk/gtk.h>

#include "app/Lifecycle.h"
#include "common/Resources.h"
#include "common/RunOutput.h"
#include "wizard/Builder.h"
#include "wizard/WizardOutput.h"

gboolean OrvexWizardInitialize(int* argc, char*** argv)
{
    return gtk_init_check(argc, argv);
}

// The display is opened by OrvexWizardInitialize, once the whole command line
// has been parsed, not by the parser.
GOptionGroup* OrvexWizardOptionGroup()
{
    return gtk_get_option_group(FALSE);
}

int OrvexWizardRun()
{
    UseWizardMode();
    GtkBuilder* builder = gtk_builder_new();
    SetBuilder(builder);
    GError* error = nullptr;
    if (!gtk_builder_add_from_string(builder, g_GladeUI, -1, &error)) {
        PrintMessage("%s\nError loading UI definition, aborting\n", error->message);
        g_error_free(error);
        return 1;
    }
    // The module is loaded into the global scope, where GModule looks the
    // handlers up by name.
    gtk_builder_connect_signals(builder, nullptr);
    gtk_window_present(GTK_WINDOW(GetObject("mainWindow")));
    gtk_main();
    StopTransfersAfterWindowClosed();
    return 0;
}
