// The download queue in-process against the loopback server: reuse and
// replacement in the download folder (only of this user's regular files, handed
// to the installation open), the private temporary folder, the end of a
// console run at a failed download, a pass over tens of thousands of reused
// packages, and the main loop while a large reused package is hashed.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "TestServer.h"
#include "app/Lifecycle.h"
#include "catalogue/ComponentManager.h"
#include "common/MainLoop.h"
#include "common/Options.h"
#include "common/RunOutput.h"
#include "console/ConsoleOutput.h"
#include "download/ComponentDownloader.h"
#include "download/DownloadManager.h"
#include "download/PackageFile.h"
#include "install/Locations.h"
#include "support/EventPump.h"
#include "support/Folders.h"
#include "support/QueueFixtures.h"
#include "support/ServedRelease.h"
#include "support/StdoutCapture.h"
#include "support/TestSupport.h"

using namespace testing_support;

namespace {

// The console record makes a pass report on standard output, where the tests can capture it and
// compare it line by line.
class ConsoleQueueTest : public QueueTest {
protected:
    void SetUp() override
    {
        UseConsoleMode();
        QueueTest::SetUp();
    }
};

TEST_F(ConsoleQueueTest, DownloadFolderReusesVerifiedPackagesAndReplacesOthers)
{
    const std::string body = "package body of a release\n";
    // Without a digest there is nothing to hold the file against, so whatever bytes lie under the
    // package's name are taken. With one, a file that differs is fetched anew.
    struct Case {
        const char* name;
        bool fileExists;
        std::string existing;
        bool withDigest;
        size_t requests;
        const char* secondStatus; // printed between "Verifying" and "Finished"
    } cases[] = {
        {"verifiedFileIsReused", true, body, true, 0, "Using existing"},
        {"fileWithoutDigestIsReused", true, "any bytes at all", false, 0, "Using existing"},
        {"mismatchingFileIsReplaced", true, "stale package", true, 1, "Downloading T"},
        {"missingFileIsFetched", false, "", true, 1, "Downloading T"},
    };
    server.Add("/p/pkg.tar.xz", Reply(body));
    // The server and its counts last through all the cases, so each case is measured by the
    // difference from the one before.
    size_t requestsBefore = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string folder = MakeTempFolder(c.name);
        const std::string path = folder + "/pkg.tar.xz";
        if (c.fileExists)
            WriteFile(path, c.existing);
        UseDownloadFolder(folder);
        const std::string url = server.Url("/p/pkg.tar.xz");
        const std::string md5 = Md5Of(body);
        ComponentManager::Component* component = AddComponent("T", url, c.withDigest ? md5.c_str() : nullptr, 27);

        // The capture starts after the setup and ends once the transfers have settled, so it holds
        // the whole text of the pass and the comparison below can be exact.
        StdoutCapture output;
        RunPass();
        SettleTransfers();
        const std::string out = output.Finish();

        EXPECT_EQ(server.RequestCount("/p/pkg.tar.xz") - requestsBefore, c.requests);
        requestsBefore = server.RequestCount("/p/pkg.tar.xz");
        EXPECT_TRUE(component->downloaded);
        EXPECT_STREQ(component->path, path.c_str());
        // The verifying line is expected even where the folder is empty. The number of requests
        // then picks the second line: the reuse message with its path, or the download status.
        std::string expected = "Verifying T\n";
        if (c.requests == 0)
            expected += "Using existing '" + path + "'\n";
        else
            expected += std::string(c.secondStatus) + "\n";
        expected += "Finished downloading '" + url + "' to '" + path + "'\n";
        EXPECT_EQ(out, expected);
        // A reused file keeps its own bytes, "any bytes at all" in the case without a digest; in
        // the other cases the file holds the body.
        EXPECT_EQ(ReadFile(path), c.fileExists && c.requests == 0 ? c.existing : body);

        // A chosen download folder keeps its packages for later runs.
        ComponentDownloader::Cleanup();
        EXPECT_TRUE(PathExists(path));
        ComponentManager::Cleanup();
    }
}

