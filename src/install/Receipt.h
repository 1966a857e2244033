// The receipt of an install folder, ".orvex-install.ini": the release, and for
// each component installed there its name, title, package MD5 and the files it
// put there with their sizes. It is written whole to a temporary name and renamed
// into place, so a reader finds the old receipt or the new one, never a part.
//
// Main thread only. A receipt that cannot be read counts as none, and a component
// whose entry does not match the folder as it is counts as not installed: the
// worst a damaged receipt can cause is an installation done again.
#pragma once

#include <vector>

#include "catalogue/ComponentManager.h"

class Receipt {
public:
    static const char* const kFileName;

    // Takes out of the install list every component that the folder's receipt
    // shows as installed from a package with the same MD5 and whose files are
    // all there at their sizes, saying so for each; they go to `unchanged`.
    // Returns the installed size in GB of the components taken out.
    static double SetAsideInstalledComponents(const char* installFolder);

    // Records the components of the install list that this run installed, and
    // keeps the entries of the other components already there. False after
    // saying why when the receipt cannot be written.
    static bool Write(const char* installFolder);

    // Components found installed, owned here until Reset.
    static std::vector<ComponentManager::Component*> unchanged;

    static void Reset();
};
