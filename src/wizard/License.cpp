// Placeholder until the license pages land.
#include "wizard/License.h"

bool DoLicenseAgreementUnattended() { return false; }
void OnLicenseAcceptanceToggled(GtkToggleButton*, gpointer) {}
