// A forward proxy for plain HTTP on 127.0.0.1, as a hostile hop on the path
// would be: it takes absolute-URI requests (http_proxy=URL), forwards each to
// its loopback origin, and changes one byte in the middle of every response
// body whose path it was told to alter; other responses pass unchanged.
//
// Any thread may call the methods; Alter before the requests it should shape.
// Each connection carries one request and is closed after its response. The
// proxy stops by itself when its lifetime ends, even if nobody stops it.
#pragma once

#include <cstddef>
#include <string>

namespace testing_support {

class AlteringProxy {
public:
    explicit AlteringProxy(int lifetimeSeconds = 120);
    ~AlteringProxy();
    AlteringProxy(const AlteringProxy&) = delete;
    AlteringProxy& operator=(const AlteringProxy&) = delete;

    std::string Url() const; // "http://127.0.0.1:PORT"
    // Responses for this path (without the query) have a byte of their body changed.
    void Alter(const std::string& path);
    size_t Forwarded() const; // requests passed on to an origin
    size_t Altered() const;   // responses changed on the way back

private:
    struct State;
    State* state;
};

} // namespace testing_support
