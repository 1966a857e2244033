#include "app/WizardLoader.h"

#include <cerrno>
#include <cstring>

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <glib/gstdio.h>

#include "common/RunOutput.h"

extern "C" const unsigned char g_WizardModuleImage[];
extern "C" const unsigned char g_WizardModuleImageEnd[];

static const char* const kLoadFailedFormat = "Error loading the wizard: %s\n";
static const char* const kNoFolderFormat = "Unable to make a private folder in '%s': %s";
static const char* const kNotPrivateFormat = "'%s' is not a folder of this user's alone";
static const char* const kNoModuleFileFormat = "Unable to create '%s': %s";
static const char* const kNoExecFormat =
    "Unable to run the wizard from '%s': its file system is mounted noexec (set TMPDIR to another folder)";
static const char* const kFolderTemplate = "OrvexSetup-wizard-XXXXXX";
static const char* const kModuleName = "wizard.so";
// A module file named in the environment replaces the one the build provides,
// so valgrind, perf and gdb can read a file with its symbols.
static const char* const kModuleVariable = "ORVEX_WIZARD_MODULE";
// A build that installs the module as a file (ORVEX_WIZARD_PLUGIN) gives the
// executable the search path $ORIGIN/../lib/orvexsetup; found there, the
// module is known by its full path, which debuggers can open.
static const char* const kInstalledModule = "OrvexSetup-wizard.so";

// RTLD_GLOBAL: GtkBuilder finds the handlers and types the window definition
// names through the program's global scope.
static const int kOpenFlags = RTLD_NOW | RTLD_GLOBAL;

static size_t ImageSize()
{
    return static_cast<size_t>(g_WizardModuleImageEnd - g_WizardModuleImage);
}

static bool WriteImage(int fd)
{
    const unsigned char* next = g_WizardModuleImage;
    size_t left = ImageSize();
    while (left > 0) {
        ssize_t written = write(fd, next, left);
        if (written < 0 && errno == EINTR)
            continue;
        if (written <= 0)
            return false;
        next += written;
        left -= static_cast<size_t>(written);
    }
    return true;
}

// The reason of the last failed attempt; it replaces the one before.
static void KeepReason(char** reason, const char* text)
{
    g_free(*reason);
    *reason = g_strdup(text);
}

// The loader opens the file written through fd, whatever its name has become
// since. The form with the process id, not /proc/self, is one a debugger or a
// profiler attached to the process can open too; for that the descriptor of a
// loaded module stays open until the process ends.
static void* OpenThroughDescriptor(int fd, char** reason)
{
    g_autofree char* path = g_strdup_printf("/proc/%d/fd/%d", static_cast<int>(getpid()), fd);
    void* handle = dlopen(path, kOpenFlags);
    if (!handle)
        KeepReason(reason, dlerror());
    return handle;
}

// Closes fd unless the module it holds was loaded.
static void* WriteAndOpen(int fd, char** reason)
{
    void* handle = nullptr;
    if (!WriteImage(fd))
        KeepReason(reason, g_strerror(errno));
    else
        handle = OpenThroughDescriptor(fd, reason);
    if (!handle)
        close(fd);
    return handle;
}

// Needs memfd_create and /proc.
static void* OpenFromMemory(char** reason)
{
    const int fd = memfd_create("OrvexSetup-wizard", MFD_CLOEXEC);
    if (fd < 0) {
        KeepReason(reason, g_strerror(errno));
        return nullptr;
    }
    return WriteAndOpen(fd, reason);
}

