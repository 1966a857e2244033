/*
 * Starts a child process on two pipes and gathers what it prints in one buffer, m_out.
 * WaitForOutput and Finish both fill that buffer through ReadSome, so text one of them has read is
 * still there for the other. Finish closes the child's input, drains its output and then reaps it.
 * From then on m_finished keeps Signal and the destructor away from a process id the system may
 * have given to another process.
 */
#include "support/BackgroundProgram.h"

#include <glib.h>

#include <csignal>
#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace testing_support {

BackgroundProgram::BackgroundProgram(const std::vector<std::string>& argvIn,
                                     const std::map<std::string, std::string>& environment)
{
    int in[2], out[2];
    // Both early returns leave m_child at -1, so Started is false and Finish hands back a default
    // result.
    if (pipe2(in, O_CLOEXEC) != 0)
        return;
    if (pipe2(out, O_CLOEXEC) != 0) {
        close(in[0]);
        close(in[1]);
        return;
    }
    std::vector<std::string> argv = argvIn;
    std::vector<std::string> variables;
    for (char** entry = environ; *entry; ++entry) {
        const std::string variable = *entry;
        const std::string name = variable.substr(0, variable.find('='));
        if (name != "DISPLAY" && name != "WAYLAND_DISPLAY" && !environment.count(name))
            variables.push_back(variable);
    }
    for (const auto& variable : environment) {
        if (!variable.second.empty())
            variables.push_back(variable.first + "=" + variable.second);
    }
    // Pointers are taken once both vectors are complete, as growth would move the strings. This
    // comes before fork so that the child allocates nothing: another thread may hold the
    // allocator's lock at that moment.
    std::vector<char*> argvPointers, environmentPointers;
    for (std::string& argument : argv)
        argvPointers.push_back(&argument[0]);
    argvPointers.push_back(nullptr);
    for (std::string& variable : variables)
        environmentPointers.push_back(&variable[0]);
    environmentPointers.push_back(nullptr);
    m_child = fork();
    if (m_child == 0) {
        // The copies made by dup2 lose the close-on-exec flag, so they survive execve while the
        // original pipe ends close.
        dup2(in[0], STDIN_FILENO);
        dup2(out[1], STDOUT_FILENO);
        dup2(out[1], STDERR_FILENO);
        execve(argvPointers[0], argvPointers.data(), environmentPointers.data());
        // _exit skips the exit handlers and buffered output inherited from the test; 127 is what a
        // shell reports for a command not found.
        _exit(127);
    }
    close(in[0]);
    // While this copy of the write end stayed open, reading would never reach the end of the
    // output.
    close(out[1]);
    m_input = in[1];
    m_output = out[0];
}

BackgroundProgram::~BackgroundProgram()
{
    if (m_child > 0 && !m_finished) {
        kill(m_child, SIGKILL);
        waitpid(m_child, nullptr, 0);
    }
    if (m_input != -1)
        close(m_input);
    if (m_output != -1)
        close(m_output);
}

bool BackgroundProgram::WaitForOutput(const std::string& text, int timeoutMs)
{
    const gint64 deadline = g_get_monotonic_time() + timeoutMs * 1000LL;
    while (m_out.find(text) == std::string::npos) {
        const int left = static_cast<int>((deadline - g_get_monotonic_time()) / 1000);
        // A ReadSome that merely timed out returns true, so the loop comes back here and the
        // deadline decides.
        if (left <= 0 || !ReadSome(left))
            return m_out.find(text) != std::string::npos;
    }
    return true;
}

void BackgroundProgram::Signal(int number)
{
    if (m_child > 0 && !m_finished)
        kill(m_child, number);
}

ProgramResult BackgroundProgram::Finish(int timeoutSeconds)
{
    ProgramResult result;
    if (m_child <= 0)
        return result;
    if (m_input != -1)
        close(m_input);
    m_input = -1;
    const gint64 deadline = g_get_monotonic_time() + timeoutSeconds * G_USEC_PER_SEC;
    // Output is drained before waiting for the exit, since a child blocked on a full pipe would
    // never end. The 200 ms slices let the deadline be checked while the child is silent.
    while (g_get_monotonic_time() < deadline && ReadSome(200)) {
    }
    int status = 0;
    pid_t ended = 0;
    // A program can close its output and run on, so its exit is polled for until the same
    // deadline.
    while ((ended = waitpid(m_child, &status, WNOHANG)) == 0 && g_get_monotonic_time() < deadline)
        g_usleep(20 * 1000);
    if (ended == 0) {
        result.timedOut = true;
        kill(m_child, SIGKILL);
        waitpid(m_child, &status, 0);
    }
    m_finished = true;
    if (!result.timedOut && WIFEXITED(status))
        result.exitStatus = WEXITSTATUS(status);
    result.out = m_out;
    return result;
}

// False at the end of the output.
bool BackgroundProgram::ReadSome(int timeoutMs)
{
    struct pollfd output = {m_output, POLLIN, 0};
    // Silence counts as not ended. A closed pipe makes poll return above zero, and read then gives
    // 0.
    if (poll(&output, 1, timeoutMs) <= 0)
        return true;
    char block[4096];
    const ssize_t length = read(m_output, block, sizeof block);
    if (length <= 0)
        return false;
    m_out.append(block, static_cast<size_t>(length));
    return true;
}

} // namespace testing_support
