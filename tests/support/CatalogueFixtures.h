// In-process helpers of the catalogue tests: load a component list made by the
// test, with the catalogue's state reset first, and a fixture that holds the
// console mode for one test, resetting the catalogue after it. The wizard's
// fixture is in support/WizardWindow.h.
#pragma once

#include <gtest/gtest.h>

#include <string>

namespace catalogue_testing {

// Forgets the loaded list, the install list and the option values a test set.
void ResetCatalogue();

// Writes text to a new file and loads it as the local component list; true when
// it loaded. In wizard mode the component page of the current builder is filled.
bool UseComponentList(const std::string& text);

// Console mode for the test; the catalogue is reset after it.
class ConsoleCatalogueTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;
};

} // namespace catalogue_testing
