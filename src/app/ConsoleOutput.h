// The record of the console modes (unattended and list): every text goes to
// standard output line by line, nothing is asked, and a run ends by exiting
// the process with its outcome's status after the run's private package
// folder is gone. A failure question ends the run there.
#pragma once

#include "app/RunOutput.h"

extern const RunOutput kConsoleOutput;
