// The engine on real networks' faults, scripted on the loopback server: what is
// retried and after how long, what a retry asks for (Range, If-Range), when the
// file starts over, what every failure names as its cause, the partial file
// beside the destination (its lock, and names that lead elsewhere or change
// hands), the bounds on what a server may send, and the name the installer
// gives itself on the wire.
#include "EngineHarness.h"
#include "OrvexConfig.h"
#include "TestServer.h"
#include "support/EventPump.h"
#include "support/Folders.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <glib/gstdio.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

using namespace engine_harness;
using testing_support::CountOf;
using testing_support::MakeTempFolder;
using testing_support::Md5Of;
using testing_support::PathExists;
using testing_support::PumpFor;
using testing_support::ReadFile;
using testing_support::SplitLines;
using testing_support::UseConsoleMode;
using testing_support::WriteFile;

namespace {

// Three times the cut below, so two cuts leave resume points at 200000 and 400000 and a last piece
// of the same size.
const size_t kPackageBytes = 600000;
const long long kCut = 200000;

// Bytes that differ from offset to offset, so a splice at any point shows.
std::string PackageBytes(size_t length, unsigned seed)
{
    std::string bytes(length, '\0');
    // The seed changes the starting state, so two seeds give two different packages, while the
    // same length and seed give the same bytes in each run.
    guint32 state = 2166136261u ^ seed;
    for (size_t i = 0; i < length; ++i) {
        // Unsigned arithmetic wraps around by definition, so the overflow here is intended. The
        // index keeps the sequence from depending on the state alone.
        state = state * 16777619u + static_cast<guint32>(i);
        bytes[i] = static_cast<char>(state >> 24);
    }
    return bytes;
}

// Returns the matching lines in their order in the text. A line shorter than the prefix compares
// as unequal, so it needs no check of its own.
std::vector<std::string> LinesStartingWith(const std::string& text, const std::string& prefix)
{
    std::vector<std::string> found;
    for (const std::string& line : SplitLines(text))
        if (line.compare(0, prefix.size(), prefix) == 0)
            found.push_back(line);
    return found;
}

// Matches the whole target, so requests for another path on the same server, such as a redirect's
// first hop, are not counted.
std::vector<RequestRecord> RequestsFor(const TestServer& server, const std::string& path)
{
    std::vector<RequestRecord> found;
    for (const RequestRecord& record : server.Requests())
        if (record.target == path)
            found.push_back(record);
    return found;
}

// A loopback port on which nothing listens.
uint16_t ClosedPort()
{
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    struct sockaddr_in address = {};
    // The port stays 0 from the initializer, so the kernel picks a free one and getsockname tells
    // which. The socket is closed without having listened, so a connection to that port is
    // refused.
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    EXPECT_EQ(getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length), 0);
    close(fd);
    return ntohs(address.sin_port);
}

// Unlike the fixture of the engine test, the destination does not exist at the start, so a failed
// request is recognised by its absence. The package is served from a real folder, and its bytes
// and digest are at hand for comparison.
class DownloadRetry : public testing::Test {
protected:
    void SetUp() override
    {
        // The retries' causes are read from what the console prints.
        UseConsoleMode();
        served = MakeTempFolder("served");
        WriteFile(served + "/pkg.bin", package);
        server.ServeDirectory(served);
        folder = MakeTempFolder("downloads");
        destination = folder + "/pkg.bin";
    }
    void TearDown() override { DownloadManager::Reset(); }

    // The bound is the exact size of the package, so a complete file must still be accepted at the
    // limit. keepPartial decides whether an unfinished part may stay beside the destination.
    RequestBounds ForPackage(bool keepPartial = false) const
    {
        RequestBounds bounds;
        bounds.maxBytes = package.size();
        bounds.keepPartial = keepPartial;
        return bounds;
    }

    TestServer server{90};
    const std::string package = PackageBytes(kPackageBytes, 1);
    // Members are initialized in the order of their declaration, so this must stay below package,
    // from which it is computed.
    const std::string md5 = Md5Of(package);
    std::string served;
    std::string folder;
    std::string destination;
};

// Applies to the given number of requests and counts the body bytes of one reply, not the offset
// in the file. Cut(200000, 2) therefore ends the first reply at offset 200000 and the resumed one
// at 400000.
Fault Cut(long long bytes, size_t requests = 1)
{
    Fault fault;
    fault.cutAfterBodyBytes = bytes;
    fault.requests = requests;
    return fault;
}

// Replies with this status in place of the file, so none of the package's bytes are sent while the
// fault lasts.
Fault Status(const std::string& statusLine, size_t requests, std::vector<std::string> headers = {})
{
    Fault fault;
    fault.statusLine = statusLine;
    fault.requests = requests;
    fault.headers = std::move(headers);
    return fault;
}

