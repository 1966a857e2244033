// In-process fixtures of the download queue's tests: components added to the
// install list by hand, the download folder or the temporary choice, and a test
// that waits for every transfer and resets the queue, the list and the folders
// after it, against a loopback server of its own.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "TestServer.h"
#include "catalogue/ComponentManager.h"

namespace testing_support {

// Waits for every transfer worker and delivers what they posted.
void SettleTransfers();

ComponentManager::Component* AddComponent(const std::string& title, const std::string& url, const char* md5,
                                          guint64 size);
void UseDownloadFolder(const std::string& folder);
void UseTemporaryFolder();

class QueueTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;
    void RunPass();
    TestServer server{90};
};

} // namespace testing_support
