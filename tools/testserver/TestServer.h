// A small HTTP/1.1 server for the tests, the benchmarks and the sample release.
// It binds 127.0.0.1 on an ephemeral port, answers each connection on a thread
// of its own, and stops by itself when its lifetime ends even if nobody stops it.
//
// Any thread may call the methods. A path with a scripted reply is answered with
// it (the full target with its query is tried first, then the path alone);
// otherwise a file below the served folder is sent with 200, else 404. Every
// reply closes its connection; RequestCount counts by path without the query.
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
    size_t RequestCount(const std::string& path) const;
    size_t TotalRequests() const;
    void Stop(); // closes the socket and waits for the connection threads

private:
    struct State;
    State* state;
};
