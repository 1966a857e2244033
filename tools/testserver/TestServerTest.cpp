// The loopback server's served content: byte ranges and validators, the
// request log, scripted faults, content that changes between requests, and the
// per-server drop and pace. A raw socket client sees exactly what is sent.
#include "TestServer.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <thread>
#include <vector>

namespace {

// One parsed reply. The defaults stand for no usable answer: a status of 0 means the blank line
// that ends the head never arrived, so a failed connection also shows up as a status mismatch in
// the tests.
struct Response {
    int status = 0;
    std::map<std::string, std::string> headers; // by lower-case name
    std::string body;
    bool complete = false; // the body as long as Content-Length says

    // Gives an empty string for an absent header, so a test can expect "" to say that a header
    // must not be sent. The name has to be passed in lower case, as the map's keys are.
    std::string Header(const std::string& name) const
    {
        auto found = headers.find(name);
        return found == headers.end() ? std::string() : found->second;
    }
};

std::string Lower(std::string text)
{
    // tolower is undefined for negative values other than EOF, and plain char may be signed, hence
    // the detour through unsigned char.
    for (char& c : text)
        c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
    return text;
}

// Splits the raw bytes at the first blank line into head and body. Without a blank line the
// default Response comes back, even when part of a head was received.
Response Parse(const std::string& received)
{
    Response response;
    const size_t headEnd = received.find("\r\n\r\n");
    if (headEnd == std::string::npos)
        return response;
    // The number after the first space is the status: "HTTP/1.1 206 Partial Content" gives 206, as
    // atoi stops at the next space.
    response.status = atoi(received.c_str() + received.find(' ') + 1);
    // Starts behind the status line. The last header ends exactly at headEnd, which moves start to
    // headEnd + 2 and ends the loop; a head without headers ends it at once in the same way.
    for (size_t start = received.find("\r\n") + 2; start < headEnd;) {
        const size_t end = received.find("\r\n", start);
        const std::string line = received.substr(start, end - start);
        const size_t colon = line.find(':');
        // Blanks after the colon are skipped, and a header that occurs twice keeps its last value.
        response.headers[Lower(line.substr(0, colon))] = line.substr(line.find_first_not_of(' ', colon + 1));
        start = end + 2;
    }
    response.body = received.substr(headEnd + 4);
    // Compares what arrived with what was promised: 300 bytes under a Content-Length of 1000 are
    // incomplete. A missing Content-Length reads as 0, so then only an empty body counts as
    // complete.
    response.complete = response.body.size() == strtoull(response.Header("content-length").c_str(), nullptr, 10);
    return response;
}

// One request on a connection of its own, read until the server closes it
// (every reply closes), within ten seconds.
Response Fetch(const TestServer& server, const std::string& target, const std::vector<std::string>& headers = {},
               const std::string& method = "GET")
{
    // Failures from here on are not reported on their own: received stays empty or partial, and
    // Parse turns that into a status of 0 or an incomplete body.
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    struct sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(server.Port());
    std::string received;
    if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
        std::string request = method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n";
        for (const std::string& header : headers)
            request += header + "\r\n";
        request += "\r\n";
        // MSG_NOSIGNAL makes a connection closed by the server an error from send, where SIGPIPE
        // would otherwise end the whole test program.
        if (send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size())) {
            char buffer[65536];
            struct pollfd entry = {fd, POLLIN, 0};
            // The ten seconds apply to each wait for more bytes and start afresh after each piece,
            // so a slowly paced reply can take longer in total.
            while (poll(&entry, 1, 10000) > 0) {
                const ssize_t got = recv(fd, buffer, sizeof buffer, 0);
                // An orderly close (0) and an error such as a reset (-1) both end the reading and
                // keep what has arrived, which the tests with cut replies depend on.
                if (got <= 0)
                    break;
                received.append(buffer, got);
            }
        }
    }
    close(fd);
    return Parse(received);
}

// Letters whose order reveals a wrong offset. Steps of 7 visit all 26 letters in each run of 26,
// and i / 26 shifts each run by one: index 0 is 'a', 1 is 'h', 26 is 'b'. The text repeats only
// after 676 bytes, so a slice taken a little too early or late does not compare equal.
std::string Pattern(size_t size)
{
    std::string text(size, '\0');
    for (size_t i = 0; i < size; ++i)
        text[i] = static_cast<char>('a' + (i * 7 + i / 26) % 26);
    return text;
}

