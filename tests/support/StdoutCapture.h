// Standard output of the test process captured around in-process calls, so a
// test can compare what the installer printed with the exact messages.
#pragma once

#include <string>

namespace testing_support {

// Sends standard output (the descriptor and stdio alike) to an already
// unlinked file in the private root, not in the temporary folder, from
// construction until Finish, which puts the old output back and returns what
// was written. Later calls of Finish return the same text; the destructor
// finishes a capture nobody finished.
class StdoutCapture {
public:
    StdoutCapture();
    ~StdoutCapture();
    std::string Finish();
    StdoutCapture(const StdoutCapture&) = delete;
    StdoutCapture& operator=(const StdoutCapture&) = delete;

private:
    int m_saved = -1;
    int m_file = -1;
    std::string m_text;
};

} // namespace testing_support
