// Downloads as a console user meets them, with the real executable against a
// loopback release: connections cut during every package, a run killed half-way
// through a package and the next run resuming it, parts that are not the run's
// own, two runs sharing a download folder, and the progress line on a terminal
// (a pseudo-terminal here) against the plain lines of a log.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <pty.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "SampleRelease.h"
#include "TestServer.h"
#include "support/EventPump.h"
#include "support/Folders.h"
#include "support/ServedRelease.h"
#include "support/TestSupport.h"

extern char** environ;

using namespace testing_support;

namespace {

// The executable started in the background, its output read on a thread from
// a pipe or from the master side of a pseudo-terminal, its license question
// answered. It is killed when the test lets go of it.
class BackgroundRun {
public:
    BackgroundRun(const std::vector<std::string>& arguments, bool onTerminal)
    {
        std::vector<std::string> argv = {ORVEX_SETUP_EXECUTABLE};
        argv.insert(argv.end(), arguments.begin(), arguments.end());
        std::vector<char*> pointers;
        for (std::string& argument : argv)
            pointers.push_back(&argument[0]);
        pointers.push_back(nullptr);
        int input[2] = {-1, -1};
        int output[2] = {-1, -1};
        if (onTerminal) {
            struct winsize size = {};
            size.ws_col = 120;
            size.ws_row = 40;
            pid = forkpty(&reading, nullptr, nullptr, &size);
        } else {
            if (pipe2(input, O_CLOEXEC) != 0 || pipe2(output, O_CLOEXEC) != 0)
                return;
            pid = fork();
        }
        if (pid == 0) {
            if (!onTerminal) {
                dup2(input[0], 0);
                dup2(output[1], 1);
                dup2(output[1], 2);
            }
            setpgid(0, 0);
            unsetenv("DISPLAY");
            unsetenv("WAYLAND_DISPLAY");
            execv(pointers[0], pointers.data());
            _exit(127);
        }
        if (onTerminal) {
            writing = reading;
        } else {
            close(input[0]);
            close(output[1]);
            writing = input[1];
            reading = output[0];
        }
        if (write(writing, "y\n", 2) != 2)
            ADD_FAILURE() << "the license question could not be answered";
        if (!onTerminal)
            close(writing);
        reader = std::thread([this] {
            char buffer[4096];
            ssize_t length;
            while ((length = read(reading, buffer, sizeof buffer)) > 0 || (length < 0 && errno == EINTR)) {
                std::lock_guard<std::mutex> lock(mutex);
                if (length > 0)
                    text.append(buffer, length);
            }
        });
    }
    ~BackgroundRun()
    {
        if (pid > 0 && !ended) {
            Kill();
            Wait(10);
        }
        if (reader.joinable())
            reader.join();
        if (reading >= 0)
            close(reading);
    }

    void Kill()
    {
        kill(-pid, SIGKILL);
        kill(pid, SIGKILL);
    }

    // The exit status; -1 when killed, or still running after the time given.
    int Wait(int seconds)
    {
        const gint64 deadline = g_get_monotonic_time() + seconds * G_USEC_PER_SEC;
        int status = 0;
        while (waitpid(pid, &status, WNOHANG) == 0) {
            if (g_get_monotonic_time() > deadline) {
                Kill();
                waitpid(pid, &status, 0);
                ended = true;
                return -1;
            }
            g_usleep(20000);
        }
        ended = true;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

    std::string Output()
    {
        if (reader.joinable())
            reader.join();
        std::lock_guard<std::mutex> lock(mutex);
        return text;
    }

private:
    pid_t pid = -1;
    bool ended = false;
    int reading = -1;
    int writing = -1;
    std::thread reader;
    std::mutex mutex;
    std::string text;
};

class ConsoleDownload : public ServedReleaseTest {
protected:
    ConsoleDownload() : ServedReleaseTest(240) {}
    static void SetUpTestSuite()
    {
        SampleReleaseOptions options;
        options.extraBytes = 24 * 1024 * 1024; // packages of a few MB, so a paced transfer takes seconds
        BuildRelease(options);
    }

