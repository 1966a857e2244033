/*
 * Runs the download engine against a scripted server and checks what a finished request reports
 * and leaves on disk. The fixture gives a test a folder whose destination already holds old
 * contents, so a failure that touches the file shows. A test scripts replies on the server, then
 * either calls Download, which returns the finished Outcome, or calls Start, acts while the
 * transfer runs, and collects the Outcome with Finish. Limits belong to the static DownloadManager
 * rather than to the fixture, and TearDown calls its Reset. The GetStatus tests at the end use
 * neither server nor fixture and hand status lines straight to the parser.
 */
#include "EngineHarness.h"
#include "TestServer.h"
#include "support/EventPump.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <glib/gstdio.h>

#include <csignal>
#include <pthread.h>
#include <cstdio>
#include <sys/resource.h>

using namespace engine_harness;
using testing_support::MakeTempFolder;
using testing_support::Md5Of;
using testing_support::PathExists;
using testing_support::PumpFor;
using testing_support::ReadFile;
using testing_support::UseConsoleMode;
using testing_support::WriteFile;

namespace {

// Written to the destination before a request, and different from the bodies served here, so a
// failed request that replaced or truncated the file cannot go unnoticed.
const char kOldContents[] = "the file that was here before\n";

// The search goes on behind the inserted text, so a replacement that contains the pattern is not
// expanded again: "a-a" with "a" to "aa" becomes "aa-a", the search resumes at 2, and the result
// is "aa-aa". The pattern must not be empty, since an empty one matches at every position and the
// loop would not end.
std::string Replace(std::string text, const std::string& from, const std::string& to)
{
    for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
    return text;
}

// g_ascii_toupper ignores the locale: a to f of a digest become A to F and its digits stay, so the
// value is the same and just the spelling differs.
std::string Upper(std::string text)
{
    for (char& c : text)
        c = g_ascii_toupper(c);
    return text;
}

// GoogleTest builds a new fixture for each test, so the server, its scripted paths and its request
// counts start afresh, while the engine behind the static DownloadManager calls is shared by the
// tests of the process.
class DownloadEngine : public testing::Test {
protected:
    void SetUp() override
    {
        // The engine's failures are read from what the console prints.
        UseConsoleMode();
        folder = MakeTempFolder("engine");
        destination = folder + "/package.bin";
        WriteFile(destination, kOldContents);
    }

    // GoogleTest runs this even after a failed ASSERT has left the test body early, so the next
    // test does not inherit the engine's state from a broken one.
    void TearDown() override
    {
        DownloadManager::Reset();
    }

    // Shared by the tests whose transfer fails after the destination was filled: the old contents
    // survive, and neither a temporary file nor a partial one is left over.
    void ExpectCleanFailure(const Outcome& outcome)
    {
        EXPECT_TRUE(outcome.completed);
        // Counted apart from the flag above, because a completion delivered twice would leave that
        // flag just as true.
        EXPECT_EQ(1, outcome.completions);
        EXPECT_FALSE(outcome.success);
        EXPECT_EQ(kOldContents, ReadFile(destination));
        // The text behind << is evaluated when the check fails, that is when the list has an
        // entry, so front() is not called on an empty list.
        EXPECT_TRUE(outcome.leftovers.empty()) << outcome.leftovers.front();
        EXPECT_TRUE(outcome.parts.empty()) << outcome.parts.front();
    }

