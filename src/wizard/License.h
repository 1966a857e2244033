// The introduction and license pages.
//
// Main thread only. Forward on the license page is sensitive exactly while the
// acceptance box is ticked; a box ticked on an earlier visit still counts.
#pragma once

#include <gtk/gtk.h>

void DoIntroduction();
void DoLicenseAgreement();

extern "C" {
G_MODULE_EXPORT void OnLicenseAcceptanceToggled(GtkToggleButton* button, gpointer data);
}
