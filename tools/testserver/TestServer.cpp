/*
 * Serves HTTP on the loopback interface from inside the process, so that tests can script replies,
 * inject faults and then check what a client asked for. An accept thread starts one thread per
 * connection; that thread reads one request head, logs it, picks the answer (a scripted reply
 * first, then a queued fault, then a sequence or a file under the root), sends it and closes. The
 * public methods and these threads meet in State, whose mutex guards the maps, counters and log,
 * while a few atomics are read without it. Waits are polled in short slices, and Stop joins the
 * threads before State is deleted.
 */
#include "TestServer.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <strings.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <deque>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

namespace {

typedef std::chrono::steady_clock Clock;

// Every wait is cut into slices this long so that a stop is seen promptly.
const int kSliceMs = 50;
// Checked before each read of up to 4096 bytes, so a head can pass this limit by one read before
// it is refused.
const size_t kMaxRequestHead = 64 * 1024;
// The largest paced piece. It is reached at 2,621,440 bytes a second; above that rate pieces stay
// this size and fall due more often than ten times a second.
const size_t kChunk = 256 * 1024;
// Only a ceiling: the sockets do not block, so a call takes what fits the socket buffer and
// SendBody goes on from there.
const long long kUnpacedPiece = 1 << 30;
// A body has no file to date it: version n of a sequence is dated n seconds after this.
const time_t kBodyEpoch = 1700000000;

// Owned by State::connections through a unique_ptr, because the running thread keeps a plain
// pointer to it and the address must not move. The thread sets finished as its last step, which
// tells ReapFinished that a join will not wait for network traffic.
struct Connection {
    std::thread thread;
    std::atomic<bool> finished{false};
};

// Header values are trimmed, and empty when the client did not send the header. A header sent
// twice keeps its last value.
struct Request {
    std::string method;
    std::string target;
    std::string range;
    std::string ifRange;
    std::string userAgent;
    std::string cacheControl;
};

// Holds at least one version: ServeSequence erases the path instead of storing an empty list, and
// OpenContent relies on that when it computes size() - 1.
struct Sequence {
    std::vector<ServedContent> versions;
    // Counts the requests that reached the sequence, HEAD and range requests among them. Those
    // answered by a scripted reply or by a fault's status line do not advance it.
    size_t served = 0;
};

// What one reply of served content sends: an open file, or a body.
struct Content {
    // -1 means that body is sent instead. Otherwise the descriptor belongs to whoever called
    // OpenContent, and Answer closes it.
    int file = -1;
    std::string body;
    long long size = 0;
    // Stored with its double quotes, as the header carries it; SendContent inserts text before the
    // closing quote.
    std::string etag;
    std::string lastModified;
};

// The part of the content a Range header asks for.
struct ByteRange {
    // Whole also stands for a missing or malformed header. Only Part fills in first and length;
    // SendContent sets the length for Whole, and Unsatisfiable keeps 0, which gives an empty body.
    enum Kind { Whole, Part, Unsatisfiable };
    Kind kind = Whole;
    long long first = 0;
    long long length = 0;
};

// Spreads a body over time: a piece of a tenth of a second's worth at a time,
// each due when the bytes before it would have taken that long at the rate.
class Pacer {
public:
    // The clock starts here, so a Pacer is made after the head has gone out; otherwise the time
    // spent on the head would count as time for the body.
    explicit Pacer(long long bytesPerSecond) : m_rate(bytesPerSecond), m_start(Clock::now()) {}
    size_t Piece(long long left) const
    {
        // At 1,000,000 bytes a second a piece is 100,000 bytes. At 5 a second the tenth would be
        // 0, so the lower bound of 1 keeps the body moving. A rate of 0 or less means no pacing.
        const long long most = m_rate > 0 ? std::clamp<long long>(m_rate / 10, 1, kChunk) : kUnpacedPiece;
        return static_cast<size_t>(std::min(left, most));
    }
    Clock::time_point Due() const
    {
        if (m_rate <= 0)
            return m_start;
        // Reckoned from the start and the total sent, not from the last piece, so small delays do
        // not add up: at 1,000,000 bytes a second, after 250,000 bytes the next piece is due 0.25
        // s after the start, however late the earlier ones went.
        const std::chrono::duration<double> elapsed(static_cast<double>(m_sent) / static_cast<double>(m_rate));
        return m_start + std::chrono::duration_cast<Clock::duration>(elapsed);
    }
    void Sent(long long bytes) { m_sent += bytes; }

private:
    long long m_rate;
    Clock::time_point m_start;
    long long m_sent = 0;
};

} // namespace

