// The start and the shutdown sequence of a run, the same in every mode.
//
// Main thread only. CleanupEverything stops the installation and the transfers,
// waits for the workers, removes the run's temporary packages and the install
// list, and trashes an install folder the installer made when the installation
// was not completed. StopTransfersAfterWindowClosed may follow any end of the
// wizard's main loop, even after CleanupEverything: it only stops what still runs.
#pragma once

void InitializeEverything();
void CleanupEverything(bool installationComplete);
void StopTransfersAfterWindowClosed();
