// Loads the wizard module that is compiled into the executable, for a wizard
// run only: from memory (memfd), else from a private folder in the temporary
// directory that is removed as soon as the module is mapped. The module stays
// loaded until the process ends.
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
