#include "app/WizardLoader.h"

#include <cerrno>
#include <cstring>

#include <dlfcn.h>
#include <sys/mman.h>
#include <unistd.h>

#include <glib/gstdio.h>

#include "app/RunOutput.h"

extern "C" const unsigned char g_WizardModuleImage[];
extern "C" const unsigned char g_WizardModuleImageEnd[];

static const char* const kLoadFailedFormat = "Error loading the wizard: %s\n";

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

static void* OpenHandleOrKeepReason(const char* path, char** reason)
{
    void* handle = dlopen(path, kOpenFlags);
    if (!handle)
        KeepReason(reason, dlerror());
    return handle;
}

// Needs memfd_create and /proc; the mapping keeps the contents once the
// descriptor is closed.
static void* OpenFromMemory(char** reason)
{
    int fd = memfd_create("OrvexSetup-wizard", MFD_CLOEXEC);
    if (fd < 0) {
        KeepReason(reason, g_strerror(errno));
        return nullptr;
    }
    void* handle = nullptr;
    if (WriteImage(fd)) {
        g_autofree char* path = g_strdup_printf("/proc/self/fd/%d", fd);
        handle = OpenHandleOrKeepReason(path, reason);
    } else {
        KeepReason(reason, g_strerror(errno));
    }
    close(fd);
    return handle;
}

// The folder is the user's alone (0700), and it goes with the file as soon as
// dlopen has mapped it.
static void* OpenFromPrivateFolder(char** reason)
{
    g_autoptr(GError) error = nullptr;
    g_autofree char* folder = g_dir_make_tmp("OrvexSetup-wizard-XXXXXX", &error);
    if (!folder) {
        KeepReason(reason, error->message);
        return nullptr;
    }
    g_autofree char* path = g_build_filename(folder, "wizard.so", nullptr);
    void* handle = nullptr;
    if (g_file_set_contents(path, reinterpret_cast<const char*>(g_WizardModuleImage),
                            static_cast<gssize>(ImageSize()), &error))
        handle = OpenHandleOrKeepReason(path, reason);
    else
        KeepReason(reason, error->message);
    g_unlink(path);
    g_rmdir(folder);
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

bool LoadWizardModule(WizardModule* module)
{
    g_autofree char* reason = nullptr;
    void* handle = OpenFromMemory(&reason);
    if (!handle)
        handle = OpenFromPrivateFolder(&reason);
    if (handle && FindEntryPoints(handle, module, &reason))
        return true;
    PrintMessage(kLoadFailedFormat, reason);
    return false;
}
