// The wizard's entry points as a loadable module. The executable carries the
// module and loads it only for a wizard run, so console runs never map GTK;
// the module has no copy of the core and uses the executable's.
//
// Main thread only, in this order: OrvexWizardOptionGroup for the option
// context (parsing it needs no display), OrvexWizardInitialize once after the
// parse (false: no display), then OrvexWizardRun, which shows the window and
// returns the run's exit status once it is closed.
#pragma once

#include <glib.h>

extern "C" {
gboolean OrvexWizardInitialize(int* argc, char*** argv);
GOptionGroup* OrvexWizardOptionGroup();
int OrvexWizardRun();
}
