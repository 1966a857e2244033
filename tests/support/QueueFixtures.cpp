/*
 * Prepares and clears the global state the download queue works on: run options, settings record,
 * install list and download manager. SetUp starts each test in the temporary folder, a test adds
 * components and calls RunPass, and TearDown ends the transfers before it resets what they worked
 * on.
 */
#include "support/QueueFixtures.h"

#include "download/ComponentDownloader.h"
#include "download/DownloadManager.h"
#include "install/Locations.h"
#include "support/EventPump.h"
#include "support/OptionFixtures.h"

namespace testing_support {

// Waits for every transfer worker and delivers what they posted.
void SettleTransfers()
{
    DownloadManager::Cleanup();
    DrainEvents();
}

ComponentManager::Component* AddComponent(const std::string& title, const std::string& url, const char* md5,
                                          guint64 size)
{
    // Numbered by the list's length before the component joins it: c0 on an empty list, c2 when
    // two are there.
    std::string name = "c" + std::to_string(ComponentManager::InstallList().size());
    auto* component = new ComponentManager::Component(true, name.c_str(), const_cast<char*>(title.c_str()), nullptr,
                                                      const_cast<char*>(url.c_str()), const_cast<char*>(md5), false,
                                                      size, 0, false);
    ComponentManager::AddToInstallList(component);
    return component;
}

void UseDownloadFolder(const std::string& folder)
{
    InstallationSettings* settings = GetInstallationSettings();
    // Drops the old reference and accepts null, which is what UseTemporaryFolder leaves here.
    g_clear_object(&settings->downloadLocation);
    settings->downloadLocation = g_file_new_for_path(folder.c_str());
    settings->useTemporaryDownloadLocation = false;
}

void UseTemporaryFolder()
{
    InstallationSettings* settings = GetInstallationSettings();
    g_clear_object(&settings->downloadLocation);
    settings->useTemporaryDownloadLocation = true;
}

void QueueTest::SetUp()
{
    UseOption(&RunOptions::componentListLoadLocation, nullptr);
    DownloadManager::Initialize();
    UseTemporaryFolder();
}

void QueueTest::TearDown()
{
    // Must come first, so that nothing a worker posted is delivered after the queue and the list
    // are gone.
    SettleTransfers();
    DownloadManager::Reset(); // the default limits for the next test
    ComponentDownloader::Reset();
    ComponentManager::Cleanup();
    UseTemporaryFolder();
    UseOption(&RunOptions::componentListLoadLocation, nullptr);
}

void QueueTest::RunPass()
{
    ComponentDownloader::DoDownloadComponents();
    // On a timeout the assertion leaves only RunPass; the calling test goes on unless it checks
    // for the failure.
    ASSERT_TRUE(PumpUntil([] { return ComponentDownloader::DoneDownloading(); }, 20));
}

} // namespace testing_support
