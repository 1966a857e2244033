/*
 * Passes HTTP requests on to loopback origins and hands the replies back, with one bit flipped
 * when the path is on a list. One thread accepts clients and starts a thread for each; that thread
 * rewrites the request head, collects the whole reply, alters it if asked, and only then answers.
 * Calling threads and connection threads share the path list and two counters under one mutex.
 */
#include "support/AlteringProxy.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <strings.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

namespace testing_support {

namespace {

typedef std::chrono::steady_clock Clock;

// Every wait is cut into slices this long so that a stop is seen promptly.
const int kSliceMs = 50;
// A peer silent for this long ends its connection, so a stop never waits longer.
const int kSilenceSeconds = 5;
const size_t kLongestHead = 64 * 1024;
const char kLoopbackOrigin[] = "http://127.0.0.1:";
const char kBadGateway[] = "HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";

// A timeout makes a blocked recv or send fail, which the loops below take as the end of the
// connection. This needs a blocking socket; accept4 does not pass on the listener's non-blocking
// mode.
void BoundSilence(int fd)
{
    struct timeval timeout = {kSilenceSeconds, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
}

bool SendAll(int fd, const std::string& data)
{
    for (size_t sent = 0; sent < data.size();) {
        // send may take only part of the data, so the loop goes on from there. MSG_NOSIGNAL turns
        // a write to a closed peer into an error; without it SIGPIPE would end the test process.
        const ssize_t written = send(fd, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
        if (written <= 0)
            return false;
        sent += static_cast<size_t>(written);
    }
    return true;
}

// Reads up to the blank line that ends a request's head; false when the peer
// closes, falls silent or sends too much first.
bool ReadHead(int fd, std::string& head)
{
    char buffer[4096];
    // The whole head is searched after each read, so a blank line split between two reads is still
    // found. Bytes after it may already be in head; ParseRequest does not pass them on.
    while (head.find("\r\n\r\n") == std::string::npos) {
        if (head.size() > kLongestHead)
            return false;
        const ssize_t got = recv(fd, buffer, sizeof buffer, 0);
        if (got <= 0)
            return false;
        head.append(buffer, static_cast<size_t>(got));
    }
    return true;
}

// The origin closes its connection after each reply.
std::string ReadToEnd(int fd)
{
    std::string data;
    char buffer[64 * 1024];
    for (;;) {
        const ssize_t got = recv(fd, buffer, sizeof buffer, 0);
        if (got <= 0)
            return data;
        data.append(buffer, static_cast<size_t>(got));
    }
}

int ConnectToLoopback(int port)
{
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd == -1)
        return -1;
    sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<uint16_t>(port));
    if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        close(fd);
        return -1;
    }
    BoundSilence(fd);
    return fd;
}

// What the proxy makes of an absolute-URI request for a loopback origin.
struct Forwarding {
    int port = 0;
    std::string path; // without the query
    std::string head; // the request as the origin gets it
};

// Matches by prefix, whatever the case. A client's keep-alive must not reach the origin, since
// ReadToEnd waits for the origin to close.
bool IsHopHeader(const std::string& line)
{
    return strncasecmp(line.c_str(), "Proxy-", 6) == 0 || strncasecmp(line.c_str(), "Connection:", 11) == 0;
}

bool ParseRequest(const std::string& head, Forwarding& forwarding)
{
    const size_t lineEnd = head.find("\r\n");
    const std::string line = head.substr(0, lineEnd);
    const size_t targetStart = line.find(' ');
    const size_t targetEnd = line.rfind(' ');
    if (targetStart == std::string::npos || targetEnd <= targetStart)
        return false;
    const std::string target = line.substr(targetStart + 1, targetEnd - targetStart - 1);
    if (target.compare(0, sizeof kLoopbackOrigin - 1, kLoopbackOrigin) != 0)
        return false;
    // The search starts past the prefix, whose own slashes would match otherwise.
    const size_t pathStart = target.find('/', sizeof kLoopbackOrigin - 1);
    forwarding.port = atoi(target.c_str() + sizeof kLoopbackOrigin - 1);
    const std::string pathAndQuery = pathStart == std::string::npos ? "/" : target.substr(pathStart);
    forwarding.path = pathAndQuery.substr(0, pathAndQuery.find('?'));
    forwarding.head = line.substr(0, targetStart + 1) + pathAndQuery + line.substr(targetEnd) + "\r\n";
    const size_t headEnd = head.find("\r\n\r\n");
    // The bound lies just past the last header's line break, so the blank line is not copied;
    // without headers the loop does not run.
    for (size_t at = lineEnd + 2; at < headEnd + 2;) {
        const size_t next = head.find("\r\n", at);
        const std::string header = head.substr(at, next - at);
        if (!IsHopHeader(header))
            forwarding.head += header + "\r\n";
        at = next + 2;
    }
    forwarding.head += "Connection: close\r\n\r\n";
    return forwarding.port > 0;
}

// Flips a bit of the body's middle byte: the length stays, the bytes do not.
bool AlterBody(std::string& response)
{
    const size_t bodyStart = response.find("\r\n\r\n");
    // An empty body has no byte to change, so the response stays as it came and is not counted as
    // altered.
    if (bodyStart == std::string::npos || response.size() <= bodyStart + 4)
        return false;
    const size_t body = bodyStart + 4;
    response[body + (response.size() - body) / 2] ^= 0x20;
    return true;
}

} // namespace

