// In-process helpers of the catalogue tests: load a component list made by the
// test, with the catalogue's state reset first, in console or wizard mode (the
// window itself comes from support/WizardWindow.h).
#pragma once

#include <string>

namespace catalogue_testing {

// Forgets the loaded list, the install list and the option values a test set.
void ResetCatalogue();

// Writes text to a new file and loads it as the local component list; true when
// it loaded. In wizard mode the component page of the current builder is filled.
bool UseComponentList(const std::string& text);

} // namespace catalogue_testing
