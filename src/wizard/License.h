// The introduction and license pages.
//
// Main thread only. Forward on the license page is sensitive exactly while the
// acceptance box is ticked; a box ticked on an earlier visit still counts. The
// license text is shown without a byte-order mark, which readers would say.
#pragma once

#include <gtk/gtk.h>

void DoIntroduction();
void DoLicenseAgreement();
// text past the byte-order mark it begins with, if it does.
const char* WithoutByteOrderMark(const char* text);

extern "C" {
G_MODULE_EXPORT void OnLicenseAcceptanceToggled(GtkToggleButton* button, gpointer data);
}
