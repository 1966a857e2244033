// The bound of a package's unpacking: from the size its list declares or, where
// it declares none, from the free space of the install folder's volume; and
// the count of what its files come to.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <string>

#include "install/UnpackBound.h"
#include "support/SmallVolume.h"
#include "support/TestSupport.h"

using namespace testing_support;

namespace {

const guint64 kMiB = 1024 * 1024;

std::string PassedMessage(const char* size)
{
    return std::string("Error installing Editor: it unpacks to more than its declared size (") + size + ")\n";
}

TEST(UnpackBound, DeclaredSizeElseFreeSpaceLessAReserve)
{
    struct Case {
        const char* name;
        guint64 declared;
        guint64 freeBytes;
        guint64 limit;
        const char* shown; // null: not looked at
    } cases[] = {
        {"declared: a tenth and 16 MiB more", 270, 0, 270 + 27 + 16 * kMiB, "270 B"},
        {"the tenth is rounded down", 1, 0, 1 + 16 * kMiB, "1 B"},
        {"a large declared size", 10ull << 30, 0, (10ull << 30) + (1ull << 30) + 16 * kMiB, "10.0 GB"},
        {"a declared size that would wrap", G_MAXUINT64, 0, G_MAXUINT64, nullptr},
        {"free space wins only without a declared size", 270, 1ull << 40, 270 + 27 + 16 * kMiB, "270 B"},
        {"none declared: the free space less 64 MiB", 0, 1024 * kMiB, 960 * kMiB, "960.0 MB"},
        {"none declared on a nearly full volume", 0, 63 * kMiB, 0, "0 B"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const UnpackBound bound = UnpackBounds::FromSizes("Editor", c.declared, c.freeBytes);
        EXPECT_EQ(bound.limit, c.limit);
        if (c.shown) {
            EXPECT_EQ(bound.passedMessage, PassedMessage(c.shown));
        }
    }
}

// Files count by their logical size: the end of their furthest block, holes
// included, a block written twice once; each file adds its own.
TEST(UnpackBound, FilesCountByHowFarTheyReach)
{
    UnpackBound bound;
    bound.limit = 1000;
    struct Step {
        bool newFile;
        guint64 end;
        guint64 total;
        bool within;
    } steps[] = {
        {true, 100, 100, true},
        {false, 60, 100, true},   // rewritten below its end
        {false, 700, 700, true},  // a hole, then a block
        {true, 300, 1000, true},  // exactly at the bound
        {false, 301, 1001, false},
        {true, 0, 1001, false},   // past the bound, even with nothing more
    };
    WrittenBytes written;
    for (const Step& step : steps) {
        if (step.newFile)
            UnpackBounds::BeginFile(written);
        EXPECT_EQ(UnpackBounds::FileReaches(written, step.end, bound), step.within) << step.end;
        EXPECT_EQ(written.total, step.total);
    }
    UnpackBounds::BeginFile(written);
    EXPECT_FALSE(UnpackBounds::FileReaches(written, G_MAXUINT64, bound));
    EXPECT_EQ(written.total, G_MAXUINT64) << "the count saturates";
    // A hostile archive's offsets: negative, or at the end of the range.
    EXPECT_EQ(UnpackBounds::EndOfBlock(-1, 1), G_MAXUINT64);
    EXPECT_EQ(UnpackBounds::EndOfBlock(G_MAXINT64, G_MAXSIZE), G_MAXUINT64);
    EXPECT_EQ(UnpackBounds::EndOfBlock(4096, 512), 4608u);
}

// On a volume of known size the bound without a declared size is exact,
// whether the install folder is open or only named.
TEST(UnpackBound, FreeSpaceIsThatOfTheInstallFolder)
{
    const std::string folder = MakeTempFolder("volume");
    SmallVolume volume(folder, 80 * kMiB);
    if (!volume.Mounted())
        GTEST_SKIP() << volume.Why();
    const int fd = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_NE(fd, -1);
    struct Case {
        const char* name;
        int fd;
        const char* path;
        guint64 limit;
    } cases[] = {
        {"open folder", fd, "/nonexistent", 16 * kMiB},
        {"named folder", -1, folder.c_str(), 16 * kMiB},
        {"neither can be asked", -1, "/nonexistent", G_MAXUINT64 - 64 * kMiB},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(UnpackBounds::ForPackage("Editor", 0, c.fd, c.path).limit, c.limit);
        EXPECT_EQ(UnpackBounds::ForPackage("Editor", 270, c.fd, c.path).limit, 270 + 27 + 16 * kMiB);
    }
    close(fd);
}

} // namespace