    std::vector<std::string> Arguments(const std::string& install, const std::string& downloads) const
    {
        std::vector<std::string> arguments = {"--unattended", "--inifile", settings, "--install-location", install};
        if (!downloads.empty()) {
            arguments.push_back("--download-location");
            arguments.push_back(downloads);
        }
        return arguments;
    }
    ProgramResult Install(const std::string& install, const std::string& downloads = "")
    {
        ProgramRun run;
        run.arguments = Arguments(install, downloads);
        run.input = "y\n";
        run.timeoutSeconds = 120;
        return RunOrvexSetup(run);
    }
    std::vector<const SampleComponent*> DefaultPackages() const
    {
        std::vector<const SampleComponent*> chosen;
        for (const SampleComponent& component : release->components)
            if (component.install)
                chosen.push_back(&component);
        return chosen;
    }
    uint64_t SizeOf(const SampleComponent& component) const
    {
        return SizeOfFile(release->folder + "/" + component.fileName);
    }
    std::vector<RequestRecord> RequestsFor(const SampleComponent& component) const
    {
        std::vector<RequestRecord> found;
        for (const RequestRecord& record : server.Requests())
            if (record.target == "/" + component.fileName)
                found.push_back(record);
        return found;
    }
    // A run killed once the editor's part in downloads holds more than `bytes`,
    // which leaves the part and its validator there for the next run.
    void KillRunWhenTheEditorsPartHolds(const std::string& downloads, uint64_t bytes)
    {
        const std::string part = downloads + "/" + DefaultPackages().front()->fileName + ".part";
        server.PaceServedContent(1024 * 1024);
        BackgroundRun run(Arguments(MakeTempFolder("killed") + "/Orvex", downloads), false);
        struct stat info;
        ASSERT_TRUE(PumpUntil([&] { return stat(part.c_str(), &info) == 0 && uint64_t(info.st_size) > bytes; }, 60))
            << run.Output();
        run.Kill();
        EXPECT_EQ(run.Wait(10), -1);
        server.PaceServedContent(0);
        ASSERT_TRUE(PathExists(part));
        ASSERT_TRUE(PathExists(part + ".validator"));
    }
};


// The files the default components always put into the install folder,
// besides the content that makes the packages large.
void ExpectDefaultComponentsIn(const std::string& target)
{
    const std::set<std::string> installed = FilesBelow(target);
    for (const std::set<std::string>* files : {&kEditorFiles, &kLinuxSupportFiles, &kDocumentationFiles})
        for (const std::string& file : *files)
            EXPECT_EQ(installed.count(file), 1u) << file;
}

// Every package's connection is cut twice: each retry asks for the rest, and
// the server sends barely more than the packages themselves.
TEST_F(ConsoleDownload, ConnectionsCutTwicePerPackageStillInstall)
{
    uint64_t packageBytes = 0;
    for (const SampleComponent* component : DefaultPackages()) {
        Fault cut;
        cut.cutAfterBodyBytes = static_cast<long long>(SizeOf(*component) / 3);
        cut.requests = 2;
        server.AddFault("/" + component->fileName, cut);
        packageBytes += SizeOf(*component);
    }
    const std::string target = MakeTempFolder("cut") + "/Orvex";
    ProgramResult result = Install(target);

    EXPECT_EQ(result.exitStatus, 0) << result.out;
    ExpectDefaultComponentsIn(target);
    uint64_t sent = 0;
    for (const SampleComponent* component : DefaultPackages()) {
        SCOPED_TRACE(component->fileName);
        const std::vector<RequestRecord> requests = RequestsFor(*component);
        ASSERT_EQ(requests.size(), 3u);
        EXPECT_EQ(requests[0].range, "");
        EXPECT_EQ(requests[1].range, "bytes=" + std::to_string(SizeOf(*component) / 3) + "-");
        EXPECT_FALSE(requests[2].range.empty());
        EXPECT_FALSE(requests[2].ifRange.empty());
        for (const RequestRecord& request : requests)
            sent += request.bodyBytes;
        EXPECT_EQ(CountOf(result.out, "Retrying '" + server.Url("/" + component->fileName) + "' in "), 2u);
    }
    EXPECT_LE(sent, packageBytes * 105 / 100) << "bytes sent for the packages, of " << packageBytes;
}


// A run killed half-way through a package leaves its part in the download
// folder; the next run asks only for the rest.
TEST_F(ConsoleDownload, KilledRunIsResumedByTheNext)
{
    const SampleComponent& editor = *DefaultPackages().front();
    const uint64_t size = SizeOf(editor);
    const std::string downloads = MakeTempFolder("downloads");
    const std::string part = downloads + "/" + editor.fileName + ".part";
    KillRunWhenTheEditorsPartHolds(downloads, size / 2);
    if (HasFatalFailure())
        return;

    const std::string target = MakeTempFolder("resumed") + "/Orvex";
    ProgramResult second = Install(target, downloads);

    EXPECT_EQ(second.exitStatus, 0) << second.out;
    ExpectDefaultComponentsIn(target);
    const std::vector<RequestRecord> requests = RequestsFor(editor);
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_TRUE(g_str_has_prefix(requests[1].range.c_str(), "bytes=")) << requests[1].range;
    EXPECT_FALSE(requests[1].ifRange.empty());
    EXPECT_EQ(requests[1].status, 206);
    EXPECT_LT(uint64_t(requests[1].bodyBytes), size / 2 + 1);
    EXPECT_FALSE(PathExists(part));
    EXPECT_FALSE(PathExists(part + ".validator"));
    EXPECT_EQ(Md5OfFile(downloads + "/" + editor.fileName), Md5OfFile(release->folder + "/" + editor.fileName));
}

// The editor's part in the download folder as a hostile user or a faulty disk
// leaves it: a second name of another file (where anyone may link to a file
// they do not own), a part swapped while the run writes it, a part resumed
// whose first bytes are garbage.
TEST_F(ConsoleDownload, PartsAreUsedOnlyWhileTheyAreTheRunsOwn)
{
    const SampleComponent& editor = *DefaultPackages().front();
    const std::string original = ReadFile(release->folder + "/" + editor.fileName);
    const std::string otherFile = MakeTempFolder("other") + "/credentials";
    const std::string secret = "kept secret\n";
    struct Case {
        const char* name;
        std::function<void(const std::string& downloads, const std::string& part)> before;
        bool swapWhileWritten;       // another file is renamed over the part half-way
        int exitStatus;
        const char* line;            // printed by the run, with the part's path in it
        std::vector<std::string> ranges; // of the editor's requests in the run: whole, or "bytes=..."
        bool otherFileStays;         // the planted name still leads to the other file, unchanged
    } cases[] = {
        {"hardLinkedPart",
         [&](const std::string&, const std::string& part) { ASSERT_EQ(link(otherFile.c_str(), part.c_str()), 0); },
         false, 0, nullptr, {""}, true},
        {"hardLinkedValidator",
         [&](const std::string&, const std::string& part) {
             ASSERT_EQ(link(otherFile.c_str(), (part + ".validator").c_str()), 0);
         },
         false, 0, nullptr, {""}, true},
        {"partSwappedWhileWritten", nullptr, true, 1, "Error: '{part}' was replaced during the download\n", {""},
         false},
        {"resumedPartWithGarbageFirstBytes",
         [&](const std::string& downloads, const std::string& part) {
             KillRunWhenTheEditorsPartHolds(downloads, SizeOf(editor) / 2);
             std::string kept = ReadFile(part);
             kept.replace(0, 4096, std::string(4096, 'x'));
             WriteFile(part, kept);
         },
         false, 0, nullptr, {"bytes=", ""}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        WriteFile(otherFile, secret);
        const std::string downloads = MakeTempFolder(c.name);
        const std::string part = downloads + "/" + editor.fileName + ".part";
        const std::string destination = downloads + "/" + editor.fileName;
        if (c.before)
            c.before(downloads, part);
        if (HasFatalFailure())
            return;
        const size_t requestsBefore = RequestsFor(editor).size();
        const std::string target = MakeTempFolder("target") + "/Orvex";
        if (c.swapWhileWritten)
            server.PaceServedContent(512 * 1024);
        BackgroundRun run(Arguments(target, downloads), false);
        if (c.swapWhileWritten) {
            struct stat info;
            ASSERT_TRUE(PumpUntil([&] { return stat(part.c_str(), &info) == 0 && info.st_size > 100000; }, 60))
                << run.Output();
            WriteFile(downloads + "/planted", "someone else's bytes");
            ASSERT_EQ(rename((downloads + "/planted").c_str(), part.c_str()), 0);
        }
        const int status = run.Wait(120);
        server.PaceServedContent(0);
        const std::string out = run.Output();

        EXPECT_EQ(status, c.exitStatus) << out;
        if (c.line) {
            std::string line = c.line;
            line.replace(line.find("{part}"), 6, part);
            EXPECT_NE(out.find(line), std::string::npos) << out;
        }
        std::vector<RequestRecord> requests = RequestsFor(editor);
        requests.erase(requests.begin(), requests.begin() + requestsBefore);
        ASSERT_EQ(requests.size(), c.ranges.size());
        for (size_t i = 0; i < requests.size(); ++i)
            EXPECT_EQ(requests[i].range.compare(0, c.ranges[i].size(), c.ranges[i]), 0)
                << i << ": " << requests[i].range;
        if (c.exitStatus == 0) {
            ExpectDefaultComponentsIn(target);
            EXPECT_TRUE(ReadFile(destination) == original);
        } else {
            EXPECT_FALSE(PathExists(destination)) << "nothing is renamed into place";
            EXPECT_EQ(ReadFile(part), "someone else's bytes");
        }
        EXPECT_EQ(ReadFile(otherFile), secret);
        struct stat planted, other;
        const bool stays = stat(otherFile.c_str(), &other) == 0 &&
                           (stat(part.c_str(), &planted) == 0 || stat((part + ".validator").c_str(), &planted) == 0) &&
                           planted.st_ino == other.st_ino;
        EXPECT_EQ(stays, c.otherFileStays);
        unlink(otherFile.c_str());
    }
}

// Two runs into one download folder at once: each package is fetched once, the
// run that finds it being fetched waits for it and then uses it.
TEST_F(ConsoleDownload, TwoRunsShareTheDownloadFolderAndFetchEachPackageOnce)
{
    server.PaceServedContent(2 * 1024 * 1024);
    const std::string downloads = MakeTempFolder("shared");
    const std::string firstTarget = MakeTempFolder("first") + "/Orvex";
    const std::string secondTarget = MakeTempFolder("second") + "/Orvex";
    BackgroundRun first(Arguments(firstTarget, downloads), false);
    const SampleComponent& editor = *DefaultPackages().front();
    ASSERT_TRUE(PumpUntil([&] { return !RequestsFor(editor).empty(); }, 30));
    BackgroundRun second(Arguments(secondTarget, downloads), false);

    EXPECT_EQ(first.Wait(120), 0) << first.Output();
    EXPECT_EQ(second.Wait(120), 0) << second.Output();
    const std::string both = first.Output() + second.Output();
    for (const SampleComponent* component : DefaultPackages())
        EXPECT_EQ(RequestsFor(*component).size(), 1u) << component->fileName;
    EXPECT_NE(both.find("Waiting for another installation to finish downloading '" + downloads + "/"),
              std::string::npos)
        << both;
    ExpectDefaultComponentsIn(firstTarget);
    ExpectDefaultComponentsIn(secondTarget);
}

// On a terminal the pass has a line redrawn in place, cleared before every
// line printed; a log gets the lines alone.
TEST_F(ConsoleDownload, ProgressLineOnATerminalOnlyLinesInALog)
{
    server.PaceServedContent(2 * 1024 * 1024);
    struct Case {
        const char* name;
        bool terminal;
    } cases[] = {{"pseudoTerminal", true}, {"pipe", false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string target = MakeTempFolder(c.name) + "/Orvex";
        BackgroundRun run(Arguments(target, ""), c.terminal);
        EXPECT_EQ(run.Wait(120), 0) << run.Output();
        const std::string out = run.Output();
        ExpectDefaultComponentsIn(target);
        const size_t packages = DefaultPackages().size();
        EXPECT_EQ(CountOf(out, "Finished downloading '"), packages);
        if (!c.terminal) {
            EXPECT_EQ(out.find('\r'), std::string::npos) << out;
            EXPECT_EQ(out.find('\033'), std::string::npos) << out;
            continue;
        }
        // Each package's line, redrawn: "\r 40% 1.2 MB of 3.0 MB, 2.0 MB/s...\033[K".
        size_t lines = 0;
        for (size_t at = out.find("\r "); at != std::string::npos; at = out.find("\r ", at + 1)) {
            const size_t end = out.find("\033[K", at);
            ASSERT_NE(end, std::string::npos);
            const std::string line = out.substr(at + 1, end - at - 1);
            EXPECT_NE(line.find("% "), std::string::npos) << line;
            EXPECT_NE(line.find(" of "), std::string::npos) << line;
            EXPECT_NE(line.find("/s"), std::string::npos) << line;
            EXPECT_LT(line.size(), 120u);
            ++lines;
        }
        EXPECT_GE(lines, 1u);
        for (size_t at = out.find("Finished downloading '"); at != std::string::npos;
             at = out.find("Finished downloading '", at + 1)) {
            const std::string before = out.substr(0, at);
            EXPECT_TRUE(g_str_has_suffix(before.c_str(), "\n") || g_str_has_suffix(before.c_str(), "\r\033[K"))
                << "the line gives way to it:\n" << out;
        }
    }
}

} // namespace