// Gives each test its own temporary folder with a 1000-byte /file.bin and a server on it. Tests
// add faults, pace or drops to that server, and none of it carries over to the next test.
class ServedContentTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // mkdtemp replaces the six X in place, so it needs a writable string, and folder is set
        // only once the final name is known.
        std::string pattern = (getenv("TMPDIR") ? getenv("TMPDIR") : "/tmp") + std::string("/servedXXXXXX");
        ASSERT_NE(mkdtemp(&pattern[0]), nullptr);
        folder = pattern;
        contents = Pattern(1000);
        Write("/file.bin", contents);
        server.ServeDirectory(folder);
    }
    void TearDown() override
    {
        // The server stops before its files are removed, so no request is still being served from
        // them.
        server.Stop();
        for (const std::string& name : written)
            unlink((folder + name).c_str());
        // rmdir removes only an empty folder, so files have to be created through Write, which
        // lists them for removal. A file written twice is listed twice; its second unlink fails
        // without effect.
        rmdir(folder.c_str());
    }
    // The name starts with a slash, so the same string serves as path below the folder and as
    // request target. A failed ASSERT leaves only this function; the calling test goes on, marked
    // as failed.
    void Write(const std::string& name, const std::string& text)
    {
        FILE* file = fopen((folder + name).c_str(), "wb");
        ASSERT_NE(file, nullptr);
        ASSERT_EQ(fwrite(text.data(), 1, text.size(), file), text.size());
        ASSERT_EQ(fclose(file), 0);
        written.push_back(name);
    }

    TestServer server{60};
    std::string folder;
    std::string contents;
    std::vector<std::string> written;
};

// One Range header and the reply it must get from the 1000-byte file.
struct RangeCase {
    const char* range;
    int status;
    const char* contentRange; // "" when there must be none
    size_t first;             // the body is contents.substr(first, length)
    size_t length;
};

TEST_F(ServedContentTest, RangesGetTheirPartTheEndOr416AndAnythingElseTheWhole)
{
    // Last byte is 999. An end beyond it is clamped, so 990-5000 yields 10 bytes, and a suffix
    // longer than the file yields all of it, still as 206. A start at 1000 or later, or a suffix
    // of 0, gets 416 with an empty body. Several ranges, malformed or reversed ones and other
    // units are ignored and get the whole file as 200.
    const RangeCase cases[] = {
        {"", 200, "", 0, 1000},
        {"bytes=100-", 206, "bytes 100-999/1000", 100, 900},
        {"bytes=100-199", 206, "bytes 100-199/1000", 100, 100},
        {"bytes=0-0", 206, "bytes 0-0/1000", 0, 1},
        {"bytes=990-5000", 206, "bytes 990-999/1000", 990, 10},
        {"bytes=-10", 206, "bytes 990-999/1000", 990, 10},
        {"bytes=-5000", 206, "bytes 0-999/1000", 0, 1000},
        {"bytes=1000-", 416, "bytes */1000", 0, 0},
        {"bytes=5000-6000", 416, "bytes */1000", 0, 0},
        {"bytes=-0", 416, "bytes */1000", 0, 0},
        {"bytes=0-1,5-6", 200, "", 0, 1000},
        {"bytes=abc-", 200, "", 0, 1000},
        {"bytes=200-100", 200, "", 0, 1000},
        {"items=0-10", 200, "", 0, 1000},
    };
    for (const RangeCase& c : cases) {
        SCOPED_TRACE(c.range);
        std::vector<std::string> headers;
        // An empty text means that no Range header is sent at all, rather than one with an empty
        // value.
        if (*c.range)
            headers.push_back(std::string("Range: ") + c.range);
        const Response response = Fetch(server, "/file.bin", headers);
        EXPECT_EQ(response.status, c.status);
        EXPECT_EQ(response.Header("content-range"), c.contentRange);
        EXPECT_EQ(response.Header("accept-ranges"), "bytes");
        EXPECT_TRUE(response.complete);
        EXPECT_EQ(response.body, contents.substr(c.first, c.length));
    }
}

