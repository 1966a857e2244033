// Debian's squid as a caching proxy on a free loopback port, with the README's
// fleet configuration (tools/fleet/squid-orvex.conf) and a cache folder of the
// proxy's own: no logs, no pid file, nothing written elsewhere. Started by
// root, squid runs as nobody, who must reach the cache folder. Its shared
// memory segments carry a service name of this process's own, so squids of
// other tests never meet them, and go when it stops. `timeout` stops it by
// itself after two minutes even if the test dies. One thread uses an instance.
#pragma once

#include <memory>
#include <string>

#include "support/BackgroundProgram.h"

namespace testing_support {

class CachingProxy {
public:
    // Where Debian installs squid; empty when it is not there.
    static std::string Program();
    // A proxy started for a test (Ready or not), or null with the reason to
    // skip when squid is missing or cannot run here.
    static std::unique_ptr<CachingProxy> Start(std::string& skipReason);

    explicit CachingProxy(const std::string& squid);
    ~CachingProxy();
    CachingProxy(const CachingProxy&) = delete;
    CachingProxy& operator=(const CachingProxy&) = delete;

    bool Ready() const { return m_ready; }
    // squid needs a writable /dev/shm, which a bare chroot may lack; another
    // port would not help.
    bool NoSharedMemory() const { return !m_ready && m_output.find("shm_open") != std::string::npos; }
    std::string Url() const { return "http://127.0.0.1:" + std::to_string(m_port); }
    std::string Output() const { return m_output; }

private:
    void Stop();
    void RemoveSharedMemory() const;

    const std::string m_service;
    int m_port = 0;
    bool m_ready = false;
    std::unique_ptr<BackgroundProgram> m_squid;
    std::string m_output;
};

} // namespace testing_support
