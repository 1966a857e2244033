/*
 * Runs an HTTP server on the loopback address inside the calling process, answering with scripted
 * replies or with files under a root folder. One thread accepts connections and hands each to a
 * thread of its own, which reads a request head, picks the reply and sends it, whole, throttled or
 * cut short. Scripts, counters and the connection list are shared under one mutex, while the stop
 * flag is atomic and the deadline is fixed before the threads start. Waiting loops keep checking
 * both, so Stop can join the accept thread first and then the connection threads it created.
 */
#include "TestServer.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

namespace {

typedef std::chrono::steady_clock Clock;

// Every wait is cut into slices this long so that a stop is seen promptly.
const int kSliceMs = 50;
// Tested before each read, so a head can exceed this by up to one 4096-byte read before it is
// dropped.
const size_t kMaxRequestHead = 64 * 1024;
const size_t kChunk = 256 * 1024;

// finished is set as the last step of the thread, so a join after seeing it hardly waits. The
// thread must be joined before the object goes, since destroying a joinable std::thread terminates
// the process.
struct Connection {
    std::thread thread;
    std::atomic<bool> finished{false};
};

} // namespace

struct TestServer::State {
    // Once the accept thread runs, it alone uses and closes this descriptor.
    int listenFd = -1;
    uint16_t port = 0;
    // On the steady clock, so a change of the system time doesn't shorten or extend the lifetime.
    Clock::time_point deadline;
    std::atomic<bool> stopping{false};
    std::thread acceptThread;

    mutable std::mutex mutex; // guards everything below
    std::string root;
    std::map<std::string, ScriptedReply> replies;
    std::map<std::string, size_t> counts;
    size_t total = 0;
    std::list<std::unique_ptr<Connection>> connections;

    bool ShouldStop() const { return stopping.load() || Clock::now() >= deadline; }

    // Sleeps up to ms milliseconds; false when the server is stopping.
    bool Pause(long long ms) const
    {
        Clock::time_point end = Clock::now() + std::chrono::milliseconds(ms);
        while (Clock::now() < end) {
            if (ShouldStop())
                return false;
            // Sleeps whole slices, so a pause rounds up: 120 ms takes three slices, about 150 ms.
            std::this_thread::sleep_for(std::chrono::milliseconds(kSliceMs));
        }
        return !ShouldStop();
    }

    // Waits until fd is ready for events; false on stop or a broken peer.
    bool WaitFor(int fd, short events) const
    {
        while (!ShouldStop()) {
            struct pollfd entry = {fd, events, 0};
            int ready = poll(&entry, 1, kSliceMs);
            if (ready < 0 && errno != EINTR)
                return false;
            // poll also reports errors and hang-ups as ready, so a broken connection shows up in
            // the send or recv that follows.
            if (ready > 0)
                return true;
        }
        return false;
    }

    bool SendAll(int fd, const char* data, size_t length) const
    {
        // The socket is non-blocking, so a send may take only part of the data; the loop moves on
        // by what was taken and waits for room again.
        while (length > 0) {
            if (!WaitFor(fd, POLLOUT))
                return false;
            ssize_t sent = send(fd, data, length, MSG_NOSIGNAL);
            if (sent < 0) {
                if (errno == EAGAIN || errno == EINTR)
                    continue;
                return false;
            }
            data += sent;
            length -= sent;
        }
        return true;
    }

    void AcceptLoop();
    void Serve(int fd);
    bool ReadRequestHead(int fd, std::string& head) const;
    bool Answer(int fd, const std::string& method, const std::string& target);
    bool SendReply(int fd, bool headOnly, const ScriptedReply& reply);
    bool SendFileBody(int fd, int file, long long length, long long bytesPerSecond) const;
    bool SendThrottled(int fd, const char* data, size_t length, long long bytesPerSecond) const;
    void ReapFinished();
};

static std::string PathOf(const std::string& target)
{
    // "/a?x=1" gives "/a". With neither mark, npos makes substr return the whole target.
    return target.substr(0, target.find_first_of("?#"));
}

