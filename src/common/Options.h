// The command-line options of the run, as one record. main fills its own
// record while it parses the command line and then hands it over with Use;
// until then every option is unset (tests hand over the record of their case).
// Everything else only reads Current().
//
// Main thread only. Strings are the option parser's allocations and live for
// the whole run; the paths among them are file names as given, in the file
// system's own encoding.
#pragma once

#include <glib.h>

struct RunOptions {
    gboolean unattended = FALSE;
    gboolean listComponents = FALSE;
    gboolean verbose = FALSE;
    gchar* inifile = nullptr;
    gchar* installLocation = nullptr;
    gchar* downloadLocation = nullptr;
    gchar* componentNames = nullptr;
    gchar* componentListSaveLocation = nullptr;
    gchar* componentListLoadLocation = nullptr;
    gboolean acceptLicense = FALSE;
    gchar* reportLocation = nullptr;     // absolute: the report is written wherever the current folder is then
    const gchar* reportAsGiven = nullptr; // the report's path as the user typed it, for the messages about it
    gboolean listAsJson = FALSE;
    gboolean reinstall = FALSE;
    gboolean downloadOnly = FALSE;
    gboolean dryRun = FALSE;              // say what the run would do; write nothing but the report
    gboolean verify = FALSE;    // compare the install folder with its receipt, change nothing
    gboolean repair = FALSE;    // install again what has a changed or missing file
    gboolean uninstall = FALSE; // remove what the receipt lists, as installed
    gchar** trustedKeys = nullptr;    // minisign public key files trusted beside the build's; null-terminated
    gboolean allowUnsigned = FALSE;   // a local component list may come without its signature
};

class Options {
public:
    static const RunOptions& Current();
    // The run's options from now on (a copy of options).
    static void Use(const RunOptions& options);

private:
    static RunOptions s_current;
};
