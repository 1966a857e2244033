// The record of the console modes (unattended and list): every text goes to
// standard output line by line, nothing is asked, and a failure question is
// answered Stop, after everything still running has stopped. The record's end
// does nothing: main ends the run once, with EndConsoleRun, which returns the
// outcome's exit status after the run's private package folder is gone (and
// the report is written, when one was asked for).
//
// Main thread only. InterruptConsoleRun is the reaction to a signal: it stops
// the transfers and the unpacking at once, or, while the installation places
// its packages, makes it stop at its next entry; the waits then return and
// main ends the run as interrupted.
#pragma once

#include "common/RunOutput.h"

extern const RunOutput kConsoleOutput;
// The same, with every message on standard error: for a run whose standard
// output is a document for programs (the list as JSON).
extern const RunOutput kConsoleOutputOnStandardError;

void InterruptConsoleRun();

// The shutdown sequence of a console run; the status the process exits with.
int EndConsoleRun(RunOutcome outcome);
