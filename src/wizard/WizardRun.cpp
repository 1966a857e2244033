/*
 * Leaves the innermost GTK main loop, or does nothing outside one.
 */
#include "wizard/WizardRun.h"

#include <gtk/gtk.h>

void EndWizardRun()
{
    if (gtk_main_level() > 0)
        gtk_main_quit();
}
