// Texts compiled into the executable from resources/ at build time, so that no
// file beside the executable is needed at run time. Each is NUL-terminated UTF-8.
#pragma once

extern const char g_GladeUI[];     // the wizard window's GtkBuilder definition
extern const char g_LicenseText[]; // the end-user license agreement (LF, trailing empty lines)
extern const char g_SettingsIni[]; // the built-in settings: URLs of the release's component lists
extern const char g_TrustedKeys[]; // the minisign public key files of resources/trusted-keys, one after another
