// The end of a wizard run: leaving GTK's main loop, after which the module's
// run returns to main. A run can end before its main loop starts (a list that
// cannot be had while the window is first mapped); there is no loop to leave
// then, and the run returns as soon as it would enter it.
//
// Main thread only.
#pragma once

void EndWizardRun();