// The atomics stand outside the mutex because waiting and sending code reads them while holding no
// lock. listenFd, port and deadline are set before the accept thread starts; after that only the
// accept thread changes listenFd.
struct TestServer::State {
    int listenFd = -1;
    // Stays 0 when the constructor could not open the listening socket.
    uint16_t port = 0;
    Clock::time_point deadline;
    std::atomic<bool> stopping{false};
    std::atomic<int> openConnections{0};
    // A negative value means no limit; 0 cuts the connection before the first body byte.
    std::atomic<long long> dropAfter{-1};
    std::atomic<long long> pace{0};
    std::thread acceptThread;

    mutable std::mutex mutex; // guards everything below
    std::string root;
    // Keyed by the whole request target or by its path alone; Answer tries the whole target first.
    std::map<std::string, ScriptedReply> replies;
    std::map<std::string, Sequence> sequences;
    std::map<std::string, std::deque<Fault>> faults;
    // Keyed by the path without its query and still percent-encoded, just as the client sent it.
    std::map<std::string, size_t> counts;
    // Malformed requests are refused before Answer, so they appear in the log but not here or in
    // counts.
    size_t total = 0;
    // Entries are only appended, so the index Log returns stays valid for the whole connection. A
    // pointer would not, because the vector may reallocate while another thread logs.
    std::vector<RequestRecord> log;
    long long bodyBytes = 0;
    unsigned long long etagSerial = 0;
    std::list<std::unique_ptr<Connection>> connections;

    // Reaching the deadline has the same effect on the threads as Stop, so a forgotten server
    // stops answering by itself. The threads still have to be joined.
    bool ShouldStop() const { return stopping.load() || Clock::now() >= deadline; }

    // Sleeps until end; false when the server is stopping.
    bool WaitUntil(Clock::time_point end) const
    {
        for (Clock::time_point now = Clock::now(); now < end; now = Clock::now()) {
            if (ShouldStop())
                return false;
            std::this_thread::sleep_for(std::min<Clock::duration>(end - now, std::chrono::milliseconds(kSliceMs)));
        }
        // Checked even when end has already passed, so an unpaced body also notices a stop between
        // two pieces.
        return !ShouldStop();
    }

    bool Pause(long long ms) const { return WaitUntil(Clock::now() + std::chrono::milliseconds(ms)); }

    // Waits until fd is ready for events; false on stop or a broken peer.
    bool WaitFor(int fd, short events) const
    {
        while (!ShouldStop()) {
            struct pollfd entry = {fd, events, 0};
            int ready = poll(&entry, 1, kSliceMs);
            // An interrupted poll counts as an empty slice, and the loop tries again.
            if (ready < 0 && errno != EINTR)
                return false;
            // poll also reports errors and hang-ups this way; the send or recv that follows then
            // returns the actual failure.
            if (ready > 0)
                return true;
        }
        return false;
    }