// A folder of the user's alone: its owner is us and nobody else may write in
// it, so no name in it can be made, swapped or removed by anyone but us.
static bool IsPrivateFolder(int fd)
{
    struct stat info;
    return fstat(fd, &info) == 0 && S_ISDIR(info.st_mode) && info.st_uid == geteuid() &&
           (info.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

// -1, with the reason kept and no path.
static int RefuseFolder(char** path, char** reason, const char* text)
{
    KeepReason(reason, text);
    g_clear_pointer(path, g_free);
    return -1;
}

// A new folder in the temporary directory, opened without following a link and
// checked through its descriptor: whoever may rename entries of the temporary
// directory can move it, not get into it. -1 after keeping the reason.
static int MakePrivateFolder(char** path, char** reason)
{
    const char* parent = g_get_tmp_dir();
    // The loader could create the file there but not map it to run.
    struct statvfs volume;
    if (statvfs(parent, &volume) == 0 && (volume.f_flag & ST_NOEXEC)) {
        g_autofree char* text = g_strdup_printf(kNoExecFormat, parent);
        return RefuseFolder(path, reason, text);
    }
    *path = g_build_filename(parent, kFolderTemplate, nullptr);
    const int fd = g_mkdtemp_full(*path, 0700) ? open(*path, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC) : -1;
    if (fd == -1) {
        g_autofree char* text = g_strdup_printf(kNoFolderFormat, parent, g_strerror(errno));
        return RefuseFolder(path, reason, text);
    }
    // What fails the check is left where it is: it may not be ours to remove.
    if (!IsPrivateFolder(fd) || fchmod(fd, 0700) != 0) {
        close(fd);
        g_autofree char* text = g_strdup_printf(kNotPrivateFormat, *path);
        return RefuseFolder(path, reason, text);
    }
    return fd;
}

// Only the folder that was made is removed: not whatever has taken its name.
static void RemovePrivateFolder(int fd, const char* path)
{
    struct stat held, named;
    if (fstat(fd, &held) == 0 && lstat(path, &named) == 0 && held.st_dev == named.st_dev &&
        held.st_ino == named.st_ino)
        g_rmdir(path);
    close(fd);
}

// Where memory will not do: a file of our own, created anew in a private folder
// and loaded through the descriptor it was written with; its name and the
// folder go once the loader has mapped it.
static void* OpenFromPrivateFolder(char** reason)
{
    g_autofree char* folderPath = nullptr;
    const int folder = MakePrivateFolder(&folderPath, reason);
    if (folder == -1)
        return nullptr;
    void* handle = nullptr;
    const int fd = openat(folder, kModuleName, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0700);
    if (fd != -1) {
        handle = WriteAndOpen(fd, reason);
        unlinkat(folder, kModuleName, 0);
    } else {
        const int error = errno;
        g_autofree char* path = g_build_filename(folderPath, kModuleName, nullptr);
        g_autofree char* text = g_strdup_printf(kNoModuleFileFormat, path, g_strerror(error));
        KeepReason(reason, text);
    }
    RemovePrivateFolder(folder, folderPath);
    return handle;
}

static bool FindEntryPoints(void* handle, WizardModule* module, char** reason)
{
    module->initialize = reinterpret_cast<decltype(module->initialize)>(dlsym(handle, "OrvexWizardInitialize"));
    module->optionGroup = reinterpret_cast<decltype(module->optionGroup)>(dlsym(handle, "OrvexWizardOptionGroup"));
    module->run = reinterpret_cast<decltype(module->run)>(dlsym(handle, "OrvexWizardRun"));
    if (module->initialize && module->optionGroup && module->run)
        return true;
    KeepReason(reason, dlerror());
    return false;
}

static void* OpenFile(const char* path, char** reason)
{
    void* handle = dlopen(path, kOpenFlags);
    if (!handle)
        KeepReason(reason, dlerror());
    return handle;
}

// The module named in the environment, else the one the executable carries,
// else (a build that carries none) the installed file.
static void* OpenModule(char** reason)
{
    const char* named = g_getenv(kModuleVariable);
    if (named && *named) {
        // A bare name would be looked for in the library path, not here.
        g_autofree char* path = g_canonicalize_filename(named, nullptr);
        return OpenFile(path, reason);
    }
    if (ImageSize() == 0)
        return OpenFile(kInstalledModule, reason);
    void* handle = OpenFromMemory(reason);
    return handle ? handle : OpenFromPrivateFolder(reason);
}

bool LoadWizardModule(WizardModule* module)
{
    g_autofree char* reason = nullptr;
    void* handle = OpenModule(&reason);
    if (handle && FindEntryPoints(handle, module, &reason))
        return true;
    PrintMessage(kLoadFailedFormat, reason);
    return false;
}