static int HexValue(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// Percent-decodes a URL path; empty when it is malformed or climbs above the root.
static std::string DecodePath(const std::string& path)
{
    std::string decoded;
    for (size_t i = 0; i < path.size(); ++i) {
        if (path[i] != '%') {
            decoded += path[i];
            continue;
        }
        // Both digits must be present: in "/%4" the percent is at 1 and 1 + 2 reaches the size 3,
        // so it is malformed.
        if (i + 2 >= path.size() || HexValue(path[i + 1]) < 0 || HexValue(path[i + 2]) < 0)
            return std::string();
        // "%41" gives 4 * 16 + 1 = 65, the letter A.
        decoded += static_cast<char>(HexValue(path[i + 1]) * 16 + HexValue(path[i + 2]));
        i += 2;
    }
    // A decoded NUL would end the C string given to stat early, so the path checked and the path
    // opened would differ.
    if (decoded.empty() || decoded[0] != '/' || decoded.find('\0') != std::string::npos)
        return std::string();
    // start sits on a slash and end on the next one. This runs on the decoded text so that
    // "%2e%2e" counts as ".."; in "/a/../b" the second round has start 2 and end 5 and finds it.
    // Only whole elements match, so "/a..b" passes.
    size_t start = 0;
    while (start < decoded.size()) {
        size_t end = decoded.find('/', start + 1);
        std::string element = decoded.substr(start + 1, end == std::string::npos ? std::string::npos
                                                                                   : end - start - 1);
        if (element == "..")
            return std::string();
        if (end == std::string::npos)
            break;
        start = end;
    }
    return decoded;
}

// When the socket can't be set up, the port stays 0 and no thread is started; Stop and the
// destructor still work then.
TestServer::TestServer(int lifetimeSeconds) : state(new State)
{
    // sendfile has no MSG_NOSIGNAL: a client that hangs up mid-body must not kill the process.
    signal(SIGPIPE, SIG_IGN);
    state->deadline = Clock::now() + std::chrono::seconds(lifetimeSeconds);
    state->listenFd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (state->listenFd < 0) {
        perror("test server: socket");
        return;
    }
    int yes = 1;
    if (setsockopt(state->listenFd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes) != 0)
        perror("test server: SO_REUSEADDR");
    struct sockaddr_in address;
    memset(&address, 0, sizeof address);
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 lets the kernel pick a free port, which getsockname reads back below, so servers
    // running side by side don't collide.
    address.sin_port = 0;
    socklen_t length = sizeof address;
    if (bind(state->listenFd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        listen(state->listenFd, 64) != 0 ||
        getsockname(state->listenFd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        perror("test server: bind");
        close(state->listenFd);
        state->listenFd = -1;
        return;
    }
    state->port = ntohs(address.sin_port);
    // Started last, because the thread reads listenFd and the deadline without a lock.
    state->acceptThread = std::thread([this] { state->AcceptLoop(); });
}

TestServer::~TestServer()
{
    Stop();
    delete state;
}

uint16_t TestServer::Port() const
{
    return state->port;
}

// The path is appended as given, so it must start with a slash and already be percent-encoded.
std::string TestServer::Url(const std::string& path) const
{
    return "http://127.0.0.1:" + std::to_string(state->port) + path;
}

void TestServer::ServeDirectory(const std::string& root)
{
    std::lock_guard<std::mutex> lock(state->mutex);
    state->root = root;
}

// Replaces an earlier reply for the same key. The key may include a query, which then matches only
// that exact target.
void TestServer::Add(const std::string& path, const ScriptedReply& reply)
{
    std::lock_guard<std::mutex> lock(state->mutex);
    state->replies[path] = reply;
}

// Counts are kept without the query, so "/a?x=1" is counted under "/a" and must be asked for that
// way.
size_t TestServer::RequestCount(const std::string& path) const
{
    std::lock_guard<std::mutex> lock(state->mutex);
    auto found = state->counts.find(path);
    return found == state->counts.end() ? 0 : found->second;
}

size_t TestServer::TotalRequests() const
{
    std::lock_guard<std::mutex> lock(state->mutex);
    return state->total;
}

// May be called again, as the destructor does: the second call finds no joinable thread and an
// empty list.
void TestServer::Stop()
{
    state->stopping.store(true);
    if (state->acceptThread.joinable())
        state->acceptThread.join();
    // The list is moved out and joined without the lock, since a connection thread may still need
    // the mutex in Answer. The accept thread has ended by now, so no connection can be added after
    // the swap.
    std::list<std::unique_ptr<Connection>> connections;
    {
        std::lock_guard<std::mutex> lock(state->mutex);
        connections.swap(state->connections);
    }
    for (auto& connection : connections)
        connection->thread.join();
}

// Called on every round of the accept loop, so ended threads don't pile up during a long run.
// Joining happens outside the lock, as in Stop.
void TestServer::State::ReapFinished()
{
    std::list<std::unique_ptr<Connection>> finished;
    {
        std::lock_guard<std::mutex> lock(mutex);
        for (auto it = connections.begin(); it != connections.end();) {
            if ((*it)->finished.load()) {
                finished.push_back(std::move(*it));
                it = connections.erase(it);
            } else {
                ++it;
            }
        }
    }
    for (auto& connection : finished)
        connection->thread.join();
}

void TestServer::State::AcceptLoop()
{
    while (!ShouldStop()) {
        ReapFinished();
        struct pollfd entry = {listenFd, POLLIN, 0};
        int ready = poll(&entry, 1, kSliceMs);
        if (ready <= 0)
            continue;
        // Non-blocking, so that send, recv and sendfile return instead of holding a thread past a
        // stop.
        int fd = accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (fd < 0)
            continue;
        auto connection = std::make_unique<Connection>();
        // raw stays valid after the move because the list owns the object and lets it go only once
        // its thread has been joined.
        Connection* raw = connection.get();
        std::lock_guard<std::mutex> lock(mutex);
        connections.push_back(std::move(connection));
        raw->thread = std::thread([this, fd, raw] {
            Serve(fd);
            close(fd);
            raw->finished.store(true);
        });
    }
    // Nobody is answered any more: refuse new connections at once.
    close(listenFd);
    listenFd = -1;
}

bool TestServer::State::ReadRequestHead(int fd, std::string& head) const
{
    head.clear();
    char buffer[4096];
    // The whole head is searched after each read because the blank line may be split across two.
    // Bytes after it may be read too, but are not used.
    while (head.find("\r\n\r\n") == std::string::npos) {
        if (head.size() > kMaxRequestHead || !WaitFor(fd, POLLIN))
            return false;
        ssize_t got = recv(fd, buffer, sizeof buffer, 0);
        if (got < 0 && (errno == EAGAIN || errno == EINTR))
            continue;
        if (got <= 0)
            return false;
        head.append(buffer, got);
    }
    return true;
}

// One request per connection: every reply carries "Connection: close", which
// keeps scripted early closes and unframed bodies unambiguous.
void TestServer::State::Serve(int fd)
{
    std::string head;
    if (!ReadRequestHead(fd, head))
        return;
    std::string requestLine = head.substr(0, head.find("\r\n"));
    size_t firstBlank = requestLine.find(' ');
    // Without a first blank, npos + 1 wraps to 0 and the search fails again, so the test below
    // catches both cases.
    size_t secondBlank = requestLine.find(' ', firstBlank + 1);
    if (firstBlank == std::string::npos || secondBlank == std::string::npos) {
        const char reply[] = "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
        SendAll(fd, reply, sizeof reply - 1);
        return;
    }
    std::string method = requestLine.substr(0, firstBlank);
    // For "GET /a?x=1 HTTP/1.1" the blanks are at 3 and 10, so 6 characters from 4 give "/a?x=1".
    std::string target = requestLine.substr(firstBlank + 1, secondBlank - firstBlank - 1);
    if (Answer(fd, method, target))
        shutdown(fd, SHUT_WR);
}

bool TestServer::State::Answer(int fd, const std::string& method, const std::string& target)
{
    const bool headOnly = method == "HEAD";
    ScriptedReply reply;
    bool scripted = false;
    std::string servedRoot;
    {
        std::lock_guard<std::mutex> lock(mutex);
        // Counted before the method or path is judged, so 404 and 405 replies count as well.
        ++total;
        ++counts[PathOf(target)];
        // The exact target wins over the bare path, so a script for "/a?x=1" can differ from one
        // for "/a". The reply is copied so that a slow send doesn't hold the mutex.
        auto found = replies.find(target);
        if (found == replies.end())
            found = replies.find(PathOf(target));
        if (found != replies.end()) {
            reply = found->second;
            scripted = true;
        }
        servedRoot = root;
    }
    if (!scripted) {
        std::string path = DecodePath(PathOf(target));
        struct stat info;
        if (method != "GET" && !headOnly) {
            reply.statusLine = "HTTP/1.1 405 Method Not Allowed";
        } else if (!servedRoot.empty() && !path.empty() &&
                   stat((servedRoot + path).c_str(), &info) == 0 && S_ISREG(info.st_mode)) {
            reply.bodyFile = servedRoot + path;
        } else {
            reply.statusLine = "HTTP/1.1 404 Not Found";
            reply.body = "Not Found\n";
        }
    }
    return SendReply(fd, headOnly, reply);
}

// Returns true once the reply has gone out as scripted, a deliberate early close included; false
// means a stop, a broken connection or an unreadable file.
bool TestServer::State::SendReply(int fd, bool headOnly, const ScriptedReply& reply)
{
    if (reply.delayBeforeStatusMs > 0 && !Pause(reply.delayBeforeStatusMs))
        return false;
    // An empty status line scripts a server that accepts and then hangs up.
    if (reply.statusLine.empty())
        return true;
    int file = -1;
    long long length = static_cast<long long>(reply.body.size());
    // A body file takes precedence over the body text, and its size becomes the declared length.
    if (!reply.bodyFile.empty()) {
        file = open(reply.bodyFile.c_str(), O_RDONLY | O_CLOEXEC);
        struct stat info;
        if (file < 0 || fstat(file, &info) != 0) {
            perror(reply.bodyFile.c_str());
            if (file >= 0)
                close(file);
            return false;
        }
        length = info.st_size;
    }
    std::string head = reply.statusLine + "\r\n";
    for (const std::string& header : reply.headers)
        head += header + "\r\n";
    if (!reply.location.empty())
        head += "Location: " + reply.location + "\r\n";
    if (!reply.omitContentLength)
        head += "Content-Length: " + std::to_string(length) + "\r\n";
    head += "Connection: close\r\n\r\n";
    bool sent = SendAll(fd, head.data(), head.size());
    if (sent && reply.delayAfterHeadersMs > 0)
        sent = Pause(reply.delayAfterHeadersMs);
    // A HEAD request gets the same headers, with the full length, and no body.
    if (sent && !headOnly) {
        long long bodyLength = length;
        // Only the sending is cut, not the header: a 1000-byte body cut at 300 still declares
        // 1000. A negative value means no cut.
        if (reply.closeAfterBodyBytes >= 0 && reply.closeAfterBodyBytes < length)
            bodyLength = reply.closeAfterBodyBytes;
        if (file >= 0)
            sent = SendFileBody(fd, file, bodyLength, reply.bytesPerSecond);
        else
            sent = SendThrottled(fd, reply.body.data(), bodyLength, reply.bytesPerSecond);
    }
    if (file >= 0)
        close(file);
    return sent;
}

bool TestServer::State::SendThrottled(int fd, const char* data, size_t length,
                                      long long bytesPerSecond) const
{
    if (bytesPerSecond <= 0)
        return SendAll(fd, data, length);
    // Pieces of a tenth of the rate, one every 100 ms.
    size_t piece = std::max<long long>(1, bytesPerSecond / 10);
    while (length > 0) {
        size_t now = std::min(piece, length);
        if (!SendAll(fd, data, now))
            return false;
        data += now;
        length -= now;
        if (length > 0 && !Pause(100))
            return false;
    }
    return true;
}

bool TestServer::State::SendFileBody(int fd, int file, long long length,
                                     long long bytesPerSecond) const
{
    if (bytesPerSecond > 0) {
        std::unique_ptr<char[]> buffer(new char[kChunk]);
        long long left = length;
        while (left > 0) {
            ssize_t got = read(file, buffer.get(), std::min<long long>(left, kChunk));
            // Zero means the file ended before the expected length, for example because it shrank
            // after fstat.
            if (got <= 0)
                return false;
            if (!SendThrottled(fd, buffer.get(), got, bytesPerSecond))
                return false;
            left -= got;
        }
        return true;
    }
    off_t offset = 0;
    while (offset < length) {
        if (!WaitFor(fd, POLLOUT))
            return false;
        // sendfile advances offset itself, so a partial transfer resumes where it stopped.
        ssize_t sent = sendfile(fd, file, &offset, std::min<long long>(length - offset, 1 << 30));
        if (sent < 0 && (errno == EAGAIN || errno == EINTR))
            continue;
        // Zero bytes means the file ran out early; without this test the loop would never end.
        if (sent <= 0)
            return false;
    }
    return true;
}