TEST_F(ServedContentTest, IfRangeKeepsTheRangeOnlyForTheCurrentEtagOrDate)
{
    const Response whole = Fetch(server, "/file.bin");
    const std::string etag = whole.Header("etag");
    const std::string date = whole.Header("last-modified");
    ASSERT_EQ(etag.front(), '"');
    ASSERT_EQ(etag.back(), '"');
    // Only the length and the ending are checked, as the date itself depends on when the file was
    // written.
    ASSERT_EQ(date.size(), strlen("Tue, 14 Nov 2023 22:13:20 GMT"));
    EXPECT_EQ(date.substr(date.size() - 4), " GMT");
    // The weak form W/ of the right tag must fail too, because If-Range calls for a strong
    // comparison. A mismatch is no error: the Range is dropped and the whole file sent.
    const struct {
        std::string ifRange;
        int status;
    } cases[] = {
        {etag, 206},
        {date, 206},
        {"\"another\"", 200},
        {"W/" + etag, 200},
        {"Mon, 01 Jan 2001 00:00:00 GMT", 200},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.ifRange);
        const Response response = Fetch(server, "/file.bin", {"Range: bytes=600-", "If-Range: " + c.ifRange});
        EXPECT_EQ(response.status, c.status);
        EXPECT_EQ(response.body, contents.substr(c.status == 206 ? 600 : 0));
        EXPECT_EQ(response.Header("etag"), etag);
    }
}

TEST_F(ServedContentTest, EtagStaysWhileTheFileDoesAndChangesWithIt)
{
    const std::string first = Fetch(server, "/file.bin").Header("etag");
    EXPECT_EQ(Fetch(server, "/file.bin").Header("etag"), first);
    // The added text also changes the size, so the two versions differ even when both are written
    // within the same second.
    Write("/file.bin", contents + "more");
    const Response changed = Fetch(server, "/file.bin", {"Range: bytes=10-", "If-Range: " + first});
    EXPECT_NE(changed.Header("etag"), first);
    EXPECT_EQ(changed.status, 200);
    EXPECT_EQ(changed.body, contents + "more");
}

TEST_F(ServedContentTest, LogHoldsEachRequestWithItsHeadersStatusAndBodyBytes)
{
    Fetch(server, "/file.bin?x=1", {"Range: bytes=900-", "If-Range: \"tag\"", "User-Agent: probe/1.0"});
    Fetch(server, "/file.bin", {"Range: bytes=900-", "user-agent: probe/2.0"});
    Fetch(server, "/file.bin", {}, "HEAD");
    Fetch(server, "/missing");
    // The log is read only once the server reports that no request is in progress; otherwise a
    // last entry might not be final yet.
    ASSERT_TRUE(server.WaitUntilIdle(5000));
    const std::vector<RequestRecord> log = server.Requests();
    ASSERT_EQ(log.size(), 4u);
    const struct {
        const char* method;
        const char* target;
        const char* range;
        const char* ifRange;
        const char* userAgent;
        int status;
        // The first request asks for 100 bytes but is answered with 1000, since its If-Range
        // matches nothing. Its query stays in the logged target although the file is found without
        // it. The second shows that header names match in any case, and HEAD counts no body bytes.
        long long bodyBytes;
    } expected[] = {
        {"GET", "/file.bin?x=1", "bytes=900-", "\"tag\"", "probe/1.0", 200, 1000},
        {"GET", "/file.bin", "bytes=900-", "", "probe/2.0", 206, 100},
        {"HEAD", "/file.bin", "", "", "", 200, 0},
        {"GET", "/missing", "", "", "", 404, 10},
    };
    for (size_t i = 0; i < log.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(log[i].method, expected[i].method);
        EXPECT_EQ(log[i].target, expected[i].target);
        EXPECT_EQ(log[i].range, expected[i].range);
        EXPECT_EQ(log[i].ifRange, expected[i].ifRange);
        EXPECT_EQ(log[i].userAgent, expected[i].userAgent);
        EXPECT_EQ(log[i].status, expected[i].status);
        EXPECT_EQ(log[i].bodyBytes, expected[i].bodyBytes);
    }
    // 1000 + 100 + 0 + 10 from the four requests above.
    EXPECT_EQ(server.BodyBytesSent(), 1110);
}

TEST_F(ServedContentTest, LogCountsTheBodyOfAScriptedReply)
{
    ScriptedReply reply;
    reply.statusLine = "HTTP/1.1 201 Created";
    reply.body = "hello";
    server.Add("/scripted", reply);
    EXPECT_EQ(Fetch(server, "/scripted").body, "hello");
    ASSERT_TRUE(server.WaitUntilIdle(5000));
    ASSERT_EQ(server.Requests().size(), 1u);
    EXPECT_EQ(server.Requests()[0].status, 201);
    EXPECT_EQ(server.Requests()[0].bodyBytes, 5);
}

