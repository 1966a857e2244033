// Containers of .pkg packages read on several threads at once, as packages
// that arrive side by side are: libarchive's cleanup of libxml2 after each
// table of contents must not pull the parser from under another thread.
#include <gtest/gtest.h>

#include <archive.h>
#include <archive_entry.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "SampleRelease.h"
#include "install/XarSupport.h"
#include "support/ArchiveFixtures.h"
#include "support/TestSupport.h"

using namespace testing_support;

namespace {

// Reads every entry name of the container; false when libarchive fails.
bool ReadEntries(const std::string& bytes)
{
    archive* reader = archive_read_new();
    archive_read_support_format_xar(reader);
    bool ok = archive_read_open_memory(reader, bytes.data(), bytes.size()) == ARCHIVE_OK;
    archive_entry* entry = nullptr;
    int entries = 0;
    while (ok && archive_read_next_header(reader, &entry) == ARCHIVE_OK)
        ++entries;
    archive_read_free(reader);
    return ok && entries > 0;
}

TEST(XarSupport, ContainersAreReadOnManyThreadsAtOnce)
{
    XarSupport::Prepare();
    const std::string path = MakeTempFolder("xar") + "/Package.pkg";
    ASSERT_TRUE(WritePkg(path, "", {File("./a.txt", "a"), File("./b/c.txt", "c")}));
    const std::string bytes = ReadFile(path);
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int thread = 0; thread < 8; ++thread) {
        threads.emplace_back([&] {
            for (int round = 0; round < 1000; ++round) {
                if (!ReadEntries(bytes))
                    ++failures;
            }
        });
    }
    for (std::thread& thread : threads)
        thread.join();
    EXPECT_EQ(failures.load(), 0);
}

} // namespace
