#include "InstallTestSupport.h"

#include <glib/gstdio.h>

#include <cstdio>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "app/Resources.h"
#include "app/Shell.h"
#include "support/TestSupport.h"

namespace install_testing {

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
    if (m_saved < 0)
        return std::string();
    fflush(stdout);
    dup2(m_saved, STDOUT_FILENO);
    close(m_saved);
    m_saved = -1;
    std::string text;
    char buffer[4096];
    ssize_t got;
    lseek(m_file, 0, SEEK_SET);
    while ((got = read(m_file, buffer, sizeof buffer)) > 0)
        text.append(buffer, static_cast<size_t>(got));
    close(m_file);
    return text;
}

std::string CurrentDirectory()
{
    char* current = g_get_current_dir();
    std::string result = current;
    g_free(current);
    return result;
}

std::set<std::string> ListFolder(const std::string& folder)
{
    std::set<std::string> names;
    GDir* dir = g_dir_open(folder.c_str(), 0, nullptr);
    if (!dir)
        return names;
    while (const char* name = g_dir_read_name(dir))
        names.insert(name);
    g_dir_close(dir);
    return names;
}

bool IsExecutable(const std::string& path)
{
    struct stat info;
    return stat(path.c_str(), &info) == 0 && (info.st_mode & S_IXUSR);
}

GtkBuilder* MakeWizard()
{
    if (!testing_support::InitGtkForTests())
        return nullptr;
    GtkBuilder* builder = gtk_builder_new();
    if (!gtk_builder_add_from_string(builder, g_GladeUI, -1, nullptr)) {
        g_object_unref(builder);
        return nullptr;
    }
    gtk_builder_connect_signals(builder, nullptr);
    SetBuilder(builder);
    return builder;
}

void ReleaseWizard(GtkBuilder* builder)
{
    SetBuilder(nullptr);
    if (!builder)
        return;
    gtk_widget_destroy(GTK_WIDGET(gtk_builder_get_object(builder, "mainWindow")));
    g_object_unref(builder);
}

void DrainEvents()
{
    while (g_main_context_pending(nullptr))
        g_main_context_iteration(nullptr, FALSE);
}

} // namespace install_testing
