// The record of wizard mode: texts and figures go into the window's widgets,
// questions are modal dialogs over it, messages still go to standard output,
// and a run ends by leaving the main loop (after an error dialog when no list
// can be had). UseWizardMode makes it current and lets the component page's
// ticks give the install list.
//
// Main thread only.
#pragma once

#include "common/RunOutput.h"

extern const RunOutput kWizardOutput;

void UseWizardMode();
