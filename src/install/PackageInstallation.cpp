// Placeholder until package installation lands.
#include "install/Installation.h"

void Installation::DoInstallation() {}
void Installation::Cancel() {}
void OnShowInstallationDetailsButtonToggled(GtkToggleButton*, gpointer) {}
