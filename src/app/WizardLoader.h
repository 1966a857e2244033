// Loads the wizard module, for a wizard run only. A module compiled into the
// executable is loaded through /proc/PID/fd/N of the descriptor its bytes were
// written with, kept open for debuggers: a memfd, else (memfd refused or not
// executable) a file created anew in a folder made private to the user in the
// temporary directory, whose names go as soon as it is mapped. A build that
// carries none loads $ORIGIN/../lib/orvexsetup/OrvexSetup-wizard.so, and
// ORVEX_WIZARD_MODULE=FILE loads FILE instead of either. The module stays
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