TEST_F(ConsoleQueueTest, TemporaryChoiceUsesAPrivateFolderThatCleanupRemoves)
{
    const std::string served = MakeTempFolder("served");
    WriteFile(served + "/a.pkg", "first package");
    WriteFile(served + "/b.tar.xz", "second package");
    server.ServeDirectory(served);
    // One package has a digest and one has none, since both must be found again in the second
    // pass.
    ComponentManager::Component* a = AddComponent("A", server.Url("/a.pkg"), Md5Of("first package").c_str(), 13);
    ComponentManager::Component* b = AddComponent("B", server.Url("/b.tar.xz"), nullptr, 14);

    StdoutCapture output;
    RunPass();
    // The pointer may be null, from which no std::string may be built, hence the empty string for
    // the assertion below. The copy also keeps the path for the checks after Cleanup.
    const std::string folder = ComponentDownloader::TemporaryFolder()
                                   ? ComponentDownloader::TemporaryFolder()
                                   : "";
    ASSERT_FALSE(folder.empty());
    char* parent = g_path_get_dirname(folder.c_str());
    EXPECT_STREQ(parent, g_get_tmp_dir());
    g_free(parent);
    struct stat info;
    ASSERT_EQ(stat(folder.c_str(), &info), 0);
    // The mask leaves the permission bits alone: only the owner may list, enter or change the
    // folder.
    EXPECT_EQ(info.st_mode & 0777, 0700u);
    EXPECT_STREQ(a->path, (folder + "/a.pkg").c_str());
    EXPECT_STREQ(b->path, (folder + "/b.tar.xz").c_str());
    EXPECT_EQ(ReadFile(a->path), "first package");
    EXPECT_TRUE(a->downloaded && b->downloaded);

    // A second pass of the same run takes what the first left in the same folder.
    RunPass();
    EXPECT_STREQ(ComponentDownloader::TemporaryFolder(), folder.c_str());
    EXPECT_EQ(server.RequestCount("/a.pkg"), 1u);
    EXPECT_EQ(server.RequestCount("/b.tar.xz"), 1u);
    const std::string out = output.Finish();
    EXPECT_EQ(CountOf(out, "Downloading A\n"), 1u);
    EXPECT_EQ(CountOf(out, "Verifying A\n"), 1u) << "a first pass looks at nothing in a new folder";
    EXPECT_EQ(CountOf(out, "Using existing"), 2u);

    // Unlike a chosen download folder, which keeps its packages, the private one goes with
    // everything in it, and its name is forgotten.
    ComponentDownloader::Cleanup();
    EXPECT_FALSE(PathExists(folder));
    EXPECT_EQ(ComponentDownloader::TemporaryFolder(), nullptr);
}

// Stands in for a user who answers every failure with Retry. A test using it must let a later
// request succeed, or the pass would never end.
FailureChoice AnswerRetry(FailureKind, const char*, const char*, bool)
{
    return FailureChoice::Retry;
}