    // The socket does not block, so one send may take only part of the data; the loop waits and
    // goes on with the rest. After false, part of the data may already be out, so callers give up
    // the connection.
    bool SendAll(int fd, const char* data, size_t length) const
    {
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
    size_t Log(const Request& request);
    void SetStatus(size_t record, int status);
    void CountBody(size_t record, long long bytes);
    bool Answer(int fd, const Request& request, size_t record);
    Fault TakeFault(const std::string& path);
    bool OpenContent(const std::string& path, Content& content);
    bool SendContent(int fd, const Request& request, bool headOnly, const Content& content, const Fault& fault,
                     size_t record);
    bool SendReply(int fd, bool headOnly, const ScriptedReply& reply, size_t record);
    bool SendBody(int fd, int file, const char* data, long long offset, long long length, Pacer& pacer,
                  size_t record);
    void ReapFinished();
};

static std::string PathOf(const std::string& target)
{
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
        // Both digits must exist: in "/%41" the percent sign is at 1 and the size is 4, so 3 is
        // still inside and the result is 4 * 16 + 1 = 65, an "A". "/%4" is refused.
        if (i + 2 >= path.size() || HexValue(path[i + 1]) < 0 || HexValue(path[i + 2]) < 0)
            return std::string();
        decoded += static_cast<char>(HexValue(path[i + 1]) * 16 + HexValue(path[i + 2]));
        i += 2;
    }
    // A zero byte would end the path early once it reaches open() as a C string, so the name
    // opened would differ from the one checked.
    if (decoded.empty() || decoded[0] != '/' || decoded.find('\0') != std::string::npos)
        return std::string();
    // start rests on a slash at every turn, and the element runs to the next slash. This works on
    // the decoded text, so "%2e%2e" is refused just as ".." is, while a name such as "..a" passes.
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

static std::string Trim(const std::string& text)
{
    const size_t first = text.find_first_not_of(" \t");
    if (first == std::string::npos)
        return std::string();
    return text.substr(first, text.find_last_not_of(" \t") - first + 1);
}

// HTTP header names do not depend on letter case, so "range" and "Range" must match.
static bool SameName(const std::string& a, const char* b)
{
    return strcasecmp(a.c_str(), b) == 0;
}

// "GET /path HTTP/1.1" and the headers a reply depends on; false when the request line is malformed.
static bool ParseRequest(const std::string& head, Request& request)
{
    // Relies on ReadRequestHead having found the blank line: a line end is then certain to exist,
    // and lineEnd + 2 below is the start of the headers.
    const size_t lineEnd = head.find("\r\n");
    const std::string requestLine = head.substr(0, lineEnd);
    const size_t firstBlank = requestLine.find(' ');
    const size_t secondBlank = requestLine.find(' ', firstBlank + 1);
    if (firstBlank == std::string::npos || secondBlank == std::string::npos) {
        // The whole line is kept as the target so that the log still shows what the client sent.
        request.target = requestLine;
        return false;
    }
    request.method = requestLine.substr(0, firstBlank);
    request.target = requestLine.substr(firstBlank + 1, secondBlank - firstBlank - 1);
    for (size_t start = lineEnd + 2; start < head.size();) {
        const size_t end = head.find("\r\n", start);
        const std::string line = head.substr(start, end - start);
        start = end == std::string::npos ? head.size() : end + 2;
        // Only the first colon separates, so a value that contains colons, such as a date in
        // If-Range, stays whole.
        const size_t colon = line.find(':');
        if (colon == std::string::npos)
            continue;
        const std::string name = Trim(line.substr(0, colon));
        const std::string value = Trim(line.substr(colon + 1));
        if (SameName(name, "Range"))
            request.range = value;
        else if (SameName(name, "If-Range"))
            request.ifRange = value;
        else if (SameName(name, "User-Agent"))
            request.userAgent = value;
        else if (SameName(name, "Cache-Control"))
            request.cacheControl = value;
    }
    return true;
}

// The code of a status line such as "HTTP/1.1 503 Service Unavailable"; 0 when there is none.
static int StatusCodeOf(const std::string& statusLine)
{
    const size_t blank = statusLine.find(' ');
    return blank == std::string::npos ? 0 : atoi(statusLine.c_str() + blank + 1);
}

// A count of bytes as a Range header writes it: digits only, small enough for long long.
static bool ParseByteCount(const std::string& text, long long& value)
{
    // Eighteen digits stay below the largest long long, so strtoll cannot overflow. The digit
    // check also refuses signs and blanks, which strtoll would accept.
    if (text.empty() || text.size() > 18 || text.find_first_not_of("0123456789") != std::string::npos)
        return false;
    value = strtoll(text.c_str(), nullptr, 10);
    return true;
}

// One range of "bytes=first-last", "bytes=first-" or "bytes=-suffix". Anything
// else, several ranges among them, asks for the whole content, as a server may
// answer it.
static ByteRange ParseRange(const std::string& value, long long size)
{
    ByteRange range;
    const std::string unit = "bytes=";
    if (value.compare(0, unit.size(), unit) != 0 || value.find(',') != std::string::npos)
        return range;
    const size_t dash = value.find('-', unit.size());
    if (dash == std::string::npos)
        return range;
    const std::string from = Trim(value.substr(unit.size(), dash - unit.size()));
    const std::string to = Trim(value.substr(dash + 1));
    long long first = 0;
    long long last = size - 1;
    if (from.empty()) {
        long long suffix = 0;
        if (!ParseByteCount(to, suffix))
            return range;
        // The last 0 bytes, or any suffix of empty content, cannot be expressed as a range, so
        // this becomes a 416 rather than the whole content.
        if (suffix == 0 || size == 0) {
            range.kind = ByteRange::Unsatisfiable;
            return range;
        }
        // With 100 bytes, "-30" starts at 70, and "-500" starts at 0 and so covers everything.
        first = std::max(0LL, size - suffix);
    } else {
        long long asked = 0;
        if (!ParseByteCount(from, first) || (!to.empty() && !ParseByteCount(to, asked)))
            return range;
        // A range that runs backwards is invalid rather than unsatisfiable, so it is ignored like
        // any other malformed header.
        if (!to.empty() && asked < first)
            return range;
        // Positions count from 0, so first == size is already past the end. Empty content
        // therefore refuses "bytes=0-" too.
        if (first >= size) {
            range.kind = ByteRange::Unsatisfiable;
            return range;
        }
        // An end beyond the content is cut to its last byte: with 100 bytes, "90-500" becomes 90
        // to 99, a length of 10.
        if (!to.empty())
            last = std::min(asked, last);
    }
    range.kind = ByteRange::Part;
    range.first = first;
    range.length = last - first + 1;
    return range;
}

// An HTTP date, written without the locale: "Tue, 14 Nov 2023 22:13:20 GMT".
static std::string HttpDate(time_t when)
{
    // The order matters: tm_wday counts from Sunday and tm_mon from January, both starting at 0.
    static const char* const kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static const char* const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                          "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    struct tm parts;
    gmtime_r(&when, &parts);
    char text[64];
    snprintf(text, sizeof text, "%s, %02d %s %04d %02d:%02d:%02d GMT", kDays[parts.tm_wday], parts.tm_mday,
             kMonths[parts.tm_mon], parts.tm_year + 1900, parts.tm_hour, parts.tm_min, parts.tm_sec);
    return text;
}

// FNV-1a: a body's ETag only has to change with the body.
static std::string BodyTag(const std::string& body)
{
    uint64_t hash = 0xcbf29ce484222325ULL;
    // The bytes must be unsigned; a negative char would be sign-extended and flip the upper bits
    // of the hash.
    for (unsigned char c : body)
        hash = (hash ^ c) * 0x100000001b3ULL;
    char text[64];
    snprintf(text, sizeof text, "\"b%llx-%zx\"", static_cast<unsigned long long>(hash), body.size());
    return text;
}

// Built from inode, size and modification time in nanoseconds, so it can tell apart two writes
// within one second, which Last-Modified cannot.
static std::string FileTag(const struct stat& info)
{
    const unsigned long long modified =
        static_cast<unsigned long long>(info.st_mtim.tv_sec) * 1000000000ULL + info.st_mtim.tv_nsec;
    char text[96];
    snprintf(text, sizeof text, "\"%llx-%llx-%llx\"", static_cast<unsigned long long>(info.st_ino),
             static_cast<unsigned long long>(info.st_size), modified);
    return text;
}

// Size, tag and date come from the open descriptor, so they describe the file that will be sent
// even if the path is replaced meanwhile. Anything but a regular file fails, and file goes back to
// -1 so that the caller does not close it again.
static bool OpenFile(const std::string& path, Content& content)
{
    content.file = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    struct stat info;
    if (content.file < 0 || fstat(content.file, &info) != 0 || !S_ISREG(info.st_mode)) {
        if (content.file >= 0)
            close(content.file);
        content.file = -1;
        return false;
    }
    content.size = info.st_size;
    content.etag = FileTag(info);
    content.lastModified = HttpDate(info.st_mtim.tv_sec);
    return true;
}

// On failure it reports to standard error and leaves port 0 and no accept thread; the object can
// still be configured, stopped and destroyed.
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
    // Port 0 lets the kernel choose a free port, so servers in parallel tests do not collide;
    // getsockname below reads back which one it was.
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
    // Started last, because the thread reads listenFd and deadline without a lock.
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

// path is appended as it is, so it must begin with a slash and already be percent-encoded.
std::string TestServer::Url(const std::string& path) const
{
    return "http://127.0.0.1:" + std::to_string(state->port) + path;
}

// A decoded path brings its own leading slash, so root needs none at its end. An empty root turns
// file serving off, and paths without a sequence then get a 404.
void TestServer::ServeDirectory(const std::string& root)
{
    std::lock_guard<std::mutex> lock(state->mutex);
    state->root = root;
}

// The reply stays in place for every later request of that path and is not used up. It is chosen
// before the method is looked at, and it keeps faults and sequences of the path from being
// reached.
void TestServer::Add(const std::string& path, const ScriptedReply& reply)
{
    std::lock_guard<std::mutex> lock(state->mutex);
    state->replies[path] = reply;
}

// An empty list removes the sequence; setting one again starts over at its first version.
void TestServer::ServeSequence(const std::string& path, const std::vector<ServedContent>& versions)
{
    std::lock_guard<std::mutex> lock(state->mutex);
    if (versions.empty())
        state->sequences.erase(path);
    else
        state->sequences[path] = Sequence{versions, 0};
}

void TestServer::AddFault(const std::string& path, const Fault& fault)
{
    std::lock_guard<std::mutex> lock(state->mutex);
    state->faults[path].push_back(fault);
}

// Read once as each body begins, so bodies already under way keep their length. It applies to
// sequences and files; a scripted reply has its own closeAfterBodyBytes.
void TestServer::DropEveryConnectionAfter(long long bodyBytes)
{
    state->dropAfter.store(bodyBytes);
}

void TestServer::PaceServedContent(long long bytesPerSecond)
{
    state->pace.store(bytesPerSecond);
}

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

// Returns a copy, so the caller can read it while requests go on. An entry of a request still in
// progress may lack its status or its final byte count.
std::vector<RequestRecord> TestServer::Requests() const
{
    std::lock_guard<std::mutex> lock(state->mutex);
    return state->log;
}

long long TestServer::BodyBytesSent() const
{
    std::lock_guard<std::mutex> lock(state->mutex);
    return state->bodyBytes;
}

// Sees only accepted connections; one still waiting in the listen queue does not count as open. A
// server that is already idle gives true even with a timeout of 0.
bool TestServer::WaitUntilIdle(int timeoutMs) const
{
    const Clock::time_point end = Clock::now() + std::chrono::milliseconds(timeoutMs);
    while (state->openConnections.load() > 0) {
        if (Clock::now() >= end)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

// The accept thread is joined first, so no connection can be added after the swap. The connection
// threads are joined without the mutex, because they need it to log and count, and holding it here
// would deadlock. A second call finds nothing left to join.
void TestServer::Stop()
{
    state->stopping.store(true);
    if (state->acceptThread.joinable())
        state->acceptThread.join();
    std::list<std::unique_ptr<Connection>> connections;
    {
        std::lock_guard<std::mutex> lock(state->mutex);
        connections.swap(state->connections);
    }
    for (auto& connection : connections)
        connection->thread.join();
}

// Finished connections are moved out under the lock and joined after it is released, so requests
// being logged do not wait for the joins.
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
        // Done on every pass, at least about once a slice, so that ended threads do not pile up
        // until Stop.
        ReapFinished();
        struct pollfd entry = {listenFd, POLLIN, 0};
        int ready = poll(&entry, 1, kSliceMs);
        if (ready <= 0)
            continue;
        // Non-blocking, so a client that stops reading or writing holds its thread in WaitFor,
        // which notices a stop, and not inside send or recv.
        int fd = accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (fd < 0)
            continue;
        auto connection = std::make_unique<Connection>();
        Connection* raw = connection.get();
        // Raised before the thread exists, so that a quick connection cannot lower it first and
        // WaitUntilIdle cannot miss it.
        ++openConnections;
        // Held until the thread is stored, so whoever walks the list finds no entry without its
        // thread.
        std::lock_guard<std::mutex> lock(mutex);
        connections.push_back(std::move(connection));
        raw->thread = std::thread([this, fd, raw] {
            Serve(fd);
            // The order matters: the count drops after the close, so idle means the sockets are
            // closed, and finished comes last because the Connection may be destroyed once it is
            // set and the thread joined.
            close(fd);
            --openConnections;
            raw->finished.store(true);
        });
    }
    // Nobody is answered any more: refuse new connections at once.
    close(listenFd);
    listenFd = -1;
}

// The whole head is searched after each read, because the blank line may arrive split over two
// reads. False when the client closes early, the head grows too long or the server stops; Serve
// then hangs up without a reply or a log entry.
bool TestServer::State::ReadRequestHead(int fd, std::string& head) const
{
    head.clear();
    char buffer[4096];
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
    Request request;
    const bool wellFormed = ParseRequest(head, request);
    // Logged before the result of parsing is acted on, so that malformed requests are recorded
    // too.
    const size_t record = Log(request);
    if (!wellFormed) {
        const char reply[] = "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
        SetStatus(record, 400);
        // The size less one leaves out the terminating zero of the array.
        SendAll(fd, reply, sizeof reply - 1);
        return;
    }
    // True covers planned early ends as well, such as a cut body or a scripted hang-up; the client
    // sees an orderly end of the stream.
    if (Answer(fd, request, record))
        shutdown(fd, SHUT_WR);
}

size_t TestServer::State::Log(const Request& request)
{
    RequestRecord entry;
    entry.method = request.method;
    entry.target = request.target;
    entry.range = request.range;
    entry.ifRange = request.ifRange;
    entry.userAgent = request.userAgent;
    entry.cacheControl = request.cacheControl;
    std::lock_guard<std::mutex> lock(mutex);
    log.push_back(entry);
    return log.size() - 1;
}

// Called before the head is sent, so a client that has read a reply already finds its status in
// the log.
void TestServer::State::SetStatus(size_t record, int status)
{
    std::lock_guard<std::mutex> lock(mutex);
    log[record].status = status;
}

// bytes may be negative, when SendBody takes back what did not go out. The entry and the total
// change under one lock, so a reader does not see them disagree.
void TestServer::State::CountBody(size_t record, long long bytes)
{
    std::lock_guard<std::mutex> lock(mutex);
    log[record].bodyBytes += bytes;
    bodyBytes += bytes;
}

bool TestServer::State::Answer(int fd, const Request& request, size_t record)
{
    const bool headOnly = request.method == "HEAD";
    const std::string path = PathOf(request.target);
    ScriptedReply reply;
    bool scripted = false;
    {
        std::lock_guard<std::mutex> lock(mutex);
        ++total;
        ++counts[path];
        // The whole target goes first, so a reply for "/a?x=1" wins over one for "/a". The reply
        // is copied, because the lock must not be held during a slow send.
        auto found = replies.find(request.target);
        if (found == replies.end())
            found = replies.find(path);
        if (found != replies.end()) {
            reply = found->second;
            scripted = true;
        }
    }
    if (scripted)
        return SendReply(fd, headOnly, reply, record);
    if (request.method != "GET" && !headOnly) {
        reply.statusLine = "HTTP/1.1 405 Method Not Allowed";
        return SendReply(fd, headOnly, reply, record);
    }
    // Taken only here, so scripted replies and refused methods use up no fault. One with a status
    // line replaces the reply and leaves a sequence where it was; one without shapes how
    // SendContent sends.
    const Fault fault = TakeFault(path);
    if (!fault.statusLine.empty()) {
        reply.statusLine = fault.statusLine;
        reply.headers = fault.headers;
        reply.body = fault.body;
        return SendReply(fd, headOnly, reply, record);
    }
    Content content;
    if (!OpenContent(path, content)) {
        reply.statusLine = "HTTP/1.1 404 Not Found";
        reply.body = "Not Found\n";
        return SendReply(fd, headOnly, reply, record);
    }
    const bool sent = SendContent(fd, request, headOnly, content, fault, record);
    if (content.file >= 0)
        close(content.file);
    return sent;
}

// The fault that shapes this request of path; a default Fault, which changes
// nothing, when none is left.
Fault TestServer::State::TakeFault(const std::string& path)
{
    std::lock_guard<std::mutex> lock(mutex);
    auto found = faults.find(path);
    if (found == faults.end())
        return Fault();
    std::deque<Fault>& queue = found->second;
    // Entries added with a count of 0 are skipped, so the decrement below starts from a nonzero
    // count.
    while (!queue.empty() && queue.front().requests == 0)
        queue.pop_front();
    if (queue.empty())
        return Fault();
    // Copied before the pop, which destroys the queued one. With faults for 2 and 1 requests, the
    // first two requests get the first fault, the third gets the second and the fourth gets none.
    const Fault fault = queue.front();
    if (--queue.front().requests == 0)
        queue.pop_front();
    return fault;
}

// A sequence is looked up by the path as sent, and a file under the root by the decoded path. What
// is needed is copied under the lock, so the file is opened without holding up other requests.
bool TestServer::State::OpenContent(const std::string& path, Content& content)
{
    ServedContent version;
    size_t index = 0;
    bool inSequence = false;
    std::string servedRoot;
    {
        std::lock_guard<std::mutex> lock(mutex);
        auto found = sequences.find(path);
        if (found != sequences.end()) {
            Sequence& sequence = found->second;
            // The last version repeats: with two versions, successive requests get 0, 1, 1 and so
            // on.
            index = std::min(sequence.served++, sequence.versions.size() - 1);
            version = sequence.versions[index];
            inSequence = true;
        }
        servedRoot = root;
    }
    if (inSequence && version.file.empty()) {
        content.body = version.body;
        content.size = static_cast<long long>(version.body.size());
        content.etag = BodyTag(version.body);
        content.lastModified = HttpDate(kBodyEpoch + static_cast<time_t>(index));
        return true;
    }
    // A sequence file that cannot be opened gives a 404; the root is not tried instead.
    if (inSequence)
        return OpenFile(version.file, content);
    const std::string decoded = DecodePath(path);
    return !servedRoot.empty() && !decoded.empty() && OpenFile(servedRoot + decoded, content);
}

// 200 with the whole content, 206 with the part a Range header asks for when
// If-Range (if any) names the content's ETag or date, 416 for a range past the end.
bool TestServer::State::SendContent(int fd, const Request& request, bool headOnly, const Content& content,
                                    const Fault& fault, size_t record)
{
    std::string etag = content.etag;
    if (fault.changingEtag) {
        std::lock_guard<std::mutex> lock(mutex);
        // The serial goes inside the closing quote, so "abc" becomes "abc-n1". It is shared by all
        // paths and changes with each such reply.
        etag.insert(etag.size() - 1, "-n" + std::to_string(++etagSerial));
    }
    ByteRange range = fault.ignoreRange ? ByteRange() : ParseRange(request.range, content.size);
    // Compared with the tag of this very reply, so a changing ETag makes a resumed download start
    // over with a 200. A date must match as text. A mismatch also drops a 416.
    if (range.kind != ByteRange::Whole && !request.ifRange.empty() && request.ifRange != etag &&
        request.ifRange != content.lastModified)
        range = ByteRange();
    const std::string size = std::to_string(content.size);
    std::string head;
    int status = 200;
    if (range.kind == ByteRange::Unsatisfiable) {
        status = 416;
        head = "HTTP/1.1 416 Range Not Satisfiable\r\nContent-Range: bytes */" + size + "\r\n";
    } else if (range.kind == ByteRange::Part) {
        status = 206;
        head = "HTTP/1.1 206 Partial Content\r\nContent-Range: bytes " + std::to_string(range.first) + "-" +
               std::to_string(range.first + range.length - 1) + "/" + size + "\r\n";
    } else {
        head = "HTTP/1.1 200 OK\r\n";
        range.length = content.size;
    }
    if (!fault.ignoreRange)
        head += "Accept-Ranges: bytes\r\n";
    // Gives the full length even when the body is cut below, so the client can tell that bytes are
    // missing.
    head += "ETag: " + etag + "\r\nLast-Modified: " + content.lastModified + "\r\nContent-Length: " +
            std::to_string(range.length) + "\r\nConnection: close\r\n\r\n";
    SetStatus(record, status);
    if (!SendAll(fd, head.data(), head.size()))
        return false;
    if (headOnly)
        return true;
    long long length = range.length;
    // The smaller limit wins: for 1000 bytes, cuts of 400 and 300 send 300. A negative limit, or
    // one not below the length, changes nothing.
    for (long long cut : {fault.cutAfterBodyBytes, dropAfter.load()})
        if (cut >= 0 && cut < length)
            length = cut;
    Pacer pacer(pace.load());
    return SendBody(fd, content.file, content.body.data(), range.first, length, pacer, record);
}

// True means the script was played to its end, an early close included; false means an error or a
// stop. The pace set for served content does not apply here, only the reply's own rate.
bool TestServer::State::SendReply(int fd, bool headOnly, const ScriptedReply& reply, size_t record)
{
    if (reply.delayBeforeStatusMs > 0 && !Pause(reply.delayBeforeStatusMs))
        return false;
    // An empty status line scripts a server that accepts and then hangs up.
    if (reply.statusLine.empty())
        return true;
    int file = -1;
    long long length = static_cast<long long>(reply.body.size());
    // A body file takes precedence over body. If it cannot be opened, the connection closes
    // without any reply.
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
    // Without a length the client can find the end of the body only by the connection closing.
    if (!reply.omitContentLength)
        head += "Content-Length: " + std::to_string(length) + "\r\n";
    head += "Connection: close\r\n\r\n";
    SetStatus(record, StatusCodeOf(reply.statusLine));
    bool sent = SendAll(fd, head.data(), head.size());
    if (sent && reply.delayAfterHeadersMs > 0)
        sent = Pause(reply.delayAfterHeadersMs);
    if (sent && !headOnly) {
        long long bodyLength = length;
        // The header above keeps the full length, so the client sees a body that breaks off.
        if (reply.closeAfterBodyBytes >= 0 && reply.closeAfterBodyBytes < length)
            bodyLength = reply.closeAfterBodyBytes;
        Pacer pacer(reply.bytesPerSecond);
        sent = SendBody(fd, file, reply.body.data(), 0, bodyLength, pacer, record);
    }
    if (file >= 0)
        close(file);
    return sent;
}

// Sends length bytes from offset on, of the open file or else of data. Bytes
// are counted before they go and the count corrected after, so a client that
// has them all never finds them missing from the log.
bool TestServer::State::SendBody(int fd, int file, const char* data, long long offset, long long length,
                                 Pacer& pacer, size_t record)
{
    // Counts from the start of the file or of data, not from offset, so both kinds of source use
    // it unchanged.
    off_t position = static_cast<off_t>(offset);
    const off_t end = position + static_cast<off_t>(length);
    while (position < end) {
        if (!WaitUntil(pacer.Due()) || !WaitFor(fd, POLLOUT))
            return false;
        const size_t piece = pacer.Piece(end - position);
        CountBody(record, static_cast<long long>(piece));
        ssize_t sent = file >= 0 ? sendfile(fd, file, &position, piece)
                                 : send(fd, data + position, piece, MSG_NOSIGNAL);
        // Saved at once, because the locking in CountBody may change errno before it is tested.
        const int error = errno;
        // With a piece of 100,000 of which 60,000 went out, this adds -40,000; after a failed call
        // it takes back the whole piece.
        CountBody(record, std::max<long long>(sent, 0) - static_cast<long long>(piece));
        if (sent < 0 && (error == EAGAIN || error == EINTR))
            continue;
        // sendfile returns 0 when the file has become shorter than its recorded size; stopping
        // here avoids an endless loop.
        if (sent <= 0)
            return false;
        // sendfile has already moved position itself; adding sent again would skip bytes.
        if (file < 0)
            position += sent;
        pacer.Sent(sent);
    }
    return true;
}