TEST_F(DownloadRetry, TransientFailuresAreRetriedAndResumedWhereTheyStopped)
{
    Fault ignoreRange;
    ignoreRange.ignoreRange = true;
    Fault newEtag;
    newEtag.changingEtag = true;
    struct Case {
        const char* name;
        // Faults are used up in the order they were added: with a cut followed by ignoreRange, the
        // first request is cut and the second, which resumes, gets the whole file.
        std::vector<Fault> faults;
        int retries;
        bool success;
        std::vector<std::string> ranges;     // of each request the server saw
        // The wait starts at 1 s and doubles. Retry-After can lengthen it but not shorten it: with
        // "Retry-After: 1" the second wait is still 2 s, while a value of 3 replaces the first
        // wait of 1 s. After a 416 the file is asked for again without a line here, so that
        // restart does not count as a retry.
        std::vector<std::string> retryLines; // "Retrying '{url}' in ..." lines, in order
        const char* cause;                   // on failure
        // Shows whether bytes were fetched twice. A resumed download costs 600000 in total, one
        // that starts over costs the 200000 thrown away as well, 800000 together.
        long long bodyBytes;                 // the server sent, over every request
    } cases[] = {
        {"cutTwiceResumesTwice",
         {Cut(kCut, 2)},
         4,
         true,
         {"", "bytes=200000-", "bytes=400000-"},
         {"in 1 s: connection closed before the body ended", "in 2 s: connection closed before the body ended"},
         "",
         static_cast<long long>(kPackageBytes)},
        {"busyTwiceWithRetryAfter",
         {Status("HTTP/1.1 503 Service Unavailable", 2, {"Retry-After: 1"})},
         4,
         true,
         {"", "", ""},
         {"in 1 s: HTTP 503", "in 2 s: HTTP 503"},
         "",
         static_cast<long long>(kPackageBytes)},
        {"retryAfterLongerThanTheBackoffIsWaitedFor",
         {Status("HTTP/1.1 429 Too Many Requests", 1, {"Retry-After: 3"})},
         4,
         true,
         {"", ""},
         {"in 3 s: HTTP 429"},
         "",
         static_cast<long long>(kPackageBytes)},
        {"rangeIgnoredStartsTheFileOver",
         {Cut(kCut), ignoreRange},
         4,
         true,
         {"", "bytes=200000-"},
         {"in 1 s: connection closed before the body ended"},
         "",
         kCut + static_cast<long long>(kPackageBytes)},
        {"changedEtagStartsTheFileOver",
         {Cut(kCut), newEtag},
         4,
         true,
         {"", "bytes=200000-"},
         {"in 1 s: connection closed before the body ended"},
         "",
         kCut + static_cast<long long>(kPackageBytes)},
        {"rangePastTheEndStartsTheFileOver",
         {Cut(kCut), Status("HTTP/1.1 416 Range Not Satisfiable", 1)},
         4,
         true,
         {"", "bytes=200000-", ""},
         {"in 1 s: connection closed before the body ended"},
         "",
         kCut + static_cast<long long>(kPackageBytes)},
        {"notFoundIsNotRetried", {Status("HTTP/1.1 404 Not Found", 5)}, 4, false, {""}, {}, "HTTP 404", 0},
        {"forbiddenIsNotRetried", {Status("HTTP/1.1 403 Forbidden", 5)}, 4, false, {""}, {}, "HTTP 403", 0},
        {"serverErrorGivesUpAfterItsRetries",
         {Status("HTTP/1.1 500 Internal Server Error", 5)},
         2,
         false,
         {"", "", ""},
         {"in 1 s: HTTP 500", "in 2 s: HTTP 500"},
         "HTTP 500",
         0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A server for each case, so unused faults, recorded requests and the count of bytes sent
        // do not carry over from the case before.
        TestServer caseServer(60);
        caseServer.ServeDirectory(served);
        for (const Fault& fault : c.faults)
            caseServer.AddFault("/pkg.bin", fault);
        TransferLimits limits = DownloadManager::Limits();
        limits.retries = c.retries;
        DownloadManager::SetLimits(limits);
        const std::string caseUrl = caseServer.Url("/pkg.bin");

        const Outcome outcome = Download(caseUrl, destination, md5.c_str(), ForPackage());

        EXPECT_EQ(outcome.completions, 1);
        EXPECT_EQ(outcome.success, c.success) << outcome.out;
        const std::vector<RequestRecord> requests = RequestsFor(caseServer, "/pkg.bin");
        // Must stop the test on a mismatch, since the loop below uses the same index for both
        // lists.
        ASSERT_EQ(requests.size(), c.ranges.size()) << outcome.out;
        for (size_t i = 0; i < requests.size(); ++i) {
            EXPECT_EQ(requests[i].range, c.ranges[i]) << "request " << i;
            // If-Range has to go with a Range and stay away without one. It lets the server answer
            // with the whole file when its version has changed.
            EXPECT_EQ(requests[i].ifRange.empty(), c.ranges[i].empty()) << "request " << i;
        }
        std::vector<std::string> expectedRetries;
        for (const std::string& line : c.retryLines)
            expectedRetries.push_back("Retrying '" + caseUrl + "' " + line);
        EXPECT_EQ(LinesStartingWith(outcome.out, "Retrying "), expectedRetries);
        EXPECT_EQ(outcome.cause, c.cause);
        EXPECT_EQ(caseServer.BodyBytesSent(), c.bodyBytes);
        if (c.success) {
            EXPECT_TRUE(ReadFile(destination) == package);
            EXPECT_TRUE(outcome.fdGiven);
            // Counts what came over the wire in the whole request, so after a start over it is
            // larger than the file.
            EXPECT_EQ(outcome.bytesReceived, static_cast<guint64>(c.bodyBytes));
        } else {
            EXPECT_FALSE(PathExists(destination));
        }
        EXPECT_TRUE(outcome.parts.empty()) << outcome.parts.front();
        // A later failing case checks that nothing exists under this name, so the file of a
        // successful one has to go.
        g_unlink(destination.c_str());
        DownloadManager::Reset();
    }
}

// The server replaces the file between two requests: the second version comes
// whole, never spliced onto the first one's bytes.
TEST_F(DownloadRetry, FileReplacedOnTheServerIsNotSpliced)
{
    const std::string second = PackageBytes(kPackageBytes, 2);
    // The first request gets the first version and the next one the second, as if the file had
    // been replaced between them.
    server.ServeSequence("/seq.bin", {{package, ""}, {second, ""}});
    server.AddFault("/seq.bin", Cut(kCut));
    const std::string secondMd5 = Md5Of(second);

    // Expects the digest of the second version, so a file joined from 200000 old bytes and the new
    // rest would fail.
    const Outcome outcome = Download(server.Url("/seq.bin"), destination, secondMd5.c_str(), ForPackage());

    EXPECT_TRUE(outcome.success) << outcome.out;
    EXPECT_TRUE(ReadFile(destination) == second);
    const std::vector<RequestRecord> requests = RequestsFor(server, "/seq.bin");
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[1].range, "bytes=200000-");
    // The client did ask for the rest, but its If-Range no longer fits, so the server replies 200
    // with the whole file and the bytes already received must be dropped.
    EXPECT_EQ(requests[1].status, 200);
}

