// Why Forward is off, on the page and to a screen reader: each reason label of
// the page shows its reason (hidden while it has none), and Forward is
// sensitive exactly when no label has one. While it is off, Forward's
// accessible description is the reasons shown, and it is described by their
// labels.
//
// Main thread only. The page flow clears what Forward says before each page
// is shown, so a reason never outlives its page.
#pragma once

#include <initializer_list>

struct ForwardBlock {
    const char* labelId;
    const char* reason; // null or empty: nothing on this label holds Forward back
};

class ForwardReason {
public:
    static void Show(std::initializer_list<ForwardBlock> blocks);
    static void Clear();
};
