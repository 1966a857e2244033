/*
 * Gives each test binary private folders and starts programs inside them. A constructor function
 * makes the root under /tmp and points the environment at folders below it before main runs; the
 * path helpers and MakeTempFolder build on that root, and a destructor function removes it at
 * exit. Child processes go through RunProgram: RunOrvexSetup puts the executable before the
 * arguments, RemoveTree runs rm, and ChildEnvironment starts from the current environment, so
 * children see the private folders too.
 */
#include "support/TestSupport.h"

#include "catalogue/ComponentManager.h"
#include "common/RunOutput.h"
#include "console/ConsoleOutput.h"

#include <glib.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <poll.h>
#include <sstream>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace testing_support {

// A plain buffer: it is filled before C++ static constructors are guaranteed to have run.
static char s_root[64];

// GTK and GLib keep allocations for the life of the process; leaks are not judged.
extern "C" const char* __asan_default_options()
{
    return "detect_leaks=0";
}

extern "C" const char* __ubsan_default_options()
{
    return "print_stacktrace=1:halt_on_error=1";
}

// A macro of adjoining literals, so that the hook below and the setenv for child processes give
// the same options.
#define ORVEX_TSAN_OPTIONS "halt_on_error=1:second_deadlock_stack=1:suppressions=" ORVEX_SOURCE_DIR "/tests/tsan.supp"

// TSAN_OPTIONS still overrides these.
extern "C" const char* __tsan_default_options()
{
    return ORVEX_TSAN_OPTIONS;
}

static void RemoveTree(const std::string& path)
{
    if (path.empty())
        return;
    std::vector<std::string> argv = {"rm", "-rf", "--one-file-system", path};
    ProgramRun run;
    RunProgram(argv, run);
}

static void MakeFolder(const std::string& path)
{
    g_mkdir_with_parents(path.c_str(), 0700);
}

// Runs before main: the environment must be private before GLib reads it.
__attribute__((constructor)) static void MakePrivateEnvironment()
{
    char pattern[] = "/tmp/orvex-test-XXXXXX";
    const char* made = mkdtemp(pattern);
    if (!made)
        abort();
    // The 22 characters mkdtemp completed are in a local array; this copy is what the path helpers
    // read later.
    snprintf(s_root, sizeof s_root, "%s", made);
    const std::pair<const char*, const char*> folders[] = {
        {"HOME", "/home"},           {"XDG_DATA_HOME", "/home/.local/share"},
        {"XDG_CONFIG_HOME", "/home/.config"}, {"XDG_CACHE_HOME", "/home/.cache"},
        {"XDG_RUNTIME_DIR", "/runtime"}, {"TMPDIR", "/tmp"},
        {"ORVEXSETUP_SYSTEM_FOLDER", "/opt"},
    };
    for (const auto& folder : folders) {
        std::string path = std::string(s_root) + folder.second;
        MakeFolder(path);
        // Replaces any value from outside, since the caller's HOME would lead tests to the real
        // folders; the settings further down that pass 0 give way to values already set.
        setenv(folder.first, path.c_str(), 1);
    }
    unsetenv("XDG_DATA_DIRS");
    unsetenv("DBUS_SESSION_BUS_ADDRESS");
    setenv("GIO_USE_VFS", "local", 1);
    setenv("NO_AT_BRIDGE", "1", 1);
    // The executables the tests start inherit the same sanitizer settings.
    setenv("ASAN_OPTIONS", "detect_leaks=0", 0);
    setenv("UBSAN_OPTIONS", "print_stacktrace=1:halt_on_error=1", 0);
    setenv("TSAN_OPTIONS", ORVEX_TSAN_OPTIONS, 0);
    // GLib's slice allocator hands blocks between threads through locks that
    // ThreadSanitizer cannot see; plain malloc keeps every block on its thread.
    setenv("G_SLICE", "always-malloc", 0);
    setenv("GSETTINGS_BACKEND", "memory", 0);
    setenv("GTK_A11Y", "none", 0);
}

__attribute__((destructor)) static void RemovePrivateEnvironment()
{
    // Any value keeps the files, even an empty one. A process killed by a signal does not get here
    // and leaves its root behind.
    if (!getenv("ORVEX_KEEP_TEST_FILES"))
        RemoveTree(s_root);
}

std::string PrivateRoot() { return s_root; }
std::string HomeFolder() { return std::string(s_root) + "/home"; }
std::string TrashFilesFolder() { return std::string(s_root) + "/home/.local/share/Trash/files"; }
std::string SystemInstallParent() { return std::string(s_root) + "/opt"; }

std::string MakeTempFolder(const std::string& hint)
{
    std::string pattern = std::string(s_root) + "/tmp/" + hint + "-XXXXXX";
    std::vector<char> buffer(pattern.begin(), pattern.end());
    buffer.push_back('\0');
    const char* made = mkdtemp(buffer.data());
    return made ? std::string(made) : std::string();
}

std::string ReadFile(const std::string& path)
{
    // A file that cannot be opened reads as empty text; PathExists tells the two apart.
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

void WriteFile(const std::string& path, const std::string& contents)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << contents;
}

bool PathExists(const std::string& path)
{
    struct stat info;
    // lstat does not follow links, so a dangling symlink counts as existing.
    return lstat(path.c_str(), &info) == 0;
}

std::vector<std::string> SplitLines(const std::string& text)
{
    std::vector<std::string> lines;
    std::string line;
    std::istringstream in(text);
    while (std::getline(in, line))
        lines.push_back(line);
    return lines;
}

size_t CountOf(const std::string& text, const std::string& part)
{
    size_t count = 0;
    // Moving on by one finds overlaps: aa occurs twice in aaa, at 0 and 1.
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
        ++count;
    return count;
}