struct AlteringProxy::State {
    int listenFd = -1;
    uint16_t port = 0;
    Clock::time_point deadline;
    std::atomic<bool> stopping{false};
    std::thread acceptThread;
    std::vector<std::thread> connections; // the accept thread's, until it ends

    mutable std::mutex mutex; // guards the three fields below
    std::set<std::string> alteredPaths;
    size_t forwarded = 0;
    size_t altered = 0;

    void AcceptLoop();
    void Serve(int client);
    bool ShouldAlter(const std::string& path) const;
};

// Port 0 in the address lets the kernel choose a free one, which getsockname reads back. If a step
// fails, port stays 0 and the accept loop ends at once.
AlteringProxy::AlteringProxy(int lifetimeSeconds) : state(new State)
{
    state->deadline = Clock::now() + std::chrono::seconds(lifetimeSeconds);
    // Non-blocking, so that accept4 cannot hang when a client is gone again between poll and
    // accept.
    state->listenFd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (state->listenFd != -1 && bind(state->listenFd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
        listen(state->listenFd, 64) == 0 &&
        getsockname(state->listenFd, reinterpret_cast<sockaddr*>(&address), &length) == 0)
        state->port = ntohs(address.sin_port);
    // Started last, because the thread reads listenFd, port and deadline without a lock.
    state->acceptThread = std::thread([this] { state->AcceptLoop(); });
}

AlteringProxy::~AlteringProxy()
{
    // The order matters: the accept thread joins the connection threads before it ends, and only
    // then does nothing use the socket or the state any more.
    state->stopping = true;
    state->acceptThread.join();
    if (state->listenFd != -1)
        close(state->listenFd);
    delete state;
}

std::string AlteringProxy::Url() const
{
    return "http://127.0.0.1:" + std::to_string(state->port);
}

void AlteringProxy::Alter(const std::string& path)
{
    std::lock_guard<std::mutex> lock(state->mutex);
    state->alteredPaths.insert(path);
}

size_t AlteringProxy::Forwarded() const
{
    std::lock_guard<std::mutex> lock(state->mutex);
    return state->forwarded;
}

size_t AlteringProxy::Altered() const
{
    std::lock_guard<std::mutex> lock(state->mutex);
    return state->altered;
}

void AlteringProxy::State::AcceptLoop()
{
    while (!stopping && Clock::now() < deadline && port != 0) {
        struct pollfd entry = {listenFd, POLLIN, 0};
        if (poll(&entry, 1, kSliceMs) <= 0)
            continue;
        const int client = accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
        if (client == -1)
            continue;
        BoundSilence(client);
        connections.emplace_back([this, client] { Serve(client); });
    }
    for (std::thread& connection : connections)
        connection.join();
}

// Takes the mutex itself, so the caller must not hold it.
bool AlteringProxy::State::ShouldAlter(const std::string& path) const
{
    std::lock_guard<std::mutex> lock(mutex);
    return alteredPaths.count(path) > 0;
}

void AlteringProxy::State::Serve(int client)
{
    std::string head;
    Forwarding forwarding;
    // Evaluation stops at the first failure, so no connection is tried for a head that is
    // incomplete or was refused.
    const int origin = ReadHead(client, head) && ParseRequest(head, forwarding) ? ConnectToLoopback(forwarding.port)
                                                                                 : -1;
    if (origin == -1 || !SendAll(origin, forwarding.head)) {
        SendAll(client, kBadGateway);
    } else {
        std::string response = ReadToEnd(origin);
        const bool altered = ShouldAlter(forwarding.path) && AlterBody(response);
        {
            // Counted before the reply is sent, so a test that has its response already finds it
            // in Forwarded and Altered.
            std::lock_guard<std::mutex> lock(mutex);
            ++forwarded;
            if (altered)
                ++this->altered;
        }
        SendAll(client, response);
    }
    if (origin != -1)
        close(origin);
    close(client);
}

} // namespace testing_support
