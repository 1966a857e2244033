// Where the report of --report may go, judged before the run does any work:
// its folder exists and this user may write there, what already has its name
// is a regular file the run may replace, and it takes the place of neither
// folder nor of the run's own files in them: the receipt, the lock or a
// staging folder of the install folder, or a package of the list (or its
// partial download) in the download folder. Folders are compared as the system knows them (device and inode),
// however the paths spell them; names are compared within them.
//
// Main thread only. Each check says why it refuses; once one has refused, the
// report is not to be written (IsRefused).
#pragma once

class ReportLocation {
public:
    // At option checking, with the install and download locations of the
    // options: path made absolute, typed as given (for the messages). False
    // after saying why.
    static bool IsAcceptable(const char* path, const char* typed);
    // Once the list is loaded: false after saying why when the report would
    // replace a package of the list, or its partial download, in the download
    // folder.
    static bool SparesThePackages();
    static bool IsRefused();
};