// Within one run nothing is fetched twice, in either folder: the user's Retry
// after the engine gave up, and a pass started again after Cancel, resume the
// part with Range; a later pass takes the verified package, also once the
// installation released it.
TEST_F(ConsoleQueueTest, RetryAndANewPassResumeThePartOrTakeThePackage)
{
    enum class Interruption { CutThenRefused, Cancelled };
    struct Case {
        const char* name;
        bool temporary;
        Interruption interruption;
    };
    const Case cases[] = {
        {"Retry in the private folder", true, Interruption::CutThenRefused},
        {"Retry in the download folder", false, Interruption::CutThenRefused},
        {"new pass in the private folder", true, Interruption::Cancelled},
        {"new pass in the download folder", false, Interruption::Cancelled},
    };
    // Static, because the record is handed over by address and has to outlive this function even
    // when an ASSERT leaves it early. It is a copy of the console record with only the answer to
    // failures changed, so the output stays the usual one.
    static RunOutput retrying;
    retrying = Output();
    retrying.askAfterFailure = AnswerRetry;
    UseRunOutput(&retrying);
    ComponentDownloader::KeepPackagesForLaterPasses();
    const std::string served = MakeTempFolder("served");
    server.ServeDirectory(served);
    // 2097152 bytes, so that a cut after 300000 falls well inside the body and leaves something to
    // resume.
    const std::string body(2 << 20, 'p');
    WriteFile(served + "/p.pkg", body);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const size_t before = server.Requests().size();
        if (c.temporary)
            UseTemporaryFolder();
        else
            UseDownloadFolder(MakeTempFolder("downloads"));
        ComponentManager::Component* component = AddComponent("P", server.Url("/p.pkg"), Md5Of(body).c_str(),
                                                               body.size());
        StdoutCapture output;
        if (c.interruption == Interruption::CutThenRefused) {
            // The first fault leaves a part on disk and the second makes the engine give up. Only
            // then is the failure question asked, and the Retry it gets has to carry on from that
            // part.
            Fault cut;
            cut.cutAfterBodyBytes = 300000;
            server.AddFault("/p.pkg", cut);
            Fault refused;
            refused.statusLine = "HTTP/1.1 403 Forbidden";
            server.AddFault("/p.pkg", refused);
            RunPass();
        } else {
            // Slowed down so that the part can be seen growing and the pass cancelled before the
            // body is complete.
            server.PaceServedContent(400000);
            ComponentDownloader::DoDownloadComponents();
            ASSERT_TRUE(PumpUntil(
                [component] {
                    // The path may still be null at the first looks, before the queue has chosen
                    // where the package goes.
                    g_autofree char* part = component->path ? g_strconcat(component->path, ".part", nullptr) : nullptr;
                    struct stat info;
                    return part && stat(part, &info) == 0 && info.st_size >= 300000;
                },
                20));
            ComponentDownloader::CancelPass();
            // Server and transfers must both be quiet before the pace is lifted and the new pass
            // begins; otherwise the remains of the cancelled transfer could overlap with the one
            // being tested.
            ASSERT_TRUE(server.WaitUntilIdle(3000));
            SettleTransfers();
            server.PaceServedContent(0);
            RunPass();
        }
        const std::string out = output.Finish();
        const std::vector<RequestRecord> requests = server.Requests();
        // At least the interrupted request and the resuming one. It is an ASSERT because the last
        // record is read next.
        ASSERT_GE(requests.size(), before + 2) << out;
        const std::string& resumed = requests.back().range;
        EXPECT_EQ(resumed.rfind("bytes=", 0), 0u) << "the part is resumed: " << resumed;
        // The number is read up to the dash, so "bytes=300000-" gives 300000. More is allowed,
        // because a cancelled transfer may have written further before it stopped.
        EXPECT_GE(strtoull(resumed.c_str() + strlen("bytes="), nullptr, 10), 300000u) << resumed << "\n" << out;
        EXPECT_TRUE(component->downloaded);
        EXPECT_EQ(ReadFile(component->path), body);

        const size_t fetched = server.Requests().size();
        // Released as the installation would do it, after which another pass must find the package
        // on disk and ask the server for nothing.
        ComponentDownloader::ReleasePackage(component);
        StdoutCapture again;
        RunPass();
        const std::string againOut = again.Finish();
        EXPECT_EQ(server.Requests().size(), fetched) << "the verified package is taken\n" << againOut;
        EXPECT_TRUE(component->downloaded);
        ComponentManager::Cleanup();
        ComponentDownloader::Cleanup(); // the next case starts with a new private folder
    }
    UseConsoleMode();
}

// What the installation is handed when the queue tells it that a package is
// verified: the descriptor in the component's fd, looked at then and there.
struct OfferedPackage {
    bool open = false;
    bool isTheFileAtPath = false;
    std::string contents;  // read from its first byte
    off_t offset = -1;     // where the descriptor stands
};
// Shared by the callbacks, which are plain functions without a data pointer, and by the test,
// which empties it before each pass.
std::vector<OfferedPackage> s_offered;

void IgnoreBegan(size_t, const char*) {}
void IgnoreGrew(size_t) {}
// Looks at the descriptor during the call, because the queue has closed it by the time the pass is
// over. A package that failed verification adds no entry, so the number of entries is the number
// of verified offers.
void NoteOffered(size_t index, bool verified)
{
    const ComponentManager::Component* component = ComponentManager::InstallList().at(index);
    if (!verified)
        return;
    OfferedPackage offered;
    struct stat open, named;
    // fstat fails on a descriptor that is closed or -1, which makes it a test for an open one.
    offered.open = fstat(component->fd, &open) == 0;
    if (offered.open) {
        // Equal inode numbers show that the path still names the file that was opened, not another
        // one that took its place.
        offered.isTheFileAtPath = stat(component->path, &named) == 0 && open.st_ino == named.st_ino;
        offered.contents.resize(open.st_size);
        // pread leaves the position of the descriptor alone, so the lseek below still reports
        // where the queue left it. With read it would report the end of the file.
        if (pread(component->fd, &offered.contents[0], offered.contents.size(), 0) != open.st_size)
            offered.contents.clear();
        offered.offset = lseek(component->fd, 0, SEEK_CUR);
    }
    s_offered.push_back(offered);
}
const PackageArrivals kNotingArrivals = {IgnoreBegan, IgnoreGrew, NoteOffered, nullptr};

