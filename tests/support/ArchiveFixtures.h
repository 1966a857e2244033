// Archives made by the extraction tests, an extraction with its output
// captured, and a fixture in console mode at step 1 of 2 with a private folder.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "SampleRelease.h"

namespace testing_support {

struct Extraction {
    std::vector<std::string> names;
    std::string out;
};

// Extracts with its standard output captured, and checks that the current
// directory is the caller's again afterwards.
Extraction Extract(const std::string& archive, const std::string& destination, bool showDetails = true);

SampleEntry File(const std::string& path, const std::string& contents, int mode = 0644);
SampleEntry Folder(const std::string& path);
SampleEntry Link(const std::string& path, const std::string& target);

// An uncompressed tar of three files whose third header is overwritten, so
// reading fails after two good entries.
std::string TruncatedAfterTwoEntries(const std::string& folder);

class ArchiveExtractionTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;
    // A new archive of the entries in the test's folder.
    std::string Archive(const std::vector<SampleEntry>& entries, PayloadFormat format = PayloadFormat::TarXz);

    std::string root;
    std::string destination;
    int archives = 0;
};

} // namespace testing_support
