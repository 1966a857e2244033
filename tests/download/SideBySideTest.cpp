// The queue with several transfers in flight, in-process against the loopback
// server: how many go at once and in which order they start, failures said in
// the list's order, a cut connection resumed while the others go on, and
// Cancel with every transfer in flight.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <vector>

#include "TestServer.h"
#include "catalogue/ComponentManager.h"
#include "common/MainLoop.h"
#include "download/ComponentDownloader.h"
#include "download/DownloadManager.h"
#include "support/EventPump.h"
#include "support/QueueFixtures.h"
#include "support/StdoutCapture.h"
#include "support/TestSupport.h"

using namespace testing_support;

namespace {

// What the listener of the arrivals saw: the order transfers began in, and how
// many were in flight at most.
struct Arrivals {
    std::vector<size_t> began;
    size_t inFlight = 0;
    size_t mostInFlight = 0;
    std::atomic<unsigned long> grew{0};
};
Arrivals s_arrivals;

void NoteBegan(size_t index, const char*)
{
    s_arrivals.began.push_back(index);
    s_arrivals.mostInFlight = std::max(s_arrivals.mostInFlight, ++s_arrivals.inFlight);
}

void NoteGrew(size_t)
{
    s_arrivals.grew.fetch_add(1, std::memory_order_relaxed);
}

void NoteEnded(size_t, bool)
{
    --s_arrivals.inFlight;
}

const PackageArrivals kArrivals = {NoteBegan, NoteGrew, NoteEnded, nullptr};

class SideBySideTest : public QueueTest {
protected:
    void SetUp() override
    {
        UseConsoleMode();
        QueueTest::SetUp();
        served = MakeTempFolder("served");
        server.ServeDirectory(served);
        s_arrivals.began.clear();
        s_arrivals.inFlight = 0;
        s_arrivals.mostInFlight = 0;
        ComponentDownloader::SetArrivals(&kArrivals);
    }

    void TearDown() override
    {
        ComponentDownloader::SetArrivals(nullptr);
        QueueTest::TearDown();
    }

    // A package of `size` bytes served at /NAME.pkg, listed with its digest
    // (or a wrong one).
    ComponentManager::Component* Serve(const std::string& name, size_t size, bool rightDigest = true)
    {
        const std::string body(size, name[0]);
        WriteFile(served + "/" + name + ".pkg", body);
        const std::string md5 = rightDigest ? Md5Of(body) : std::string(32, '0');
        return AddComponent(name, server.Url("/" + name + ".pkg"), md5.c_str(), size);
    }

