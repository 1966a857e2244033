// The command-line option values. Written only while main parses the command
// line (g_Unattended also by the pre-scan and by list mode); read-only afterwards.
// Strings are the option parser's allocations and live for the whole run; the
// paths among them are file names as given, in the file system's own encoding.
#pragma once

#include <glib.h>

extern gboolean g_Unattended;
extern gboolean g_ListComponents;
extern gboolean g_Verbose;
extern gchar* g_Inifile;
extern gchar* g_InstallLocation;
extern gchar* g_DownloadLocation;
extern gchar* g_ComponentNames;
extern gchar* g_ComponentListSaveLocation;
extern gchar* g_ComponentListLoadLocation;
extern gboolean g_AcceptLicense;
extern gchar* g_ReportLocation;
extern gboolean g_ListAsJson;
extern gboolean g_Reinstall;
extern gboolean g_DownloadOnly;
