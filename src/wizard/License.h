// The introduction and license pages, and the license question of unattended mode.
//
// Main thread only. Forward on the license page is sensitive exactly while the
// acceptance box is ticked. DoLicenseAgreementUnattended reads one line of any
// length from standard input: accepted when it begins with "y" or "Y"; end of
// input rejects.
#pragma once

#include <gtk/gtk.h>

void DoIntroduction();
void DoLicenseAgreement();
bool DoLicenseAgreementUnattended();

extern "C" {
G_MODULE_EXPORT void OnLicenseAcceptanceToggled(GtkToggleButton* button, gpointer data);
}
