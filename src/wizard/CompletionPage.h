// The wizard's last page: where Orvex was installed, and when components were
// skipped after a failure, which ones instead of "finished installing"; the
// components the folder had already (Receipt::Unchanged) are listed too; Finish
// in place of Forward, and Launch Orvex only when there is an editor to start.
//
// Main thread only. NoteSkipped records a component the user skipped in a
// failure dialog; a new download pass forgets them (ForgetSkipped).
#pragma once

#include <string>
#include <vector>

#include "common/RunOutput.h"

class CompletionPage {
public:
    static void Setup();
    static void NoteSkipped(FailureKind kind, const char* title);
    static void ForgetSkipped();
    static void Reset();

private:
    struct Skipped {
        FailureKind kind;
        std::string title;
    };
    static std::vector<Skipped> skipped;
};