TEST_F(DownloadRetry, EveryFailedTransferNamesItsCause)
{
    TransferLimits limits = DownloadManager::Limits();
    // With no retries, the first failure is the one reported, so the cause belongs to exactly one
    // fault.
    limits.retries = 0;
    limits.stallBytesPerSecond = 100;
    limits.stallSeconds = 1;
    DownloadManager::SetLimits(limits);
    ScriptedReply busy;
    busy.statusLine = "HTTP/1.1 503 Service Unavailable";
    server.Add("/busy", busy);
    ScriptedReply silent;
    silent.body = "never in time";
    // Much longer than the stall limit of one second set above, so the limit ends the transfer and
    // not the server.
    silent.delayAfterHeadersMs = 20000;
    server.Add("/silent", silent);
    ScriptedReply cut;
    cut.body = "a body that stops";
    cut.closeAfterBodyBytes = 4;
    server.Add("/cut", cut);
    ScriptedReply hangUp;
    hangUp.statusLine = "";
    server.Add("/hangUp", hangUp);
    ScriptedReply toFile;
    toFile.statusLine = "HTTP/1.1 302 Found";
    toFile.location = "file:///etc/hostname";
    server.Add("/toFile", toFile);
    const std::string refused = "http://127.0.0.1:" + std::to_string(ClosedPort()) + "/pkg.bin";
    struct Case {
        const char* name;
        std::string url;
        const char* cause;
        // Set for the URLs that are refused because of their scheme. No reply was received for
        // them, hence the code 0 in the line.
        bool withLine; // the engine's "Download of '...' failed 0" line
    } cases[] = {
        {"connectionRefused", refused, "connection refused", false},
        {"serverBusy", server.Url("/busy"), "HTTP 503", false},
        {"stalled", server.Url("/silent"), "stalled: under 100 bytes/s for 1 s", false},
        {"closedMidBody", server.Url("/cut"), "connection closed before the body ended", false},
        {"closedBeforeAReply", server.Url("/hangUp"), "connection closed before a reply", false},
        {"ftpIsNotFetched", "ftp://127.0.0.1:" + std::to_string(server.Port()) + "/pkg.bin",
         "not an http or https URL", true},
        {"fileIsNotOpened", "file:///etc/hostname", "not an http or https URL", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Here a file is in place beforehand, because a failure must also leave an existing
        // destination as it was.
        WriteFile(destination, "kept");
        const Outcome outcome = Download(c.url, destination);
        EXPECT_TRUE(outcome.completed);
        EXPECT_FALSE(outcome.success);
        EXPECT_EQ(outcome.cause, c.cause);
        EXPECT_EQ(ReadFile(destination), "kept");
        EXPECT_TRUE(outcome.parts.empty());
        if (c.withLine) {
            EXPECT_EQ(outcome.out, "Download of '" + c.url + "' failed 0\n");
        }
    }
    // A redirect may not lead out of http and https either.
    const Outcome redirected = Download(server.Url("/toFile"), destination);
    EXPECT_FALSE(redirected.success);
    EXPECT_EQ(ReadFile(destination), "kept");
    // The wording of this cause is not fixed by the test; it just has to be there, so that the
    // failure does not go unexplained.
    EXPECT_FALSE(redirected.cause.empty());
}

TEST_F(DownloadRetry, CancelDuringARetryWaitActsAtOnce)
{
    // Thirty seconds lie far beyond the one second allowed for the cancel, and five faulty replies
    // are ready in case a retry came too early.
    server.AddFault("/pkg.bin", Status("HTTP/1.1 503 Service Unavailable", 5, {"Retry-After: 30"}));
    const std::string url = server.Url("/pkg.bin");
    Start(url, destination, md5.c_str(), ForPackage(true));
    ASSERT_TRUE(testing_support::PumpUntil([&] { return server.RequestCount("/pkg.bin") == 1; }, 10));
    // The request has reached the server by now. This pause gives the engine time to read the 503
    // and enter its wait, so the cancel meets the wait and not the transfer.
    PumpFor(0.3);
    const gint64 cancelledAt = g_get_monotonic_time();
    DownloadManager::CancelAllDownloads();
    const Outcome outcome = Finish(5);
    EXPECT_TRUE(outcome.completed);
    EXPECT_LT((g_get_monotonic_time() - cancelledAt) / 1e6, 1.0) << "the 30 s wait was cut short";
    EXPECT_FALSE(outcome.success);
    EXPECT_EQ(outcome.cause, "cancelled by user");
    EXPECT_NE(outcome.out.find("Retrying '" + url + "' in 30 s: HTTP 503\n"), std::string::npos) << outcome.out;
    EXPECT_NE(outcome.out.find("Download of '" + url + "' cancelled by user\n"), std::string::npos) << outcome.out;
    // A cancel that merely shortened the wait would send the request a second time.
    EXPECT_EQ(server.RequestCount("/pkg.bin"), 1u);
    EXPECT_TRUE(outcome.parts.empty()) << "nothing was received, so nothing is kept";
}

// What stays beside the destination when a request ends without it.
TEST_F(DownloadRetry, PartialFileStaysForALaterRunOnlyWhereItCanBeResumed)
{
    struct Case {
        const char* name;
        bool keepPartial;
        // Both ways of stopping leave a beginning of the file behind, and the result must depend
        // on keepPartial and not on how the transfer ended.
        bool cancel;        // mid-body; else the server cuts the body
        const char* md5;    // null: the right one
        std::vector<std::string> parts;
    } cases[] = {
        {"cancelledIntoADownloadFolder", true, true, nullptr, {"pkg.bin.part", "pkg.bin.part.validator"}},
        {"cutIntoADownloadFolder", true, false, nullptr, {"pkg.bin.part", "pkg.bin.part.validator"}},
        {"cancelledIntoTheTemporaryFolder", false, true, nullptr, {}},
        {"cutIntoTheTemporaryFolder", false, false, nullptr, {}},
    };
    TransferLimits limits = DownloadManager::Limits();
    // With a retry left, the cut would be resumed within the same request and succeed, and no part
    // would be left to look at.
    limits.retries = 0;
    DownloadManager::SetLimits(limits);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TestServer caseServer(60);
        caseServer.ServeDirectory(served);
        // At 200000 bytes a second the package takes three seconds, so a cancel after the first
        // 50000 bytes falls within the body. The other cases let the server do the cutting.
        if (c.cancel)
            caseServer.PaceServedContent(200000);
        else
            caseServer.AddFault("/pkg.bin", Cut(kCut));
        Start(caseServer.Url("/pkg.bin"), destination, md5.c_str(), ForPackage(c.keepPartial));
        if (c.cancel) {
            ASSERT_TRUE(testing_support::PumpUntil([] { return ProgressSoFar() > 50000; }, 10));
            DownloadManager::CancelAllDownloads();
        }
        const Outcome outcome = Finish();
        EXPECT_FALSE(outcome.success);
        EXPECT_EQ(outcome.parts, c.parts);
        EXPECT_FALSE(PathExists(destination));
        // The exact size depends on when the cancel took effect, so the part is compared with a
        // beginning of the package of the same length.
        if (!c.parts.empty()) {
            const std::string part = ReadFile(destination + ".part");
            EXPECT_GT(part.size(), 0u);
            EXPECT_TRUE(part == package.substr(0, part.size())) << "the part holds the file's first bytes";
        }
        // The entries are names relative to the folder. They are removed because the next case
        // asks for the same destination and would find this part.
        for (const std::string& part : outcome.parts)
            g_unlink((folder + "/" + part).c_str());
    }
}