    TestServer server{60};
    std::string folder;
    std::string destination;
};

// Which digest goes with the request: None passes a null pointer, Right the digest of the row's
// body, Upper the same digest in capitals, Wrong the fixed one below.
enum class Md5 { None, Right, Upper, Wrong };
// Has the 32 lowercase hex digits of a real MD5, so a request that carries it fails by the value
// and not by the shape.
const char kWrongMd5[] = "0123456789abcdef0123456789abcdef";

// The name serves as the trace label and as the path on the server ("plain200" is served at
// "/plain200"), so names must differ for the rows to keep their own replies.
struct ReplyCase {
    const char* name;
    const char* statusLine;
    const char* body;
    const char* redirectTo;  // path on the same server, or null
    Md5 md5;
    // At -1 the body is sent whole. The 3 of bodyCutShort closes the connection after "pay", with
    // four bytes of "payload" still owed.
    long long closeAfterBodyBytes;
    bool success;
    // Compared with the whole output, so an extra line fails the row as much as a missing one.
    const char* out;         // {url}, {dest}, {digest} and {md5} are filled in
    const char* destination; // contents afterwards; null: left unchanged
};

// The wording depends on where the bad status appears: a first reply gives "Error 404 getting",
// one reached through a redirect gives "Download of ... failed 404". Both name the URL asked for,
// not the redirect's target. A status line that the parser does not accept counts as code 0, even
// when it carries a 200.
const ReplyCase kReplyCases[] = {
    {"plain200", "HTTP/1.1 200 OK", "payload", nullptr, Md5::None, -1, true, "", "payload"},
    {"blanksAroundCode", "HTTP/1.1   204   No Content", "", nullptr, Md5::None, -1, true, "", ""},
    {"noReasonAfterCode", "HTTP/1.1 200", "payload", nullptr, Md5::None, -1, false,
     "Error 0 getting '{url}'\n", nullptr},
    {"http10StatusLine", "HTTP/1.0 200 OK", "payload", nullptr, Md5::None, -1, false,
     "Error 0 getting '{url}'\n", nullptr},
    {"laterVersionStatusLine", "HTTP/2 200", "payload", nullptr, Md5::None, -1, false,
     "Error 0 getting '{url}'\n", nullptr},
    {"notFoundAtOnce", "HTTP/1.1 404 Not Found", "gone", nullptr, Md5::None, -1, false,
     "Error 404 getting '{url}'\n", nullptr},
    {"serverErrorAtOnce", "HTTP/1.1 503 Service Unavailable", "busy", nullptr, Md5::None, -1,
     false, "Error 503 getting '{url}'\n", nullptr},
    {"redirectThen200", "HTTP/1.1 302 Found", "", "/final", Md5::None, -1, true, "", "final body"},
    {"redirectThen404", "HTTP/1.1 301 Moved Permanently", "", "/missing", Md5::None, -1, false,
     "Download of '{url}' failed 404\n", nullptr},
    {"md5Matches", "HTTP/1.1 200 OK", "payload", nullptr, Md5::Right, -1, true, "", "payload"},
    {"md5Differs", "HTTP/1.1 200 OK", "payload", nullptr, Md5::Wrong, -1, false,
     "Checksum for downloaded '{dest}' ({digest}) doesn't match expectation ({md5})\n", nullptr},
    {"md5InUppercase", "HTTP/1.1 200 OK", "payload", nullptr, Md5::Upper, -1, false,
     "Checksum for downloaded '{dest}' ({digest}) doesn't match expectation ({md5})\n", nullptr},
    {"bodyCutShort", "HTTP/1.1 200 OK", "payload", nullptr, Md5::None, 3, false, "", nullptr},
    {"hangUpBeforeReply", "", "", nullptr, Md5::None, -1, false, "", nullptr},
};

TEST_F(DownloadEngine, RepliesAreJudgedByStatusCodeAndDigest)
{
    // Each reply is judged on its own here; what is retried has a table of its own.
    TransferLimits limits = DownloadManager::Limits();
    limits.retries = 0;
    DownloadManager::SetLimits(limits);
    ScriptedReply final;
    final.body = "final body";
    // Registered once for the redirect row that succeeds. The other redirect target, "/missing",
    // is left unregistered, and the server's own 404 is what that row expects.
    server.Add("/final", final);
    for (const ReplyCase& c : kReplyCases) {
        SCOPED_TRACE(c.name);
        // Needed in every pass, because a successful row replaces the file: after plain200 it
        // holds "payload", and a later failing row would be compared with the wrong contents.
        WriteFile(destination, kOldContents);
        ScriptedReply reply;
        reply.statusLine = c.statusLine;
        reply.body = c.body;
        reply.closeAfterBodyBytes = c.closeAfterBodyBytes;
        if (c.redirectTo)
            reply.location = server.Url(c.redirectTo);
        const std::string path = std::string("/") + c.name;
        server.Add(path, reply);

        const std::string digest = Md5Of(c.body);
        std::string md5;
        if (c.md5 == Md5::Right)
            md5 = digest;
        else if (c.md5 == Md5::Upper)
            md5 = Upper(digest);
        else if (c.md5 == Md5::Wrong)
            md5 = kWrongMd5;
        const std::string url = server.Url(path);
        // The pointer comes from a local string that outlives the call. Null asks for no digest
        // check, which is different from passing a digest that does not match.
        const Outcome outcome = Download(url, destination, c.md5 == Md5::None ? nullptr : md5.c_str());

        std::string expected = Replace(c.out, "{url}", url);
        expected = Replace(expected, "{dest}", destination);
        expected = Replace(expected, "{digest}", digest);
        expected = Replace(expected, "{md5}", md5);
        EXPECT_TRUE(outcome.completed);
        EXPECT_EQ(1, outcome.completions);
        EXPECT_TRUE(outcome.onMainThread);
        EXPECT_EQ(url, outcome.url);
        EXPECT_EQ(destination, outcome.destination);
        EXPECT_EQ(c.success, outcome.success);
        EXPECT_EQ(expected, outcome.out);
        EXPECT_EQ(c.destination ? c.destination : kOldContents, ReadFile(destination));
        EXPECT_TRUE(outcome.leftovers.empty()) << outcome.leftovers.front();
        EXPECT_TRUE(outcome.parts.empty()) << outcome.parts.front();
    }
}

TEST_F(DownloadEngine, LargeFileStreamsWithProgressAndDigest)
{
    const std::string served = MakeTempFolder("served");
    // Larger than the digest's ring, so the ring wraps around more than once.
    std::string contents;
    // The running number makes one stretch of the file differ from another, so a block lost,
    // repeated or swapped changes the digest. The loop ends with the first line that brings the
    // size to 9437201 bytes or more, so the length itself is taken from the string afterwards.
    for (int i = 0; contents.size() < 9 * 1024 * 1024 + 17; ++i)
        contents += std::to_string(i) + " lines of a package\n";
    WriteFile(served + "/big.pkg", contents);
    server.ServeDirectory(served);
    const std::string md5 = Md5Of(contents);

    const Outcome outcome = Download(server.Url("/big.pkg"), destination, md5.c_str());

    EXPECT_TRUE(outcome.success);
    EXPECT_EQ("", outcome.out);
    // The last report has to reach the full size; ending on an earlier one would leave a progress
    // display short of its end.
    EXPECT_EQ(contents.size(), outcome.lastProgress);
    // Compared as a bool, because EXPECT_EQ would print both strings of more than nine megabytes
    // on a mismatch.
    EXPECT_TRUE(ReadFile(destination) == contents);
    EXPECT_TRUE(outcome.leftovers.empty());
}

TEST_F(DownloadEngine, CancelBeforeStatusLineThenNextRequestRuns)
{
    ScriptedReply slow;
    // Ten seconds is far beyond the 2.5 allowed below, so the test passes only if the cancel
    // interrupts the wait for the status line.
    slow.delayBeforeStatusMs = 10000;
    slow.body = "late";
    server.Add("/slow", slow);
    ScriptedReply quick;
    quick.body = "quick";
    server.Add("/quick", quick);

    const std::string url = server.Url("/slow");
    Start(url, destination);
    // Runs the event loop long enough for the transfer to get under way, so the cancel meets a
    // request that is waiting for its reply.
    PumpFor(0.3);
    DownloadManager::CancelAllDownloads();
    const Outcome cancelled = Finish();
    ExpectCleanFailure(cancelled);
    EXPECT_LT(cancelled.seconds, 2.5);
    EXPECT_EQ("Download of '" + url + "' cancelled by user\n", cancelled.out);

    // A cancel applies to the requests of its moment. If it stuck in the engine, this fresh
    // request would fail as well.
    const Outcome next = Download(server.Url("/quick"), destination);
    EXPECT_TRUE(next.success);
    EXPECT_EQ("quick", ReadFile(destination));
}

TEST_F(DownloadEngine, CancelDuringBodyRemovesTheTemporaryFile)
{
    ScriptedReply trickle;
    // 400000 bytes at 40000 a second take about ten seconds, which leaves ample time to cancel in
    // the middle of the body.
    trickle.body = std::string(400000, 'x');
    trickle.bytesPerSecond = 40000;
    server.Add("/trickle", trickle);

    const std::string url = server.Url("/trickle");
    Start(url, destination);
    const gint64 end = g_get_monotonic_time() + 10 * G_USEC_PER_SEC;
    while (ProgressSoFar() == 0 && g_get_monotonic_time() < end)
        PumpFor(0.01);
    // Without received bytes the cancel would test the wait for a reply again and not the removal
    // of a file already being written, so the test stops here.
    ASSERT_GT(ProgressSoFar(), 0u);
    DownloadManager::CancelAllDownloads();
    const Outcome outcome = Finish();
    ExpectCleanFailure(outcome);
    EXPECT_EQ("Download of '" + url + "' cancelled by user\n", outcome.out);
}

TEST_F(DownloadEngine, CancelDuringStallTakesEffectWithoutData)
{
    ScriptedReply stall;
    stall.body = "never sent in time";
    // The headers arrive and then nothing for 30 seconds. No incoming data can wake the transfer,
    // so the cancel has to be noticed without it.
    stall.delayAfterHeadersMs = 30000;
    server.Add("/stall", stall);

    const std::string url = server.Url("/stall");
    Start(url, destination);
    PumpFor(0.5);
    // Taken just before the cancel, so the half second of pumping is not charged to it. The clock
    // counts microseconds, hence the division by 1e6.
    const gint64 cancelledAt = g_get_monotonic_time();
    DownloadManager::CancelAllDownloads();
    const Outcome outcome = Finish();
    ExpectCleanFailure(outcome);
    EXPECT_LT((g_get_monotonic_time() - cancelledAt) / 1e6, 2.0);
    EXPECT_EQ("Download of '" + url + "' cancelled by user\n", outcome.out);
}

TEST_F(DownloadEngine, StalledTransferIsAbandoned)
{
    TransferLimits limits = DownloadManager::Limits();
    // Less than 100 bytes a second for one second ends the transfer. The server stays silent for
    // 30, so finishing within 5 is the work of this limit, and no retry adds to the time.
    limits.stallBytesPerSecond = 100;
    limits.stallSeconds = 1;
    limits.retries = 0;
    DownloadManager::SetLimits(limits);
    ScriptedReply stall;
    stall.body = "never sent in time";
    stall.delayAfterHeadersMs = 30000;
    server.Add("/stall", stall);

    const Outcome outcome = Download(server.Url("/stall"), destination);
    ExpectCleanFailure(outcome);
    EXPECT_LT(outcome.seconds, 5.0);
    EXPECT_EQ("", outcome.out);
}

TEST_F(DownloadEngine, RedirectLoopEndsAtTheLimit)
{
    TransferLimits limits = DownloadManager::Limits();
    // Three redirects may be followed, which makes four requests: the first one and three more.
    // The fourth reply redirects again and ends the download. The count of 4 also shows that the
    // loop is not retried, since a retry would ask for the same path again.
    limits.maxRedirects = 3;
    DownloadManager::SetLimits(limits);
    ScriptedReply loop;
    loop.statusLine = "HTTP/1.1 302 Found";
    loop.location = server.Url("/loop");
    server.Add("/loop", loop);

    const Outcome outcome = Download(server.Url("/loop"), destination);
    ExpectCleanFailure(outcome);
    EXPECT_EQ(4u, server.RequestCount("/loop"));
}

TEST_F(DownloadEngine, FailedMoveIsReportedAndLeavesNoTemporaryFile)
{
    const std::string occupied = folder + "/occupied";
    ASSERT_EQ(0, g_mkdir(occupied.c_str(), 0700));
    // A file cannot be renamed over a folder, so the body arrives in full and the request fails at
    // its last step. The file inside shows that the folder was not emptied to make room.
    WriteFile(occupied + "/inside", "kept");
    ScriptedReply reply;
    reply.body = "payload";
    server.Add("/file", reply);

    const Outcome outcome = Download(server.Url("/file"), occupied);
    EXPECT_TRUE(outcome.completed);
    EXPECT_FALSE(outcome.success);
    EXPECT_EQ("kept", ReadFile(occupied + "/inside"));
    EXPECT_TRUE(outcome.leftovers.empty()) << outcome.leftovers.front();
}

// A file size limit makes write() fail with EFBIG, which stands in for a full disk
// even for root.
class FileSizeLimit {
public:
    explicit FileSizeLimit(rlim_t bytes)
    {
        getrlimit(RLIMIT_FSIZE, &saved);
        // Going over the limit raises SIGXFSZ, which by default ends the process. With the signal
        // ignored, write() returns the error instead. Both settings hold for the whole process, so
        // the object should live no longer than the request it is meant for.
        previousHandler = signal(SIGXFSZ, SIG_IGN);
        struct rlimit limit = saved;
        // Lowers the soft limit alone. The hard limit stays, so the destructor can raise the soft
        // one again without privileges.
        limit.rlim_cur = bytes;
        setrlimit(RLIMIT_FSIZE, &limit);
    }
    ~FileSizeLimit()
    {
        // The limit goes back before the handler; in the other order a large write in between
        // could end the process.
        setrlimit(RLIMIT_FSIZE, &saved);
        signal(SIGXFSZ, previousHandler);
    }

private:
    struct rlimit saved;
    void (*previousHandler)(int);
};

TEST_F(DownloadEngine, WriteErrorStopsTheTransfer)
{
    ScriptedReply reply;
    reply.body = std::string(1024 * 1024, 'p');
    server.Add("/large", reply);

    Outcome outcome;
    {
        // 64 KiB against a body of 1 MiB, so writing fails with most of the file still to come.
        // The inner scope lifts the limit before the checks read and print anything.
        FileSizeLimit limit(64 * 1024);
        outcome = Download(server.Url("/large"), destination);
    }
    ExpectCleanFailure(outcome);
    // The temporary file's name is not known in advance, so the message is checked by its
    // beginning, its end and the temporary folder named in between.
    EXPECT_TRUE(g_str_has_prefix(outcome.out.c_str(), "Could not write '"));
    EXPECT_TRUE(g_str_has_suffix(outcome.out.c_str(),
                                 ("': " + std::string(g_strerror(EFBIG)) + "\n").c_str()))
        << outcome.out;
    EXPECT_NE(std::string::npos, outcome.out.find(g_get_tmp_dir())) << outcome.out;
}

TEST_F(DownloadEngine, TemporaryFileThatCannotBeCreatedFailsTheRequest)
{
    ScriptedReply reply;
    reply.body = "payload";
    server.Add("/file", reply);
    // The temporary folder is replaced by a plain file for the length of the request.
    const std::string tmp = g_get_tmp_dir();
    const std::string away = tmp + ".away";
    ASSERT_EQ(0, rename(tmp.c_str(), away.c_str()));
    // Opening a path below a plain file fails with ENOTDIR even for root, which a folder without
    // write permission would not achieve.
    WriteFile(tmp, "not a folder");

    const std::string url = server.Url("/file");
    const Outcome outcome = Download(url, destination);

    // The real folder is put back before the results are judged, so a failed expectation does not
    // leave later tests without a temporary folder.
    ASSERT_EQ(0, remove(tmp.c_str()));
    ASSERT_EQ(0, rename(away.c_str(), tmp.c_str()));
    EXPECT_TRUE(outcome.completed);
    EXPECT_FALSE(outcome.success);
    EXPECT_EQ(kOldContents, ReadFile(destination));
    EXPECT_TRUE(g_str_has_prefix(outcome.out.c_str(),
                                 ("Could not create a temporary file for '" + url + "': ").c_str()))
        << outcome.out;
    EXPECT_NE(std::string::npos, outcome.out.find(g_strerror(ENOTDIR))) << outcome.out;
}

TEST_F(DownloadEngine, CleanupWaitsForARunningWorker)
{
    ScriptedReply slow;
    slow.delayBeforeStatusMs = 1000;
    slow.body = "late";
    server.Add("/slow", slow);

    Start(server.Url("/slow"), destination);
    const gint64 before = g_get_monotonic_time();
    // Called while the worker still waits for its status line. It has to block for about the
    // server's one second; 0.9 leaves some slack for the time that passed since Start.
    DownloadManager::Cleanup();
    EXPECT_GE((g_get_monotonic_time() - before) / 1e6, 0.9);
    // The worker has ended: its completion is already queued.
    const Outcome outcome = Finish(0.05);
    EXPECT_TRUE(outcome.completed);
    // Cleanup waits for the transfer and does not cancel it, so the late body still replaces the
    // old file.
    EXPECT_TRUE(outcome.success);
    EXPECT_EQ("late", ReadFile(destination));
}

// The check reads the line once from the left, so even the longest line it
// accepts needs no stack to speak of: a worker with a small stack survives it.
TEST(GetStatus, LongestLineIsCheckedOnASmallStack)
{
    // The text before the reason has 13 characters and the line end 2, so 4081 characters of
    // reason bring the line to exactly 4096.
    const std::string line = "HTTP/1.1 200 " + std::string(4096 - 15, 'r') + "\r\n";
    ASSERT_EQ(line.size(), 4096u);
    pthread_attr_t attributes;
    ASSERT_EQ(pthread_attr_init(&attributes), 0);
    // A check that recursed once per character would use up these 64 KiB at 16 bytes a level,
    // since 4096 times 16 is 65536.
    ASSERT_EQ(pthread_attr_setstacksize(&attributes, 64 * 1024), 0);
    struct Check {
        const std::string* line;
        // Neither a status code nor the 0 of a rejected line, so a thread that stored no result is
        // told apart from one that did.
        long status = -1;
    } check{&line};
    pthread_t thread;
    ASSERT_EQ(pthread_create(&thread, &attributes,
                             [](void* data) -> void* {
                                 Check* check = static_cast<Check*>(data);
                                 check->status = GET_STATUS(check->line->data(), check->line->size());
                                 return nullptr;
                             },
                             &check),
              0);
    // The thread writes into a local of this function, so it must have ended before the status is
    // read and before the function returns.
    ASSERT_EQ(pthread_join(thread, nullptr), 0);
    pthread_attr_destroy(&attributes);
    EXPECT_EQ(check.status, 200);
}

struct StatusCase {
    const char* name;
    std::string line;
    // Lets a row hand over a part of its buffer. In stopsAtGivenLength, 20 covers "HTTP/1.1 301
    // Moved" and its line end (18 + 2), so the second line is not looked at; given the whole
    // buffer, the same text is no status line and yields 0.
    size_t length; // 0: the whole line
    long status;
};

TEST(GetStatus, MatchesOnlyWholeHttp11StatusLines)
{
    // With 13 characters before it and 2 after, this reason makes a line of 4015 characters, below
    // the longest accepted one. The huge reason makes 100015, which is rejected although its form
    // is right.
    const std::string longReason(4000, 'r');
    const std::string hugeReason(100000, 'r');
    // The rows around 404 fix the rule for the end of the line: a blank must follow the code, but
    // the reason behind it may be empty. The code has exactly three digits, the match starts at
    // the first character, and the line ends with both carriage return and newline.
    const StatusCase cases[] = {
        {"ok", "HTTP/1.1 200 OK\r\n", 0, 200},
        {"redirect", "HTTP/1.1 302 Found\r\n", 0, 302},
        {"threeBlanksEachSide", "HTTP/1.1   204   No Content\r\n", 0, 204},
        {"emptyReasonAfterBlank", "HTTP/1.1 404 \r\n", 0, 404},
        {"noBlankAfterCode", "HTTP/1.1 200\r\n", 0, 0},
        {"http10", "HTTP/1.0 200 OK\r\n", 0, 0},
        {"http2", "HTTP/2 200 \r\n", 0, 0},
        {"noLineEnd", "HTTP/1.1 200 OK", 0, 0},
        {"bareNewline", "HTTP/1.1 200 OK\n", 0, 0},
        {"twoDigitCode", "HTTP/1.1 20 OK\r\n", 0, 0},
        {"fourDigitCode", "HTTP/1.1 2000 OK\r\n", 0, 0},
        {"textBeforeLine", "xHTTP/1.1 200 OK\r\n", 0, 0},
        {"headerNotStatus", "Content-Length: 200\r\n", 0, 0},
        {"lowercaseProtocol", "http/1.1 200 OK\r\n", 0, 0},
        {"stopsAtGivenLength", "HTTP/1.1 301 Moved\r\nHTTP/1.1 200 OK\r\n", 20, 301},
        {"secondLineIncluded", "HTTP/1.1 301 Moved\r\nHTTP/1.1 200 OK\r\n", 0, 0},
        {"longReason", "HTTP/1.1 200 " + longReason + "\r\n", 0, 200},
        {"hugeLineIsNoStatusLine", "HTTP/1.1 200 " + hugeReason + "\r\n", 0, 0},
    };
    for (const StatusCase& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.status, GET_STATUS(c.line.data(), c.length ? c.length : c.line.size()));
    }
}

} // namespace
