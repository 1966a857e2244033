// Loads the wizard module that is compiled into the executable, for a wizard
// run only, always through the descriptor its bytes were written with: a memfd,
// else (memfd refused or not executable) a file created anew in a folder made
// private to the user in the temporary directory; file and folder go as soon
// as the module is mapped. The module stays loaded until the process ends.
//
// Main thread only, before GTK is used. LoadWizardModule fills in the entry
// points, or prints why the wizard cannot be loaded and returns false.
#pragma once

#include "wizard/WizardModule.h"

struct WizardModule {
    decltype(&OrvexWizardInitialize) initialize;
    decltype(&OrvexWizardOptionGroup) optionGroup;
    decltype(&OrvexWizardRun) run;
};

bool LoadWizardModule(WizardModule* module);