// A later run (a new request) finds the part and asks only for the rest; a part
// whose validator names another URL, or that has none, starts over.
TEST_F(DownloadRetry, LaterRequestResumesThePartLeftBehind)
{
    // The three rows share the same part of 200000 bytes and differ in its validator alone, which
    // decides whether the second request asks for the rest or for everything.
    struct Case {
        const char* name;
        bool validatorForOtherUrl;
        bool removeValidator;
        std::string range; // of the second request
        long long secondBodyBytes;
    } cases[] = {
        {"resumesWithItsValidator", false, false, "bytes=200000-", static_cast<long long>(kPackageBytes) - kCut},
        {"validatorOfAnotherUrlStartsOver", true, false, "", static_cast<long long>(kPackageBytes)},
        {"noValidatorStartsOver", false, true, "", static_cast<long long>(kPackageBytes)},
    };
    TransferLimits limits = DownloadManager::Limits();
    // Makes the cut end the first request, so that resuming is left to the second one.
    limits.retries = 0;
    DownloadManager::SetLimits(limits);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TestServer caseServer(60);
        caseServer.ServeDirectory(served);
        caseServer.AddFault("/pkg.bin", Cut(kCut));
        const std::string url = caseServer.Url("/pkg.bin");
        const Outcome first = Download(url, destination, md5.c_str(), ForPackage(true));
        ASSERT_FALSE(first.success);
        // The part and its validator must both be there; without them the second request would
        // start from nothing and the case would prove nothing.
        ASSERT_EQ(first.parts.size(), 2u);
        const std::string validatorPath = destination + ".part.validator";
        if (c.validatorForOtherUrl) {
            std::string validator = ReadFile(validatorPath);
            // The first line of the validator is the URL. Taking the rest from the first newline
            // on changes the URL and leaves what follows as the engine wrote it.
            WriteFile(validatorPath, "http://elsewhere.example/pkg.bin" + validator.substr(validator.find('\n')));
        }
        if (c.removeValidator)
            g_unlink(validatorPath.c_str());

        const Outcome second = Download(url, destination, md5.c_str(), ForPackage(true));

        EXPECT_TRUE(second.success) << second.out;
        EXPECT_TRUE(ReadFile(destination) == package);
        EXPECT_TRUE(second.parts.empty());
        const std::vector<RequestRecord> requests = RequestsFor(caseServer, "/pkg.bin");
        // One request from each download, so the second element is the one that resumes or starts
        // over.
        ASSERT_EQ(requests.size(), 2u);
        EXPECT_EQ(requests[1].range, c.range);
        EXPECT_EQ(requests[1].bodyBytes, c.secondBodyBytes);
        // Covers the second download alone: 400000 when it resumes, 600000 when it starts over.
        // The bytes kept from before are not counted.
        EXPECT_EQ(second.bytesReceived, static_cast<guint64>(c.secondBodyBytes));
        g_unlink(destination.c_str());
    }
}

