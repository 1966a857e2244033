// In-process helpers of the installation tests: folder listings, and a wizard
// window for the GTK paths.
#pragma once

#include <gtk/gtk.h>

#include <set>
#include <string>

namespace install_testing {

std::string CurrentDirectory();
// Names in a folder (not recursive); empty when it cannot be read.
std::set<std::string> ListFolder(const std::string& folder);
bool IsExecutable(const std::string& path);

// A fresh wizard window from the built-in UI definition with its handlers
// connected, made current for GetObject; null without a display.
GtkBuilder* MakeWizard();
void ReleaseWizard(GtkBuilder* builder);
// Runs the main context until nothing is pending.
void DrainEvents();

} // namespace install_testing