// Notes what is offered for as long as it lives, however the test ends.
struct NotingOfferedPackages {
    NotingOfferedPackages() { ComponentDownloader::SetArrivals(&kNotingArrivals); }
    ~NotingOfferedPackages() { ComponentDownloader::SetArrivals(nullptr); }
};

// What the download folder holds under the package's name decides whether it
// is reused; whatever is taken is handed to the installation open, and the
// queue keeps nothing open after that.
TEST_F(ConsoleQueueTest, OnlyThisUsersVerifiedRegularFileIsReused)
{
    const NotingOfferedPackages noting;
    const std::string body = "the package as the list describes it\n";
    // The right bytes, but outside the download folder: a link to them would pass the digest, so
    // only the check for links can turn it down.
    const std::string elsewhere = MakeTempFolder("elsewhere") + "/pkg.tar.xz";
    WriteFile(elsewhere, body);
    server.Add("/p/pkg.tar.xz", Reply(body));
    // Each plant function puts something under the package's name before the pass. The fifo
    // matters beyond being refused: a plain open for reading would block on it until a writer
    // came, and the pass would never end.
    struct Case {
        const char* name;
        bool needsRoot;
        std::function<void(const std::string& path)> plant;
        bool reused;
        const char* notUsing; // the reason said for what is there; null: nothing said
    } cases[] = {
        {"ownVerifiedFile", false, [&](const std::string& path) { WriteFile(path, body); }, true, nullptr},
        {"nothingThere", false, [](const std::string&) {}, false, nullptr},
        {"fifoNamedLikeThePackage", false,
         [](const std::string& path) { ASSERT_EQ(mkfifo(path.c_str(), 0600), 0); }, false, "not a regular file"},
        {"linkToAVerifiedCopy", false,
         [&](const std::string& path) { ASSERT_EQ(symlink(elsewhere.c_str(), path.c_str()), 0); }, false,
         "a symbolic link"},
        {"anotherUsersVerifiedFile", true,
         [&](const std::string& path) {
             WriteFile(path, body);
             ASSERT_EQ(chown(path.c_str(), 65534, 65534), 0);
         },
         false, "it belongs to another user"},
        {"completePartIsNoPackage", false, [&](const std::string& path) { WriteFile(path + ".part", body); }, false,
         nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Only root may give a file to another user, so without root this case cannot be set up
        // and is passed over.
        if (c.needsRoot && geteuid() != 0)
            continue;
        const std::string folder = MakeTempFolder(c.name);
        const std::string path = folder + "/pkg.tar.xz";
        c.plant(path);
        UseDownloadFolder(folder);
        const size_t requestsBefore = server.RequestCount("/p/pkg.tar.xz");
        ComponentManager::Component* component =
            AddComponent("T", server.Url("/p/pkg.tar.xz"), Md5Of(body).c_str(), body.size());

        s_offered.clear();
        StdoutCapture output;
        RunPass();
        SettleTransfers();
        const std::string out = output.Finish();

        EXPECT_TRUE(component->downloaded) << out;
        EXPECT_EQ(component->reused, c.reused);
        EXPECT_EQ(server.RequestCount("/p/pkg.tar.xz") - requestsBefore, c.reused ? 0u : 1u);
        // Counts what came over the network for this package, so a reused one stays at 0 although
        // its size is known.
        EXPECT_EQ(component->bytesDownloaded, c.reused ? 0u : body.size());
        EXPECT_EQ(CountOf(out, "Using existing '" + path + "'\n"), c.reused ? 1u : 0u) << out;
        EXPECT_EQ(CountOf(out, "Not using '"), c.notUsing ? 1u : 0u) << out;
        if (c.notUsing) {
            EXPECT_NE(out.find("Not using '" + path + "': " + c.notUsing + "\n"), std::string::npos) << out;
        }
        // One offer for each pass, whether the package was reused or fetched. The entry is read by
        // index below, hence the ASSERT.
        ASSERT_EQ(s_offered.size(), 1u);
        EXPECT_TRUE(s_offered[0].open);
        EXPECT_TRUE(s_offered[0].isTheFileAtPath);
        EXPECT_TRUE(s_offered[0].contents == body);
        EXPECT_EQ(s_offered[0].offset, 0);
        // The descriptor was open during the offer and is -1 now, so the queue closed it and
        // cleared the field once the callback had returned.
        EXPECT_EQ(component->fd, -1);
        EXPECT_EQ(ReadFile(elsewhere), body) << "a link's target is never written";
        // Nothing else may remain: no part, and neither the fifo nor the link under the package's
        // name, since the reading above found the verified body there.
        EXPECT_EQ(ListFolder(folder), std::set<std::string>{"pkg.tar.xz"});
        ComponentManager::Cleanup();
    }
}

// Each reused package ends in the frame that started it, and the queue takes
// the next one in a loop, hashed or not: the stack stays as it is.
TEST_F(ConsoleQueueTest, TensOfThousandsOfReusedPackagesNeedNoDeeperStack)
{
    // The two cases take different ways through the queue: without a digest a package is done at
    // once, with one it waits for its hash. The second way costs more for each package, so it gets
    // fewer of them.
    struct Case {
        const char* name;
        size_t packages;
        bool withDigest; // hashed on a thread, the result handed back through the loop
    } cases[] = {{"withoutDigests", 20000, false}, {"withDigests", 3000, true}};
    const std::string body = "small package";
    const std::string md5 = Md5Of(body);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string folder = MakeTempFolder(c.name);
        UseDownloadFolder(folder);
        for (size_t i = 0; i < c.packages; ++i) {
            // Every package needs a file name of its own, or all the components would share one
            // file. The contents may be the same, which lets one digest serve them all.
            const std::string name = "p" + std::to_string(i) + ".pkg";
            WriteFile(folder + "/" + name, body);
            AddComponent("P", server.Url("/" + name), c.withDigest ? md5.c_str() : nullptr, body.size());
        }
        StdoutCapture output;
        ComponentDownloader::DoDownloadComponents();
        ASSERT_TRUE(PumpUntil([] { return ComponentDownloader::DoneDownloading(); }, 240));
        const std::string out = output.Finish();
        EXPECT_EQ(CountOf(out, "Using existing '"), c.packages);
        // A single request would mean that some package was not taken from the folder.
        EXPECT_EQ(server.TotalRequests(), 0u);
        size_t open = 0;
        // Adds 1 for each component that still holds a descriptor. Thousands left open would soon
        // reach the limit a process has for open files.
        for (ComponentManager::Component* component : ComponentManager::InstallList())
            open += component->fd != -1;
        EXPECT_EQ(open, 0u) << "no package stays open while it waits for its installation";
        ComponentManager::Cleanup();
    }
}

