// A small HTTP/1.1 server for the tests, the benchmarks and the sample release.
// It binds 127.0.0.1 on an ephemeral port, answers each connection on a thread
// of its own, and stops by itself when its lifetime ends even if nobody stops it.
//
// Any thread may call the methods. A path with a scripted reply is answered with
// it (the full target with its query is tried first, then the path alone); else
// served content (a registered sequence, else a file below the served folder),
// with byte ranges and validators; else 404. Every reply closes its connection.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

struct ScriptedReply {
    std::string statusLine = "HTTP/1.1 200 OK"; // sent as given, then CR LF; empty: hang up unanswered
    std::vector<std::string> headers;           // "Name: value" lines
    std::string location;                       // adds a Location header when set
    std::string body;
    std::string bodyFile;                       // streams this file as the body instead
    bool omitContentLength = false;
    int delayBeforeStatusMs = 0;                // nothing is sent for this long
    int delayAfterHeadersMs = 0;                // headers sent, then silence
    long long closeAfterBodyBytes = -1;         // close the connection early (-1: never)
    long long bytesPerSecond = 0;               // throttle the body (0: as fast as possible)
};

// One version of the content at a path of its own. Served content carries
// validators: a file the ETag "inode-size-mtime" and its Last-Modified, a body
// an ETag from a digest of itself and a fixed date per version.
struct ServedContent {
    std::string body;
    std::string file; // streams this file instead when set
};

// What goes wrong with a request for served content; scripted replies never see faults.
struct Fault {
    size_t requests = 1;              // how many of the path's next requests it shapes
    long long cutAfterBodyBytes = -1; // hang up after this many body bytes (-1: send them all)
    std::string statusLine;           // answers with this, headers and body instead when set
    std::vector<std::string> headers; // sent with statusLine, e.g. "Retry-After: 1"
    std::string body;                 // sent with statusLine
    bool ignoreRange = false;         // 200 with the whole content whatever Range asks
    bool changingEtag = false;        // an ETag no reply had before (Last-Modified stays)
};

// One request as the server saw and answered it.
struct RequestRecord {
    std::string method;
    std::string target;      // as in the request line, with its query
    std::string range;       // header values; empty when absent
    std::string ifRange;
    std::string userAgent;
    std::string cacheControl;
    int status = 0;          // 0: hung up before a status line
    long long bodyBytes = 0; // body bytes handed to the socket
};

class TestServer {
public:
    explicit TestServer(int lifetimeSeconds = 120);
    ~TestServer();
    TestServer(const TestServer&) = delete;
    TestServer& operator=(const TestServer&) = delete;

    uint16_t Port() const;
    std::string Url(const std::string& path) const; // "http://127.0.0.1:PORT" + path
    void ServeDirectory(const std::string& root);
    void Add(const std::string& path, const ScriptedReply& reply);
    // The n-th request at path that is served content gets versions[n], and the
    // last version from then on; it takes precedence over a file of the folder.
    void ServeSequence(const std::string& path, const std::vector<ServedContent>& versions);
    // Faults of a path (without its query) queue up: each shapes its count of
    // requests, then the next one takes over, then service is normal again.
    void AddFault(const std::string& path, const Fault& fault);
    void DropEveryConnectionAfter(long long bodyBytes); // served content; -1: never (the default)
    void PaceServedContent(long long bytesPerSecond);   // 0: as fast as possible (the default)

    size_t RequestCount(const std::string& path) const; // by path without the query
    size_t TotalRequests() const;
    // Every request in the order they came. A reply still being sent may count
    // bytes it is about to hand over; once the client has them, they are counted.
    std::vector<RequestRecord> Requests() const;
    long long BodyBytesSent() const; // over every reply
    // True once no connection is open on the server's side; false at the timeout.
    bool WaitUntilIdle(int timeoutMs) const;
    void Stop(); // closes the socket and waits for the connection threads

private:
    struct State;
    State* state;
};
