/*
 * Reads folders through GLib, which leaves out "." and "..", and returns sets, so the order of
 * reading does not matter in a comparison. FilesBelow and EntriesBelow share one recursive walk
 * and differ only in whether it keeps folders.
 */
#include "support/Folders.h"

#include <glib.h>
#include <sys/stat.h>

namespace testing_support {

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

static void CollectFiles(const std::string& root, const std::string& relative, std::set<std::string>& files,
                         bool withFolders)
{
    GDir* folder = g_dir_open((root + "/" + relative).c_str(), 0, nullptr);
    if (!folder)
        return;
    while (const char* name = g_dir_read_name(folder)) {
        // With root "/a", relative "b" and name "c", the set receives "b/c" while "/a/b/c" is the
        // path tested.
        const std::string child = relative.empty() ? name : relative + "/" + name;
        // This test follows links: a link to a folder is walked like a folder, and a dangling link
        // counts as a file.
        const bool isFolder = g_file_test((root + "/" + child).c_str(), G_FILE_TEST_IS_DIR);
        if (!isFolder || withFolders)
            files.insert(child);
        if (isFolder)
            CollectFiles(root, child, files, withFolders);
    }
    g_dir_close(folder);
}

std::set<std::string> FilesBelow(const std::string& root)
{
    std::set<std::string> files;
    CollectFiles(root, "", files, false);
    return files;
}

std::set<std::string> EntriesBelow(const std::string& root)
{
    std::set<std::string> entries;
    CollectFiles(root, "", entries, true);
    return entries;
}

std::string CurrentDirectory()
{
    // GLib allocates this string for the caller, so it is copied and freed.
    char* current = g_get_current_dir();
    std::string result = current;
    g_free(current);
    return result;
}

bool IsExecutable(const std::string& path)
{
    struct stat info;
    return stat(path.c_str(), &info) == 0 && (info.st_mode & S_IXUSR);
}

} // namespace testing_support