// Three requests of one path, each with the same Range header.
struct FaultCase {
    const char* name;
    Fault fault;
    const char* range;
    int statuses[3];
    // What the client receives, which for a cut reply is less than its Content-Length.
    size_t bodyBytes[3];
};

// A reply that keeps its normal head but ends after this many body bytes, for the given number of
// requests.
Fault Cut(long long bytes, size_t requests)
{
    Fault fault;
    fault.cutAfterBodyBytes = bytes;
    fault.requests = requests;
    return fault;
}

Fault Unavailable(size_t requests)
{
    Fault fault;
    fault.statusLine = "HTTP/1.1 503 Service Unavailable";
    fault.headers = {"Retry-After: 1"};
    fault.body = "busy";
    fault.requests = requests;
    return fault;
}

// Leaves the request count at its default; the expected statuses 200, 206, 206 rely on that
// default being one request.
Fault IgnoringRange()
{
    Fault fault;
    fault.ignoreRange = true;
    return fault;
}

TEST_F(ServedContentTest, FaultsShapeTheFirstRequestsOfTheirPathThenServiceIsNormal)
{
    // A cut counts body bytes sent, not the position in the file: with bytes=900- and a cut at 50,
    // two replies carry 50 of their 100 bytes and the third all 100. A 503 carries the 4 bytes of
    // "busy".
    const FaultCase cases[] = {
        {"cut", Cut(300, 1), "bytes=0-", {206, 206, 206}, {300, 1000, 1000}},
        {"cut range", Cut(50, 2), "bytes=900-", {206, 206, 206}, {50, 50, 100}},
        {"unavailable", Unavailable(2), "bytes=900-", {503, 503, 206}, {4, 4, 100}},
        {"ignore range", IgnoringRange(), "bytes=900-", {200, 206, 206}, {1000, 100, 100}},
    };
    int path = 0;
    for (const FaultCase& c : cases) {
        SCOPED_TRACE(c.name);
        // A path of its own for each case keeps one case's faults and request counts out of the
        // next.
        const std::string name = "/fault" + std::to_string(++path);
        Write(name, contents);
        server.AddFault(name, c.fault);
        for (int i = 0; i < 3; ++i) {
            const Response response = Fetch(server, name, {std::string("Range: ") + c.range});
            EXPECT_EQ(response.status, c.statuses[i]) << i;
            EXPECT_EQ(response.body.size(), c.bodyBytes[i]) << i;
            // Only the first c.fault.requests replies are cut. The other faults leave
            // cutAfterBodyBytes negative and must deliver complete replies.
            const bool cut = c.fault.cutAfterBodyBytes >= 0 && i < static_cast<int>(c.fault.requests);
            EXPECT_EQ(response.complete, !cut) << i;
            if (c.statuses[i] == 503) {
                EXPECT_EQ(response.Header("retry-after"), "1");
            }
            if (c.fault.ignoreRange && i == 0) {
                EXPECT_EQ(response.Header("accept-ranges"), "");
            }
        }
    }
}

// Faults on one path apply in the order they were added, each used up before the next begins: 503,
// then 10 bytes, then the normal file.
TEST_F(ServedContentTest, QueuedFaultsTakeTurns)
{
    server.AddFault("/file.bin", Unavailable(1));
    server.AddFault("/file.bin", Cut(10, 1));
    const Response first = Fetch(server, "/file.bin");
    const Response second = Fetch(server, "/file.bin");
    const Response third = Fetch(server, "/file.bin");
    EXPECT_EQ(first.status, 503);
    EXPECT_EQ(second.body, contents.substr(0, 10));
    EXPECT_FALSE(second.complete);
    EXPECT_EQ(third.body, contents);
}

TEST_F(ServedContentTest, ChangingEtagNeverMatchesIfRange)
{
    Fault fault;
    fault.changingEtag = true;
    // Covers exactly the first two fetches, so the tag from the first is already outdated at the
    // second. The two after that see a steady tag again, and resuming works.
    fault.requests = 2;
    server.AddFault("/file.bin", fault);
    const Response first = Fetch(server, "/file.bin");
    const Response second = Fetch(server, "/file.bin", {"Range: bytes=500-", "If-Range: " + first.Header("etag")});
    EXPECT_NE(second.Header("etag"), first.Header("etag"));
    EXPECT_EQ(second.status, 200);
    EXPECT_EQ(second.body, contents);
    const Response settled = Fetch(server, "/file.bin");
    const Response resumed = Fetch(server, "/file.bin", {"Range: bytes=500-", "If-Range: " + settled.Header("etag")});
    EXPECT_EQ(resumed.status, 206);
    EXPECT_EQ(resumed.body, contents.substr(500));
}

