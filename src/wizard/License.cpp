/*
 * Sets whether Back and Forward can be pressed on the introduction and license pages, and fills in
 * the license text.
 */
#include "wizard/License.h"

#include <cstring>

#include "common/Resources.h"
#include "wizard/Builder.h"

static const char kByteOrderMark[] = "\xEF\xBB\xBF";

static void SetSensitive(const char* id, bool sensitive)
{
    gtk_widget_set_sensitive(GTK_WIDGET(GetObject(id)), sensitive);
}

void DoIntroduction()
{
    SetSensitive("forwardButton", true);
    SetSensitive("backButton", false);
}

// The result points into the caller's text and is no copy: it must not be freed and lasts only as
// long as text does. The mark's three bytes followed by "Hi" give text + 3.
const char* WithoutByteOrderMark(const char* text)
{
    return g_str_has_prefix(text, kByteOrderMark) ? text + strlen(kByteOrderMark) : text;
}

void DoLicenseAgreement()
{
    SetSensitive("backButton", true);
    // A box ticked on an earlier visit still counts.
    SetSensitive("forwardButton", gtk_toggle_button_get_active(GTK_TOGGLE_BUTTON(GetObject("licenseCheckbox"))));
    gtk_text_buffer_set_text(GTK_TEXT_BUFFER(GetObject("licenseTextBuffer")), WithoutByteOrderMark(g_LicenseText), -1);
}

void OnLicenseAcceptanceToggled(GtkToggleButton* button, gpointer)
{
    SetSensitive("forwardButton", gtk_toggle_button_get_active(button));
}
