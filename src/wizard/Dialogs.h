// The wizard's questions over its window: what to do after a failed download
// or package, or when no component list can be had, and, once work would be
// lost, whether Cancel is meant.
//
// Main thread only. AskAfterFailure runs its dialog to an answer: the cause in
// a sentence, the console's lines under Details, Retry the default only for a
// cause that may pass; closing it stops, the choice that loses nothing. The
// Cancel question does not hold the work up: downloads and the installation go
// on while it is shown, and Quit Setup ends the run from whichever event pump
// delivers the answer. ShowErrorMessage waits until the user has read the message.
#pragma once

#include <gtk/gtk.h>

#include <string>
#include <vector>

#include "common/RunOutput.h"

// The responses of the failure dialogs' buttons.
enum { kStopResponse = 0, kRetryResponse = 1, kSkipResponse = 2 };

FailureChoice AskAfterFailure(FailureKind kind, const char* title, const char* cause, bool mayPass);
void ShowErrorMessage(const char* primary, const char* secondary);
// No component list could be had from these "Could not use" lines' URLs:
// true when the user asks for them again, false to quit.
bool AskAfterListFailure(const std::vector<std::string>& unusableUrls);

class CancelQuestion {
public:
    // Shows the question unless it is already shown.
    static void Ask();
    // Takes the question away unanswered, as when the installation has ended.
    static void Withdraw();
    static bool IsShown();
    static void Reset();

private:
    static void Forget(GtkWidget* destroyed, gpointer data);
    static GtkWidget* dialog;
};
