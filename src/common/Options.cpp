#include "common/Options.h"

gboolean g_Unattended = FALSE;
gboolean g_ListComponents = FALSE;
gboolean g_Verbose = FALSE;
gchar* g_Inifile = nullptr;
gchar* g_InstallLocation = nullptr;
gchar* g_DownloadLocation = nullptr;
gchar* g_ComponentNames = nullptr;
gchar* g_ComponentListSaveLocation = nullptr;
gchar* g_ComponentListLoadLocation = nullptr;
gboolean g_AcceptLicense = FALSE;
gchar* g_ReportLocation = nullptr;
gboolean g_ListAsJson = FALSE;
gboolean g_Reinstall = FALSE;
gboolean g_DownloadOnly = FALSE;
