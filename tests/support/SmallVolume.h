// A small tmpfs mounted on a folder for the life of the object, in a mount
// namespace of the calling thread's own: nothing outside the test sees it,
// programs the thread starts do, and it goes with the process whatever
// happens. Needs root (CAP_SYS_ADMIN); without it Mounted() is false and Why()
// says why, for GTEST_SKIP.
#pragma once

#include <cstdint>
#include <string>

namespace testing_support {

enum class VolumeAccess { Writable, ReadOnly };

class SmallVolume {
public:
    // ReadOnly: mounted read-only, so that not even root may write there.
    SmallVolume(const std::string& folder, uint64_t bytes, VolumeAccess access = VolumeAccess::Writable);
    ~SmallVolume();
    SmallVolume(const SmallVolume&) = delete;
    SmallVolume& operator=(const SmallVolume&) = delete;

    bool Mounted() const { return m_mounted; }
    const std::string& Why() const { return m_why; }

private:
    std::string m_folder;
    bool m_mounted = false;
    std::string m_why;
};

} // namespace testing_support
