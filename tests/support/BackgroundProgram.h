// A program started in the background, for what only happens while it runs:
// a signal at a chosen moment, a second run meanwhile, a server the test needs.
//
// One thread uses an instance. The program gets the test's environment (less
// the display) with `environment` on top, its standard input stays open until
// Finish, and its standard output and error are read together. A program still
// running when the instance goes is killed.
#pragma once

#include <sys/types.h>

#include <map>
#include <string>
#include <vector>

#include "support/TestSupport.h"

namespace testing_support {

class BackgroundProgram {
public:
    // argv[0] is a path; an empty value in environment unsets that variable.
    BackgroundProgram(const std::vector<std::string>& argv, const std::map<std::string, std::string>& environment);
    ~BackgroundProgram();
    BackgroundProgram(const BackgroundProgram&) = delete;
    BackgroundProgram& operator=(const BackgroundProgram&) = delete;

    bool Started() const { return m_child > 0; }
    // True once the output holds text; false when the output ends or time is up first.
    bool WaitForOutput(const std::string& text, int timeoutMs);
    void Signal(int number);
    // Closes standard input, reads the rest of the output and the status; a
    // program still running after timeoutSeconds is killed and counts as timed out.
    ProgramResult Finish(int timeoutSeconds);
    const std::string& Output() const { return m_out; }

private:
    bool ReadSome(int timeoutMs);

    pid_t m_child = -1;
    int m_input = -1;
    int m_output = -1;
    bool m_finished = false;
    std::string m_out;
};

} // namespace testing_support
