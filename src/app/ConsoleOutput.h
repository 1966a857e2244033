// The record of the console modes (unattended and list): every text goes to
// standard output line by line, nothing is asked, and a run ends by exiting
// the process with its outcome's status after the run's private package
// folder is gone (and the report is written, when one was asked for). A
// failure question ends the run there.
//
// Main thread only. InterruptConsoleRun is the reaction to a signal: it ends
// the run as interrupted at once, or, while the installation runs, makes the
// installation stop so that the run ends when it has cleared up.
#pragma once

#include "app/RunOutput.h"

extern const RunOutput kConsoleOutput;
// The same, with every message on standard error: for a run whose standard
// output is a document for programs (the list as JSON).
extern const RunOutput kConsoleOutputOnStandardError;

void InterruptConsoleRun();
