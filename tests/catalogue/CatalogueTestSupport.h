// In-process helpers of the catalogue tests: load a component list made by the
// test, with the catalogue's state reset first, in console or wizard mode, and
// fixtures that hold the mode (and in wizard mode a real window whose handlers
// are left unconnected) for one test, resetting the catalogue after it.
#pragma once

#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <string>

namespace catalogue_testing {

// Forgets the loaded list, the install list and the option values a test set.
void ResetCatalogue();

// Writes text to a new file and loads it as the local component list; true when
// it loaded. In wizard mode the component page of the current builder is filled.
bool UseComponentList(const std::string& text);

// Unattended mode for the test; the catalogue is reset and the mode restored after it.
class ConsoleCatalogueTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    gboolean savedUnattended = FALSE;
};

// Wizard mode on a fresh window, made current for GetObject. Skipped without a
// display; builder stays null when the window does not open, and TearDown then
// leaves everything alone. After the test the page state is none again.
class WizardCatalogueTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    GtkBuilder* builder = nullptr;
    gboolean savedUnattended = FALSE;
};

} // namespace catalogue_testing
