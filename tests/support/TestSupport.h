// Shared test support. Every test binary runs with a private HOME, XDG folders,
// TMPDIR and system install folder (made before main's first GLib call and
// removed at exit), so no test touches the machine's /opt, home or trash.
#pragma once

#include <map>
#include <string>
#include <vector>

namespace testing_support {

// The private root of this test process, and folders inside it.
std::string PrivateRoot();
std::string HomeFolder();           // $HOME
std::string TrashFilesFolder();     // $XDG_DATA_HOME/Trash/files
std::string SystemInstallParent();  // stands in for /opt (ORVEXSETUP_SYSTEM_FOLDER)

// A new empty folder inside the private root; removed with the root.
std::string MakeTempFolder(const std::string& hint = "t");

std::string ReadFile(const std::string& path);
void WriteFile(const std::string& path, const std::string& contents);
bool PathExists(const std::string& path);

struct ProgramResult {
    int exitStatus = -1; // -1 when killed by a signal or timed out
    bool timedOut = false;
    std::string out;
    std::string err;
};

struct ProgramRun {
    std::vector<std::string> arguments;      // without the program name
    std::string input;                        // written to standard input, then closed
    std::map<std::string, std::string> environment; // set (empty value: unset) on top of ours
    bool withDisplay = false;                 // keep DISPLAY; otherwise it is removed
    int timeoutSeconds = 60;
    std::string workingDirectory;
};

// Runs the built OrvexSetup executable.
ProgramResult RunOrvexSetup(const ProgramRun& run);
// Runs any program (argv[0] is looked up in PATH).
ProgramResult RunProgram(const std::vector<std::string>& argv, const ProgramRun& run);

std::vector<std::string> SplitLines(const std::string& text);
// How often part occurs in text, overlapping occurrences included.
size_t CountOf(const std::string& text, const std::string& part);
// The MD5 digest of data in lower-case hex, as component lists give it.
std::string Md5Of(const std::string& data);

// The console's record in force and no install list from a window, as a
// console run starts; in-process tests that switched modes come back with it.
void UseConsoleMode();

} // namespace testing_support