    std::string served;
};

// Four at most, the largest first; a failure is said only once every package
// before it in the list has been, and Stop ends the pass there.
TEST_F(SideBySideTest, FourAtOnceLargestFirstAndEndsSaidInTheListsOrder)
{
    struct Case {
        const char* name;
        int failing; // -1: none
        bool done;
    } cases[] = {{"allArrive", -1, true}, {"theThirdFailsItsDigest", 2, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        s_arrivals.began.clear();
        s_arrivals.inFlight = 0;
        s_arrivals.mostInFlight = 0;
        const size_t sizes[] = {10000, 50000, 30000, 40000, 20000};
        std::vector<ComponentManager::Component*> components;
        for (size_t index = 0; index < 5; ++index)
            components.push_back(Serve("p" + std::to_string(index) + c.name, sizes[index],
                                       static_cast<int>(index) != c.failing));
        server.PaceServedContent(200000);

        StdoutCapture output;
        ComponentDownloader::DoDownloadComponents();
        PumpUntil([] { return ComponentDownloader::DoneDownloading() || ComponentDownloader::StoppedAfterFailure(); },
                  30);
        SettleTransfers();
        const std::string out = output.Finish();

        EXPECT_EQ(ComponentDownloader::DoneDownloading(), c.done) << out;
        EXPECT_EQ(s_arrivals.mostInFlight, 4u);
        ASSERT_GE(s_arrivals.began.size(), 4u);
        EXPECT_EQ(std::vector<size_t>(s_arrivals.began.begin(), s_arrivals.began.begin() + 4),
                  (std::vector<size_t>{1, 3, 2, 4}))
            << "the largest first";
        if (c.failing < 0) {
            for (const ComponentManager::Component* component : components)
                EXPECT_TRUE(component->downloaded) << component->title;
        } else {
            const size_t error = out.find("Error downloading '" + std::string(components[c.failing]->url));
            ASSERT_NE(error, std::string::npos) << out;
            for (int index = 0; index < c.failing; ++index) {
                const size_t finished = out.find("Finished downloading '" + std::string(components[index]->url));
                EXPECT_LT(finished, error) << "the packages before it are said first\n" << out;
            }
            EXPECT_TRUE(ComponentDownloader::StoppedAfterFailure());
            EXPECT_FALSE(components[c.failing]->downloaded);
        }
        server.PaceServedContent(0);
        ComponentDownloader::Reset();
        ComponentManager::Cleanup();
        UseConsoleMode();
    }
}

// A connection cut in one transfer is resumed from the bytes it has, while the
// transfers beside it go on undisturbed.
TEST_F(SideBySideTest, CutTransferIsResumedWhileTheOthersGoOn)
{
    std::vector<ComponentManager::Component*> components;
    for (const char* name : {"a", "b", "c", "d"})
        components.push_back(Serve(name, 60000));
    Fault cut;
    cut.cutAfterBodyBytes = 20000;
    server.AddFault("/b.pkg", cut);
    server.PaceServedContent(300000);
    UseDownloadFolder(MakeTempFolder("downloads"));

    StdoutCapture output;
    RunPass();
    SettleTransfers();
    const std::string out = output.Finish();

    for (const ComponentManager::Component* component : components)
        EXPECT_TRUE(component->downloaded) << component->title << "\n" << out;
    EXPECT_EQ(server.RequestCount("/b.pkg"), 2u);
    for (const char* other : {"/a.pkg", "/c.pkg", "/d.pkg"})
        EXPECT_EQ(server.RequestCount(other), 1u) << other;
    std::vector<std::string> ranges;
    for (const RequestRecord& request : server.Requests()) {
        if (request.target == "/b.pkg")
            ranges.push_back(request.range);
    }
    ASSERT_EQ(ranges.size(), 2u);
    EXPECT_EQ(ranges[1].rfind("bytes=", 0), 0u) << "the retry asks for the missing bytes only";
    EXPECT_NE(ranges[1], "bytes=0-");
}

// Cancel with four transfers in flight stops every one of them at once; a
// chosen download folder keeps each one's part for the next run.
TEST_F(SideBySideTest, CancelStopsEveryTransferAndKeepsTheirParts)
{
    const std::string downloads = MakeTempFolder("downloads");
    UseDownloadFolder(downloads);
    for (const char* name : {"a", "b", "c", "d"})
        Serve(name, 4 << 20);
    server.PaceServedContent(100000);

    ComponentDownloader::DoDownloadComponents();
    ASSERT_TRUE(PumpUntil([] { return s_arrivals.inFlight == 4 && s_arrivals.grew.load() >= 8; }, 20));
    ComponentDownloader::CancelPass();
    EXPECT_TRUE(server.WaitUntilIdle(3000)) << "every transfer stops within moments";
    SettleTransfers();

    EXPECT_FALSE(ComponentDownloader::DoneDownloading());
    for (const char* name : {"a", "b", "c", "d"}) {
        const std::string part = downloads + "/" + name + ".pkg.part";
        EXPECT_TRUE(g_file_test(part.c_str(), G_FILE_TEST_IS_REGULAR)) << part;
        EXPECT_FALSE(g_file_test((downloads + "/" + name + ".pkg").c_str(), G_FILE_TEST_EXISTS)) << name;
    }
}

} // namespace
