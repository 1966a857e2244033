/*
 * Sets the Back and Forward buttons for the introduction and license pages, and puts the license
 * question on the console for unattended runs. SetSensitive looks the buttons up by id through
 * GetObject.
 */
#include "wizard/License.h"

#include <cstdio>
#include <cstdlib>

#include "app/Resources.h"
#include "app/Shell.h"

static const char* const kLicenseQuestion = "\n\nDo you accept the terms of the License Agreement? (y/n)";

static void SetSensitive(const char* id, bool sensitive)
{
    gtk_widget_set_sensitive(GTK_WIDGET(GetObject(id)), sensitive);
}

void DoIntroduction()
{
    SetSensitive("forwardButton", true);
    SetSensitive("backButton", false);
}

void DoLicenseAgreement()
{
    SetSensitive("backButton", true);
    // A box ticked on an earlier visit still counts.
    SetSensitive("forwardButton", gtk_toggle_button_get_active(GTK_TOGGLE_BUTTON(GetObject("licenseCheckbox"))));
    gtk_text_buffer_set_text(GTK_TEXT_BUFFER(GetObject("licenseTextBuffer")), g_LicenseText, -1);
}

void OnLicenseAcceptanceToggled(GtkToggleButton* button, gpointer)
{
    SetSensitive("forwardButton", gtk_toggle_button_get_active(button));
}

bool DoLicenseAgreementUnattended()
{
    puts(g_LicenseText);
    puts(kLicenseQuestion);
    char* line = nullptr;
    size_t capacity = 0;
    // getline keeps the line break, so an empty answer arrives as "\n" and rejects. It may
    // allocate the buffer even when it fails, so line is freed on both outcomes.
    bool accepted = getline(&line, &capacity, stdin) > 0 && (line[0] == 'y' || line[0] == 'Y');
    free(line);
    return accepted;
}