// A part whose kept bytes are not the file's (a disk fault, another program
// writing to it) makes the whole file fail its digest: it is fetched once more
// from its first byte, and only a mismatch then is the request's failure.
TEST_F(DownloadRetry, ResumedPartThatFailsItsDigestStartsOverOnce)
{
    const std::string wrongMd5(32, '0');
    struct Case {
        const char* name;
        bool rightDigest;
        // The first transfer resumes at the cut. The digest then fails, and the second one asks
        // without a Range for the whole file.
        std::vector<std::string> ranges; // of the second request's transfers
        bool success;
    } cases[] = {
        {"garbageFirstBytesFetchedAgain", true, {"bytes=200000-", ""}, true},
        {"stillMismatchedAfterTheFreshStart", false, {"bytes=200000-", ""}, false},
    };
    TransferLimits limits = DownloadManager::Limits();
    // The fresh start after a bad digest happens even with no retries allowed, so it does not draw
    // on that limit.
    limits.retries = 0;
    DownloadManager::SetLimits(limits);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TestServer caseServer(60);
        caseServer.ServeDirectory(served);
        caseServer.AddFault("/pkg.bin", Cut(kCut));
        const std::string url = caseServer.Url("/pkg.bin");
        const char* digest = c.rightDigest ? md5.c_str() : wrongMd5.c_str();
        // Fails because of the cut, before a digest could matter, so it leaves the same part in
        // both cases.
        ASSERT_FALSE(Download(url, destination, digest, ForPackage(true)).success);
        const std::string part = destination + ".part";
        std::string kept = ReadFile(part);
        ASSERT_EQ(kept.size(), static_cast<size_t>(kCut));
        // Replaces as many bytes as it removes, so the part keeps its 200000 bytes and the engine
        // still resumes there. The validator is untouched, which leaves the digest as the one
        // check that can notice.
        kept.replace(0, 4096, std::string(4096, 'x'));
        WriteFile(part, kept);

        const Outcome second = Download(url, destination, digest, ForPackage(true));

        EXPECT_EQ(second.success, c.success) << second.out;
        std::vector<RequestRecord> requests = RequestsFor(caseServer, "/pkg.bin");
        ASSERT_EQ(requests.size(), 1 + c.ranges.size());
        for (size_t i = 0; i < c.ranges.size(); ++i)
            EXPECT_EQ(requests[1 + i].range, c.ranges[i]) << "transfer " << i;
        // The resumed rest and then the whole file: 400000 + 600000 = 1000000 bytes.
        EXPECT_EQ(second.bytesReceived, kPackageBytes - kCut + kPackageBytes);
        if (c.success) {
            EXPECT_TRUE(ReadFile(destination) == package);
        } else {
            // The digest named as found is that of the true package, which shows that the second
            // fetch replaced the spoiled bytes and that just the expectation was wrong.
            EXPECT_EQ(second.cause, "checksum mismatch: " + md5 + ", expected " + wrongMd5);
            EXPECT_FALSE(PathExists(destination));
        }
        // Kept parts were asked for, but one that failed its digest is of no use to a later run
        // and is removed.
        EXPECT_TRUE(second.parts.empty());
        g_unlink(destination.c_str());
    }
}

std::string Sha256Of(const std::string& data)
{
    // The returned std::string is built from the text before g_autofree releases it at the end of
    // the scope.
    g_autofree char* text =
        g_compute_checksum_for_data(G_CHECKSUM_SHA256, reinterpret_cast<const guchar*>(data.data()), data.size());
    return text;
}