TEST_F(ServedContentTest, SequenceServesEachVersionInTurnAndKeepsTheLast)
{
    Write("/second.bin", "second version from a file");
    // A version is given either as text or as the path of a file, with the other left empty.
    server.ServeSequence("/changing.bin", {{"first version", ""}, {"", folder + "/second.bin"}});
    const Response first = Fetch(server, "/changing.bin", {"Range: bytes=6-"});
    EXPECT_EQ(first.status, 206);
    EXPECT_EQ(first.body, "version");
    // Each request moves on to the next version, so the tag just received is outdated and the
    // whole second version comes back. The third request finds no further version, stays on the
    // second, and its tag matches.
    const Response second = Fetch(server, "/changing.bin", {"Range: bytes=6-", "If-Range: " + first.Header("etag")});
    EXPECT_EQ(second.status, 200);
    EXPECT_EQ(second.body, "second version from a file");
    EXPECT_NE(second.Header("etag"), first.Header("etag"));
    EXPECT_NE(second.Header("last-modified"), first.Header("last-modified"));
    const Response third = Fetch(server, "/changing.bin", {"Range: bytes=7-", "If-Range: " + second.Header("etag")});
    EXPECT_EQ(third.status, 206);
    EXPECT_EQ(third.body, "version from a file");
}

TEST_F(ServedContentTest, DroppedConnectionsCanBeResumedRangeByRange)
{
    const std::string large = Pattern(1 << 20);
    Write("/large.bin", large);
    server.DropEveryConnectionAfter(300 * 1024);
    std::string assembled;
    // Each round asks for what is still missing. The limit of 10 ends the loop should replies stop
    // making progress.
    for (int request = 0; request < 10 && assembled.size() < large.size(); ++request) {
        const Response part = Fetch(server, "/large.bin", {"Range: bytes=" + std::to_string(assembled.size()) + "-"});
        ASSERT_EQ(part.status, 206);
        EXPECT_EQ(part.complete, assembled.size() + part.body.size() == large.size());
        assembled += part.body;
    }
    EXPECT_EQ(assembled, large);
    ASSERT_TRUE(server.WaitUntilIdle(5000));
    // 1048576 bytes in pieces of at most 307200: three full pieces make 921600, and a fourth
    // brings the remaining 126976. The total sent equals the file size, so no byte went out twice.
    EXPECT_EQ(server.Requests().size(), 4u);
    EXPECT_EQ(server.BodyBytesSent(), static_cast<long long>(large.size()));
}

// A floor only: a paced body cannot come sooner than its rate allows, less
// the tenth of a second's worth that goes at once.
TEST_F(ServedContentTest, PacedContentTakesAtLeastItsSizeOverTheRate)
{
    const std::string large = Pattern(300 * 1024);
    Write("/large.bin", large);
    server.PaceServedContent(1024 * 1024);
    const auto start = std::chrono::steady_clock::now();
    const Response response = Fetch(server, "/large.bin");
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    EXPECT_EQ(response.body, large);
    // 300 KiB at 1 MiB per second take about 0.293 s; less 0.1 s for the initial burst leaves
    // 0.193 s, and 0.18 allows a small margin.
    EXPECT_GE(seconds, 0.18);
}

TEST_F(ServedContentTest, StopEndsAPacedReplyMidBody)
{
    Write("/large.bin", Pattern(1 << 20));
    // At this rate 1 MiB would take over 100 seconds, so the reply is certain to be under way when
    // Stop is called after 300 ms.
    server.PaceServedContent(10 * 1024);
    std::thread stopper([this] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        server.Stop();
    });
    const Response response = Fetch(server, "/large.bin");
    // Joining first guarantees that Stop has returned before the idle check below. TearDown then
    // calls Stop again, so a second call must be harmless.
    stopper.join();
    EXPECT_EQ(response.status, 200);
    EXPECT_FALSE(response.complete);
    // A timeout of 0 allows no waiting: once Stop has returned, no request may still be in
    // progress.
    EXPECT_TRUE(server.WaitUntilIdle(0));
}

} // namespace