std::string Md5Of(const std::string& data)
{
    gchar* digest =
        g_compute_checksum_for_data(G_CHECKSUM_MD5, reinterpret_cast<const guchar*>(data.data()), data.size());
    std::string text = digest;
    g_free(digest);
    return text;
}

static std::vector<std::string> ChildEnvironment(const ProgramRun& run)
{
    std::map<std::string, std::string> variables;
    for (char** entry = environ; *entry; ++entry) {
        const char* equals = strchr(*entry, '=');
        if (equals)
            variables[std::string(*entry, equals - *entry)] = equals + 1;
    }
    // Removed before the run's own variables are applied, so a test can still pass a DISPLAY of
    // its own.
    if (!run.withDisplay) {
        variables.erase("DISPLAY");
        variables.erase("WAYLAND_DISPLAY");
    }
    for (const auto& variable : run.environment) {
        if (variable.second.empty())
            variables.erase(variable.first);
        else
            variables[variable.first] = variable.second;
    }
    std::vector<std::string> result;
    for (const auto& variable : variables)
        result.push_back(variable.first + "=" + variable.second);
    return result;
}

static std::vector<char*> CStrings(std::vector<std::string>& strings)
{
    std::vector<char*> pointers;
    for (std::string& text : strings)
        pointers.push_back(&text[0]);
    pointers.push_back(nullptr);
    return pointers;
}

ProgramResult RunProgram(const std::vector<std::string>& argvIn, const ProgramRun& run)
{
    ProgramResult result;
    int in[2], out[2], err[2];
    if (pipe2(in, O_CLOEXEC) || pipe2(out, O_CLOEXEC) || pipe2(err, O_CLOEXEC))
        return result;
    // Everything exec needs is built before fork: in a process with threads, another thread may
    // hold the allocator's lock at the fork, and the child could then wait for it forever.
    std::vector<std::string> argv = argvIn;
    std::vector<std::string> environment = ChildEnvironment(run);
    std::vector<char*> argvPointers = CStrings(argv);
    std::vector<char*> environmentPointers = CStrings(environment);
    pid_t child = fork();
    if (child == 0) {
        // The copies lose close-on-exec while the original pipe ends keep it, so no stray write
        // end in the program holds back end of file.
        dup2(in[0], 0);
        dup2(out[1], 1);
        dup2(err[1], 2);
        if (!run.workingDirectory.empty() && chdir(run.workingDirectory.c_str()) != 0)
            _exit(126);
        setpgid(0, 0);
        execvpe(argvPointers[0], argvPointers.data(), environmentPointers.data());
        // Reached only when exec fails; the caller sees 127, or 126 for a bad working directory.
        // _exit skips the exit handlers, so the child does not remove the parent's private root.
        _exit(127);
    }
    close(in[0]);
    close(out[1]);
    close(err[1]);
    // A write to a program that has closed its input then fails with an error, where the signal
    // would end the test process.
    signal(SIGPIPE, SIG_IGN);
    size_t written = 0;
    if (run.input.empty()) {
        close(in[1]);
        in[1] = -1;
    }
    const time_t deadline = time(nullptr) + run.timeoutSeconds;
    bool outOpen = true, errOpen = true;
    while (outOpen || errOpen) {
        struct pollfd fds[3];
        int count = 0;
        if (outOpen) fds[count++] = {out[0], POLLIN, 0};
        if (errOpen) fds[count++] = {err[0], POLLIN, 0};
        if (in[1] >= 0) fds[count++] = {in[1], POLLOUT, 0};
        // Wakes at least every 200 ms, so the deadline is checked even when the program is silent.
        int ready = poll(fds, count, 200);
        if (time(nullptr) > deadline) {
            result.timedOut = true;
            // The negative number kills the whole group, with what the program started; the second
            // call covers a child that has not reached setpgid yet.
            kill(-child, SIGKILL);
            kill(child, SIGKILL);
            break;
        }
        if (ready <= 0)
            continue;
        for (int i = 0; i < count; ++i) {
            // poll also reports hang-ups nobody asked for, which leads to the read that returns 0
            // and closes that stream.
            if (!fds[i].revents)
                continue;
            if (fds[i].fd == in[1]) {
                ssize_t n = write(in[1], run.input.data() + written, run.input.size() - written);
                if (n > 0)
                    written += n;
                // A write may take only part: of 100000 bytes, 65536 now and 34464 on a later
                // round. Closing the pipe is how the program learns that its input has ended.
                if (n < 0 || written == run.input.size()) {
                    close(in[1]);
                    in[1] = -1;
                }
                continue;
            }
            char buffer[65536];
            ssize_t n = read(fds[i].fd, buffer, sizeof buffer);
            std::string& target = fds[i].fd == out[0] ? result.out : result.err;
            if (n > 0) {
                target.append(buffer, n);
            } else {
                (fds[i].fd == out[0] ? outOpen : errOpen) = false;
            }
        }
    }
    if (in[1] >= 0)
        close(in[1]);
    close(out[0]);
    close(err[0]);
    int status = 0;
    waitpid(child, &status, 0);
    // A death by signal leaves exitStatus at -1.
    if (!result.timedOut && WIFEXITED(status))
        result.exitStatus = WEXITSTATUS(status);
    return result;
}

ProgramResult RunOrvexSetup(const ProgramRun& run)
{
    std::vector<std::string> argv = {ORVEX_SETUP_EXECUTABLE};
    argv.insert(argv.end(), run.arguments.begin(), run.arguments.end());
    return RunProgram(argv, run);
}

void UseConsoleMode()
{
    UseRunOutput(&kConsoleOutput);
    ComponentManager::FillInstallListWith(nullptr);
}

} // namespace testing_support