// A SHA-256 given beside the MD5 is taken over the same bytes, on a thread of
// its own: the whole file in one transfer, across a retry that resumes it, and
// from a part a failed request left behind, hashed from its first byte before
// the rest arrives. The package is larger than the hashing ring, so both
// hashers wrap around it.
TEST_F(DownloadRetry, Sha256IsCheckedOverTheSameBytesAsTheMd5)
{
    const std::string big = PackageBytes(3 * 1024 * 1024 + 17, 2);
    WriteFile(served + "/big.bin", big);
    const std::string bigMd5 = Md5Of(big);
    const std::string sha256 = Sha256Of(big);
    const std::string otherSha256 = Sha256Of(big + "x");
    // Five bytes past a mebibyte, so the resumed part does not begin at a round block boundary.
    const long long cut = 1024 * 1024 + 5;
    // One transfer for the whole file, a cut resumed by the same request, or a cut that ends the
    // request and is resumed by the next.
    enum Transfers { One, Retried, ResumedByALaterRequest };
    struct Case {
        const char* name;
        std::string expected;
        Transfers transfers;
        bool success;
        // A mismatch in a single transfer is final after one request. After a resume there are
        // three: the cut one, the rest, and the whole file again, as the kept bytes might have
        // been at fault.
        size_t requests; // a resumed file that fails is fetched once more from its start
    } cases[] = {
        {"matchesInOneTransfer", sha256, One, true, 1},
        {"matchesAfterARetry", sha256, Retried, true, 2},
        {"matchesFromAPartLeftBehind", sha256, ResumedByALaterRequest, true, 2},
        {"differsWhileTheMd5Matches", otherSha256, One, false, 1},
        {"differsAfterARetry", otherSha256, Retried, false, 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TransferLimits limits = DownloadManager::Limits();
        // One retry lets the request resume by itself. With none, the cut ends it, which is what
        // the case with a later request needs.
        limits.retries = c.transfers == Retried ? 1 : 0;
        limits.firstRetryDelaySeconds = 0;
        DownloadManager::SetLimits(limits);
        TestServer caseServer(60);
        caseServer.ServeDirectory(served);
        if (c.transfers != One)
            caseServer.AddFault("/big.bin", Cut(cut));
        const std::string url = caseServer.Url("/big.bin");
        RequestBounds bounds;
        bounds.maxBytes = big.size();
        bounds.sha256 = c.expected;
        bounds.keepPartial = true;
        if (c.transfers == ResumedByALaterRequest) {
            // This first request uses up the cut and leaves the part, so the one measured below
            // gets an undisturbed reply.
            ASSERT_FALSE(Download(url, destination, bigMd5.c_str(), bounds).success);
        }

        // The MD5 is right in every case, so success or failure depends on the SHA-256 alone.
        const Outcome outcome = Download(url, destination, bigMd5.c_str(), bounds);

        EXPECT_EQ(outcome.success, c.success) << outcome.out;
        const std::vector<RequestRecord> requests = RequestsFor(caseServer, "/big.bin");
        ASSERT_EQ(requests.size(), c.requests);
        if (c.transfers != One) {
            EXPECT_EQ(requests[1].range, "bytes=" + std::to_string(cut) + "-");
        }
        if (c.success) {
            EXPECT_TRUE(ReadFile(destination) == big);
        } else {
            EXPECT_NE(outcome.out.find("Checksum for downloaded '" + destination + "' (" + sha256 +
                                       ") doesn't match expectation (" + otherSha256 + ")\n"),
                      std::string::npos)
                << outcome.out;
            EXPECT_EQ(outcome.cause, "checksum mismatch: " + sha256 + ", expected " + otherSha256);
            EXPECT_FALSE(PathExists(destination));
        }
        EXPECT_TRUE(outcome.parts.empty());
        g_unlink(destination.c_str());
    }
}

// Another run holds the part's lock: this one waits, says so, and then takes
// the package that run finished, or downloads it when that run gave up.
TEST_F(DownloadRetry, SecondRunWaitsForThePartsLockAndTakesTheFinishedPackage)
{
    struct Case {
        const char* name;
        // Decides how the lock's holder ends: by moving the finished file into place, or by
        // removing the part and leaving the work to the waiting request.
        bool otherRunFinishes;
        size_t requests;
    } cases[] = {{"otherRunFinishesIt", true, 0}, {"otherRunGivesUp", false, 1}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string part = destination + ".part";
        // Stands for the other run. A flock lock belongs to the open file description, so this
        // descriptor shuts out the engine's own even within the same process.
        const int held = open(part.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
        ASSERT_GE(held, 0);
        ASSERT_EQ(flock(held, LOCK_EX), 0);
        // The server is shared by both cases, so requests are counted as a difference.
        const size_t requestsBefore = server.RequestCount("/pkg.bin");

        Start(server.Url("/pkg.bin"), destination, md5.c_str(), ForPackage(true));
        // Long enough for the request to reach the lock and report that it waits. Released
        // earlier, the lock might go unnoticed.
        PumpFor(0.5);
        if (c.otherRunFinishes) {
            // The package is written and renamed while the lock is still held. When the waiting
            // request gets the lock, the destination is already complete, so it sends no request
            // at all.
            ASSERT_EQ(write(held, package.data(), package.size()), static_cast<ssize_t>(package.size()));
            ASSERT_EQ(rename(part.c_str(), destination.c_str()), 0);
        } else {
            // The name goes before the lock does. The waiting request may then hold a lock on a
            // file that has no name any more, and it has to make a part of its own.
            ASSERT_EQ(unlink(part.c_str()), 0);
        }
        ASSERT_EQ(flock(held, LOCK_UN), 0);
        close(held);
        const Outcome outcome = Finish();

        EXPECT_TRUE(outcome.success) << outcome.out;
        EXPECT_EQ(outcome.alreadyThere, c.otherRunFinishes);
        EXPECT_TRUE(outcome.fdGiven);
        // Expected once, however long the wait lasts.
        EXPECT_EQ(CountOf(outcome.out, "Waiting for another installation to finish downloading '" + destination +
                                           "'\n"),
                  1u)
            << outcome.out;
        EXPECT_EQ(server.RequestCount("/pkg.bin") - requestsBefore, c.requests);
        EXPECT_TRUE(ReadFile(destination) == package);
        EXPECT_TRUE(outcome.parts.empty());
        g_unlink(destination.c_str());
    }
}

// Something else under the part's name or its validator's (another user's
// part, a link, a FIFO, a second name of another file) is left alone: the
// download grows under a name of its own beside it.
TEST_F(DownloadRetry, ForeignPartIsNeitherFollowedNorTaken)
{
    const std::string elsewhere = MakeTempFolder("elsewhere") + "/target";
    const std::string part = destination + ".part";
    const std::string validator = part + ".validator";
    struct Case {
        const char* name;
        // Giving a file to another user takes root, so this row is skipped for other accounts.
        bool needsRoot; // to make a file of another user
        // Returns void, as an ASSERT inside requires. A failed one leaves just the lambda, and the
        // case carries on from there.
        std::function<void()> plant;
        const char* planted; // the entry beside the package that stays as it was
    } cases[] = {
        {"symbolicLink", false, [&] { ASSERT_EQ(symlink(elsewhere.c_str(), part.c_str()), 0); }, "pkg.bin.part"},
        {"fifo", false, [&] { ASSERT_EQ(mkfifo(part.c_str(), 0600), 0); }, "pkg.bin.part"},
        {"anotherUsersPart", true,
         [&] {
             WriteFile(part, "someone else's bytes");
             ASSERT_EQ(chown(part.c_str(), 65534, 65534), 0);
         },
         "pkg.bin.part"},
        // Where fs.protected_hardlinks is 0 anyone may link to a file of root's.
        {"partHardLinkedToAnotherFile", false, [&] { ASSERT_EQ(link(elsewhere.c_str(), part.c_str()), 0); },
         "pkg.bin.part"},
        {"validatorHardLinkedToAnotherFile", false,
         [&] { ASSERT_EQ(link(elsewhere.c_str(), validator.c_str()), 0); }, "pkg.bin.part.validator"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.needsRoot && geteuid() != 0)
            continue;
        // Must come before planting, since a hard link needs an existing target. The contents are
        // the proof that nothing was written through the link.
        WriteFile(elsewhere, "not to be touched");
        c.plant();
        const Outcome outcome = Download(server.Url("/pkg.bin"), destination, md5.c_str(), ForPackage(true));
        EXPECT_TRUE(outcome.success) << outcome.out;
        EXPECT_TRUE(ReadFile(destination) == package);
        EXPECT_EQ(ReadFile(elsewhere), "not to be touched");
        // Exactly one entry may remain. That also shows that the part under the engine's own name
        // has gone after the move.
        EXPECT_EQ(outcome.parts, std::vector<std::string>{c.planted}) << "the planted entry stays as it was";
        for (const std::string& left : outcome.parts)
            g_unlink((folder + "/" + left).c_str());
        g_unlink(destination.c_str());
    }
}

// Another name put in the part's place while the body arrives is not renamed
// to the destination: the request fails at once, and what was put there stays.
TEST_F(DownloadRetry, PartReplacedDuringTheTransferIsNotMovedIntoPlace)
{
    const std::string part = destination + ".part";
    struct Case {
        const char* name;
        std::function<void()> replace;
        std::vector<std::string> parts; // left beside the destination
    } cases[] = {
        {"anotherFileInItsPlace",
         [&] {
             // Written under another name and then renamed over the part. The engine's open file
             // stays intact but no longer has this name, so the change shows in the name and not
             // in the data.
             WriteFile(folder + "/planted", "someone else's bytes");
             ASSERT_EQ(rename((folder + "/planted").c_str(), part.c_str()), 0);
         },
         {"pkg.bin.part"}},
        {"removed", [&] { ASSERT_EQ(unlink(part.c_str()), 0); }, {}},
    };
    // The package then takes 1.2 seconds, so a swap soon after 100000 bytes leaves most of the
    // body still to come.
    server.PaceServedContent(500 * 1000);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const size_t requestsBefore = server.RequestCount("/pkg.bin");
        Start(server.Url("/pkg.bin"), destination, md5.c_str(), ForPackage(true));
        ASSERT_TRUE(testing_support::PumpUntil([] { return ProgressSoFar() > 100000; }, 10));
        c.replace();
        const Outcome outcome = Finish();

        EXPECT_FALSE(outcome.success);
        EXPECT_EQ(outcome.cause, "'" + part + "' was replaced during the download");
        // The whole output is compared, so a retry line or a second message would fail the case.
        EXPECT_EQ(outcome.out, "Error: '" + part + "' was replaced during the download\n");
        EXPECT_EQ(server.RequestCount("/pkg.bin") - requestsBefore, 1u) << "not retried";
        EXPECT_FALSE(PathExists(destination));
        // The foreign file keeps its place in the first row. In the second, the removed name must
        // not come back.
        EXPECT_EQ(outcome.parts, c.parts);
        for (const std::string& left : outcome.parts)
            g_unlink((folder + "/" + left).c_str());
    }
}

TEST_F(DownloadRetry, ServerMaySendNoMoreThanExpected)
{
    TransferLimits limits = DownloadManager::Limits();
    limits.retries = 0;
    DownloadManager::SetLimits(limits);
    const std::string big(4 * 1024 * 1024, 'b');
    ScriptedReply declared;
    declared.body = big;
    // Paced, so what the socket buffers hold when the transfer stops is small.
    declared.bytesPerSecond = 20 * 1000 * 1000;
    server.Add("/declared", declared);
    // Differs in the missing Content-Length alone. The first reply can be refused by its headers,
    // while this one has to be stopped by counting the bytes as they arrive.
    ScriptedReply undeclared = declared;
    undeclared.omitContentLength = true;
    server.Add("/undeclared", undeclared);
    const guint64 bound = 100000;
    struct Case {
        const char* path;
        std::string cause;
        // A quarter of the 4 MiB body: room for what is already in the socket buffers, yet too
        // little for a transfer that ran to its end.
        long long mostBytesSent;
    } cases[] = {
        {"/declared", "the server offers 4194304 bytes; at most 100000 are expected", 1024 * 1024},
        {"/undeclared", "more than the 100000 bytes expected", 1024 * 1024},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        RequestBounds bounds;
        bounds.maxBytes = bound;
        const long long sentBefore = server.BodyBytesSent();
        const Outcome outcome = Download(server.Url(c.path), destination, nullptr, bounds);
        EXPECT_FALSE(outcome.success);
        EXPECT_EQ(outcome.cause, c.cause);
        // The bytes beyond the bound are not counted as received, even if the server had already
        // sent them.
        EXPECT_LE(outcome.bytesReceived, bound);
        EXPECT_FALSE(PathExists(destination));
        EXPECT_TRUE(outcome.parts.empty());
        // The server can still be busy when the request has ended, so its count is read after it
        // has come to rest.
        server.WaitUntilIdle(5000);
        EXPECT_LT(server.BodyBytesSent() - sentBefore, c.mostBytesSent) << "the transfer stopped early";
    }
}

// Written 0644 before the umask, so a download folder filled by one account
// serves the others; the umask still has its say.
TEST_F(DownloadRetry, PackagesAreReadableByEveryAccountUnlessTheUmaskSaysOtherwise)
{
    // The umask takes bits away from 0644: with 022 nothing is lost, with 077 the group and others
    // lose their read bit, and 0 leaves it whole without adding a write bit.
    struct Case {
        mode_t umask;
        mode_t mode;
    } cases[] = {{022, 0644}, {077, 0600}, {0, 0644}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.umask);
        // The umask belongs to the process. The old one is restored right after the download,
        // before a failing ASSERT could leave the function.
        const mode_t saved = umask(c.umask);
        const Outcome outcome = Download(server.Url("/pkg.bin"), destination, md5.c_str(), ForPackage(true));
        umask(saved);
        ASSERT_TRUE(outcome.success);
        struct stat info;
        ASSERT_EQ(stat(destination.c_str(), &info), 0);
        // The mask drops the file type that st_mode also holds.
        EXPECT_EQ(info.st_mode & 0777, c.mode);
        g_unlink(destination.c_str());
    }
}