// Called by a timer, it keeps the longest time between two calls. Starting from 0 with ticks at 10
// and 250 ms, the gaps are 10 and 240 ms, and 240 ms stays as the result: for that long the loop
// dispatched nothing.
gboolean RecordGap(gpointer data)
{
    auto* gaps = static_cast<std::pair<gint64, gint64>*>(data); // last tick, longest gap
    const gint64 now = g_get_monotonic_time();
    gaps->second = std::max(gaps->second, now - gaps->first);
    gaps->first = now;
    return G_SOURCE_CONTINUE;
}

// A package of hundreds of MB is hashed beside the main loop, which goes on
// dispatching; Cancel during the hash ends the pass at once.
TEST_F(ConsoleQueueTest, LargeReusedPackageIsHashedWithoutHoldingTheMainLoop)
{
    const std::string folder = MakeTempFolder("large");
    const std::string path = folder + "/large.pkg";
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    const off_t size = 384 * 1024 * 1024; // sparse: read at memory speed, so the hash takes a moment, not minutes
    // Extends the empty file to its full size without writing data. The gap reads as zeros, which
    // is why the digest below can be computed from a block of zeros used 384 times.
    ASSERT_EQ(ftruncate(fd, size), 0);
    close(fd);
    GChecksum* checksum = g_checksum_new(G_CHECKSUM_MD5);
    const std::string zeros(1024 * 1024, '\0');
    for (off_t done = 0; done < size; done += zeros.size())
        g_checksum_update(checksum, reinterpret_cast<const guchar*>(zeros.data()), zeros.size());
    // The text belongs to the checksum and goes with it, so it is copied into a string before the
    // free.
    const std::string md5 = g_checksum_get_string(checksum);
    g_checksum_free(checksum);
    UseDownloadFolder(folder);

    struct Case {
        const char* name;
        bool cancel;
    } cases[] = {{"hashedToTheEnd", false}, {"cancelledWhileHashing", true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ComponentManager::Component* component = AddComponent("Large", server.Url("/large.pkg"), md5.c_str(), size);
        std::pair<gint64, gint64> gaps(g_get_monotonic_time(), 0);
        StdoutCapture output;
        ComponentDownloader::DoDownloadComponents();
        // A size other than 0 shows that the pass has taken up the package, so the measurement
        // below covers the hashing and not the start.
        ASSERT_TRUE(PumpUntil([] { return ComponentDownloader::CurrentSize() != 0; }, 10));
        // Set again so that the time spent waiting for the start does not count as the first gap.
        gaps.first = g_get_monotonic_time();
        const guint ticker = g_timeout_add(10, RecordGap, &gaps);
        gint64 cancelledAt = 0;
        if (c.cancel) {
            // Lets the hash get under way, so that Cancel meets it in the middle. The longer
            // pumping after Cancel gives a late result the chance to arrive, which the checks on
            // the output and the component would then show.
            PumpFor(0.05);
            cancelledAt = g_get_monotonic_time();
            ComponentDownloader::CancelPass();
            PumpFor(0.5);
        } else {
            EXPECT_TRUE(PumpUntil([] { return ComponentDownloader::DoneDownloading(); }, 60));
        }
        // The timer writes into gaps, a local variable, so it has to go before the variable does.
        g_source_remove(ticker);
        // Timed because Cleanup would take noticeably longer if it had to wait for a hash that was
        // still running.
        const gint64 cleanupStart = g_get_monotonic_time();
        ComponentDownloader::Cleanup();
        const gint64 cleanupTook = g_get_monotonic_time() - cleanupStart;
        const std::string out = output.Finish();

        // The timer is due every 10 ms, so 200 ms leaves room for a busy machine but not for a
        // hash of 384 MB on the main loop.
        EXPECT_LT(gaps.second, 200 * 1000) << "longest gap between ticks, in microseconds";
        EXPECT_EQ(component->downloaded, !c.cancel) << out;
        EXPECT_EQ(CountOf(out, "Using existing '" + path + "'\n"), c.cancel ? 0u : 1u) << out;
        EXPECT_EQ(server.TotalRequests(), 0u);
        if (c.cancel) {
            // A cancelled pass has ended, but it does not count as done.
            EXPECT_FALSE(ComponentDownloader::DoneDownloading());
            EXPECT_LT(cleanupTook, G_USEC_PER_SEC / 2) << "the hash had stopped";
            EXPECT_GT(cancelledAt, 0);
        }
        ComponentManager::Cleanup();
        // The next case uses the same file and the same queue, so the state of this pass is reset
        // and the events still waiting are dispatched first.
        ComponentDownloader::Reset();
        DrainEvents();
    }
}

// No thread is started in the child: the component fails before any transfer.
// The failure stops the pass; the run's end then leaves no package folder.
TEST_F(ConsoleQueueTest, UnattendedFailureStopsThePassAndTheRunLeavesNoPackageFolder)
{
    // The address ends in a slash and so gives no file name to save under, which makes the
    // component fail without any request.
    AddComponent("Nameless", server.Url("/"), nullptr, 1);
    const std::string outPath = MakeTempFolder("child") + "/out";
    // Text still in the buffer would be copied into the child by fork and could come out twice.
    fflush(stdout);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // The child must leave the private test folders to its parent.
        setenv("ORVEX_KEEP_TEST_FILES", "1", 1);
        // Status 3 tells a failed redirection apart from the two results the parent cares about: 0
        // for a pass that did not stop, 1 for the run ending as failed.
        if (!freopen(outPath.c_str(), "w", stdout))
            _exit(3);
        ComponentDownloader::DownloadAllComponents();
        if (!ComponentDownloader::StoppedAfterFailure())
            _exit(0);
        // _exit skips the exit handlers and the rest of the test program, which belong to the
        // parent. It writes out no buffered text either, so the message the parent looks for must
        // have been flushed by then.
        _exit(EndConsoleRun(RunOutcome::Failed));
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    // A child killed by a signal has no exit status, so this must hold before the status is read.
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 1);
    const std::string out = ReadFile(outPath);
    EXPECT_NE(out.find("Error downloading '" + server.Url("/") + "' to '"), std::string::npos) << out;
    // The parent never learns the name of the child's folder, so it looks through the temporary
    // directory for the prefix.
    GDir* temporary = g_dir_open(g_get_tmp_dir(), 0, nullptr);
    ASSERT_NE(temporary, nullptr);
    while (const char* name = g_dir_read_name(temporary))
        EXPECT_FALSE(g_str_has_prefix(name, "orvex-packages-")) << name << " left behind";
    g_dir_close(temporary);
}

} // namespace
