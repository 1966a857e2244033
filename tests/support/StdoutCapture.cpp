#include "support/StdoutCapture.h"

#include <glib.h>
#include <glib/gstdio.h>

#include <cstdio>
#include <unistd.h>

namespace testing_support {

StdoutCapture::StdoutCapture()
{
    fflush(stdout);
    char* path = nullptr;
    m_file = g_file_open_tmp("stdout-XXXXXX", &path, nullptr);
    if (path)
        g_unlink(path);
    g_free(path);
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
