#include "support/SmallVolume.h"

#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace testing_support {

SmallVolume::SmallVolume(const std::string& folder, uint64_t bytes, VolumeAccess access) : m_folder(folder)
{
    if (geteuid() != 0) {
        m_why = "mounting a tmpfs needs root";
        return;
    }
    // Private propagation keeps the mount out of the namespace it came from.
    const std::string options = "size=" + std::to_string(bytes) + ",mode=0755";
    if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        mount("tmpfs", folder.c_str(), "tmpfs", MS_NOSUID | MS_NODEV | (access == VolumeAccess::ReadOnly ? MS_RDONLY : 0),
              options.c_str()) != 0) {
        m_why = std::string("cannot mount a tmpfs here: ") + strerror(errno);
        return;
    }
    m_mounted = true;
}

SmallVolume::~SmallVolume()
{
    // Detached, so that a file still open there does not keep the test's folders.
    if (m_mounted)
        umount2(m_folder.c_str(), MNT_DETACH);
}

} // namespace testing_support