TEST_F(DownloadRetry, EveryRequestNamesTheInstaller)
{
    ScriptedReply redirect;
    redirect.statusLine = "HTTP/1.1 302 Found";
    // The redirect makes two requests out of one download, so the name is also checked on the one
    // that follows the redirect.
    redirect.location = server.Url("/pkg.bin");
    server.Add("/moved", redirect);
    const Outcome outcome = Download(server.Url("/moved"), destination, md5.c_str(), ForPackage());
    ASSERT_TRUE(outcome.success);
    const std::vector<RequestRecord> requests = server.Requests();
    ASSERT_EQ(requests.size(), 2u);
    for (const RequestRecord& request : requests)
        EXPECT_EQ(request.userAgent, std::string("OrvexSetup/") + OrvexConfig::OrvexVersion) << request.target;
}

// A request's own headers go with every attempt, beside the Range and If-Range
// of a resumed one.
TEST_F(DownloadRetry, RequestHeadersGoWithEveryAttemptBesideTheResumeHeaders)
{
    // The cut forces a second attempt, which has to build its headers anew with the resume headers
    // added to the request's own.
    server.AddFault("/pkg.bin", Cut(kCut));
    RequestBounds bounds = ForPackage();
    bounds.headers = {"Cache-Control: no-cache"};
    const Outcome outcome = Download(server.Url("/pkg.bin"), destination, md5.c_str(), bounds);
    ASSERT_TRUE(outcome.success) << outcome.out;
    const std::vector<RequestRecord> requests = RequestsFor(server, "/pkg.bin");
    ASSERT_EQ(requests.size(), 2u);
    for (const RequestRecord& request : requests)
        EXPECT_EQ(request.cacheControl, "no-cache") << request.range;
    EXPECT_EQ(requests[1].range, "bytes=200000-");
    // The server chooses the value, so the test asks just for its presence beside the Range.
    EXPECT_FALSE(requests[1].ifRange.empty());
}

} // namespace
