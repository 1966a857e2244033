/*
 * Swaps descriptor 1 for a temporary file and later swaps it back, which also catches output that
 * bypasses stdio. The two descriptors double as state: -1 means already restored or already read,
 * so Finish can run again.
 */
#include "support/StdoutCapture.h"

#include <cstdio>
#include <cstdlib>
#include <unistd.h>

#include "support/TestSupport.h"

namespace testing_support {

StdoutCapture::StdoutCapture()
{
    // Text buffered earlier must reach the old output, not the capture.
    fflush(stdout);
    // Outside the temporary folder: tests watch that folder, and some break it.
    std::string pattern = PrivateRoot() + "/stdout-XXXXXX";
    m_file = mkstemp(&pattern[0]);
    if (m_file >= 0)
        unlink(pattern.c_str());
    m_saved = dup(STDOUT_FILENO);
    if (m_file >= 0 && m_saved >= 0)
        dup2(m_file, STDOUT_FILENO);
}

StdoutCapture::~StdoutCapture()
{
    Finish();
}

std::string StdoutCapture::Finish()
{
    if (m_saved >= 0) {
        // Flushed while descriptor 1 is still the file, or the last text would escape.
        fflush(stdout);
        dup2(m_saved, STDOUT_FILENO);
        close(m_saved);
        m_saved = -1;
    }
    if (m_file < 0)
        return m_text;
    char buffer[4096];
    ssize_t got;
    lseek(m_file, 0, SEEK_SET);
    while ((got = read(m_file, buffer, sizeof buffer)) > 0)
        m_text.append(buffer, static_cast<size_t>(got));
    close(m_file);
    m_file = -1;
    return m_text;
}

} // namespace testing_support
