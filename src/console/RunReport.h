// What a console run tells machines: the JSON report of --report, written once
// as the run ends whatever the outcome, and the component list as JSON for
// --list-components --json. Both are made with json-glib, never by hand.
//
// Main thread only, but for NotePrinted, which any thread may call while it
// holds the lock of the output it prints to; Write comes after the workers
// have ended. The Note* calls collect what the records cannot say (the
// failure that ended the run, an installation or a dry run that went to its
// end); Write reads the install list, the components found installed and the
// settings record as they are at the end, so it must come before they are
// released.
#pragma once

#include <vector>

#include "catalogue/ComponentManager.h"
#include "common/RunOutput.h"

class RunReport {
public:
    static void NoteFailure(FailureKind kind, const char* title, const char* cause);
    static void NoteInstallationEnded();
    // The options were refused before the run began.
    static void NoteRefusedOptions();
    // How a --verify or --uninstall run ended, which the outcome then says
    // (unless a signal interrupted it).
    enum class ReceiptRunEnd { Verified, Changed, Removed, WouldRemove, Unchanged };
    static void NoteReceiptRun(ReceiptRunEnd end);
    // The last line the run printed: a failure's own message, or the success line.
    static void NotePrinted(const char* text);

    // Written whole under a temporary name and renamed over path, so a link
    // there is replaced, never written through. False after saying why when
    // the file cannot be written.
    static bool Write(const char* path, RunOutcome outcome, int exitStatus);
    // A new string: the components as a JSON array, in list order.
    static char* ComponentsAsJson(const std::vector<ComponentManager::Component*>& components);
    // The report's word for the outcome of a run that ended so.
    static const char* OutcomeName(RunOutcome outcome);

    static void Reset();
};
