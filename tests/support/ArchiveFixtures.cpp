#include "support/ArchiveFixtures.h"

#include <archive.h>
#include <archive_entry.h>

#include "app/Options.h"
#include "install/Installation.h"
#include "support/Folders.h"
#include "support/StdoutCapture.h"
#include "support/TestSupport.h"

namespace testing_support {

Extraction Extract(const std::string& archive, const std::string& destination, bool showDetails)
{
    const std::string before = CurrentDirectory();
    Extraction result;
    StdoutCapture capture;
    result.names = Installation::ExtractArchive(const_cast<char*>(archive.c_str()),
                                                const_cast<char*>(destination.c_str()), showDetails);
    result.out = capture.Finish();
    EXPECT_EQ(CurrentDirectory(), before) << archive;
    return result;
}

SampleEntry File(const std::string& path, const std::string& contents, int mode)
{
    return {path, contents, mode, false, ""};
}

SampleEntry Folder(const std::string& path)
{
    return {path, "", 0755, true, ""};
}

SampleEntry Link(const std::string& path, const std::string& target)
{
    return {path, "", 0777, false, target};
}

std::string TruncatedAfterTwoEntries(const std::string& folder)
{
    std::vector<char> buffer(64 * 1024);
    size_t used = 0;
    archive* writer = archive_write_new();
    archive_write_set_format_ustar(writer);
    archive_write_add_filter_none(writer);
    archive_write_open_memory(writer, buffer.data(), buffer.size(), &used);
    for (const char* name : {"first.txt", "second.txt", "third.txt"}) {
        archive_entry* entry = archive_entry_new();
        archive_entry_set_pathname(entry, name);
        archive_entry_set_filetype(entry, AE_IFREG);
        archive_entry_set_perm(entry, 0644);
        archive_entry_set_size(entry, 5);
        archive_write_header(writer, entry);
        archive_write_data(writer, "hello", 5);
        archive_entry_free(entry);
    }
    archive_write_close(writer);
    archive_write_free(writer);
    // Each entry is a 512-byte header and one 512-byte data block.
    std::string bytes(buffer.data(), used);
    bytes.replace(2048, 512, std::string(512, 'x'));
    const std::string path = folder + "/damaged.tar";
    WriteFile(path, bytes);
    return path;
}

void ArchiveExtractionTest::SetUp()
{
    UseConsoleMode();
    g_Verbose = FALSE;
    Installation::Reset();
    Installation::stepCount = 2;
    Installation::currentStep = 1;
    root = MakeTempFolder("extract");
    destination = root + "/destination";
}

void ArchiveExtractionTest::TearDown()
{
    UseConsoleMode();
    g_Verbose = FALSE;
    Installation::Reset();
}

std::string ArchiveExtractionTest::Archive(const std::vector<SampleEntry>& entries, PayloadFormat format)
{
    const std::string path = root + "/archive-" + std::to_string(++archives);
    EXPECT_TRUE(WriteArchive(path, format, entries));
    return path;
}

} // namespace testing_support
