/*
 * Checks how a component list is found through a settings file, downloaded, loaded and saved.
 * SettingsRetrieval runs the real program in list mode against a local TestServer and judges it by
 * its exit status, its output, the requests counted by the server and what remains in a private
 * temporary folder. DownloadedList starts the managers inside the test process instead and looks
 * at the package URLs of the resulting records. There the download manager must be initialized
 * before the component manager, and events must be pumped until the list is ready.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "TestServer.h"
#include "app/Lifecycle.h"
#include "catalogue/ComponentManager.h"
#include "common/MainLoop.h"
#include "common/RunOutput.h"
#include "download/DownloadManager.h"
#include "support/CatalogueFixtures.h"
#include "support/EventPump.h"
#include "support/Folders.h"
#include "support/OptionFixtures.h"
#include "support/ServedRelease.h"
#include "support/TestSupport.h"

using testing_support::ListFolder;
using testing_support::MakeTempFolder;
using testing_support::ProgramResult;
using testing_support::ProgramRun;
using testing_support::Reply;
using testing_support::RunOrvexSetup;
using testing_support::WriteFile;
using testing_support::ReadFile;

namespace {

// The package URL is relative, so the in-process tests can see which base was put before it.
const char* const kServedList = "[Served]\ndescription=from the server\nurl=pkg/x.tar.xz\n";
// Neither a group header, a comment nor a key with a value, so the key file parser rejects it even
// though the download itself succeeds.
const char* const kNotAKeyFile = "<html>this is no component list</html>\n";

// Each comparison adds 0 or 1. A line shorter than the prefix does not match, and an empty prefix
// counts every line.
size_t CountLinesStartingWith(const std::string& text, const std::string& prefix)
{
    size_t count = 0;
    for (const std::string& line : testing_support::SplitLines(text))
        count += line.compare(0, prefix.size(), prefix) == 0;
    return count;
}

// List mode against the real executable, with a private temporary folder so
// that the list's temporary file can be seen (or its absence checked).
class SettingsRetrieval : public ::testing::Test {
protected:
    // Takes pairs in a vector because the order of the keys is part of what is tested; a map would
    // sort them. The extra text goes after the settings group, so it can add further groups. Each
    // call overwrites the same settings.ini.
    std::string Settings(const std::vector<std::pair<std::string, std::string>>& keys, const std::string& extra = "")
    {
        std::string text = "[settings]\n";
        for (const auto& key : keys)
            text += key.first + "=" + key.second + "\n";
        std::string path = folder + "/settings.ini";
        WriteFile(path, text + extra);
        return path;
    }

    // Reads tmpdir at the time of the call, so a test can point it elsewhere first. The time limit
    // has to leave room for the waits between retries.
    ProgramResult ListWith(std::vector<std::string> arguments)
    {
        ProgramRun run;
        run.arguments = {"--list-components"};
        run.arguments.insert(run.arguments.end(), arguments.begin(), arguments.end());
        run.environment["TMPDIR"] = tmpdir;
        run.timeoutSeconds = 60;
        return RunOrvexSetup(run);
    }

    // Stops after the folder's slash because the name of the temporary file differs from run to
    // run; callers use this as a prefix or search for it.
    std::string SuccessLine(const std::string& url) { return "Successfully downloaded " + url + " => " + tmpdir + "/"; }

    TestServer server{60};
    // GoogleTest builds a new fixture object for each test, so folders and server request counts
    // are not shared between tests.
    std::string folder = MakeTempFolder("settings");
    std::string tmpdir = MakeTempFolder("tmpdir");
};

// "zeta" stands before "alpha", so trying the keys in sorted order would never request the missing
// file. The URL in the other group must not be requested at all.
TEST_F(SettingsRetrieval, KeysAreTriedInFileOrderWhateverTheirNames)
{
    server.Add("/dir/list.ini", Reply(kServedList));
    std::string settings = Settings({{"zeta", server.Url("/missing.ini")}, {"alpha", server.Url("/dir/list.ini")}},
                                    "[other]\nx=" + server.Url("/other.ini") + "\n");

    ProgramResult result = ListWith({"--inifile", settings});
    EXPECT_EQ(result.exitStatus, 0) << result.out;
    EXPECT_NE(result.out.find(SuccessLine(server.Url("/dir/list.ini"))), std::string::npos) << result.out;
    EXPECT_NE(result.out.find(" ( ) Served: from the server\n"), std::string::npos) << result.out;
    // One request each: the missing file is not retried, and the search goes on to the next key.
    EXPECT_EQ(server.RequestCount("/missing.ini"), 1u);
    EXPECT_EQ(server.RequestCount("/dir/list.ini"), 1u);
    EXPECT_EQ(server.RequestCount("/other.ini"), 0u);
    EXPECT_TRUE(ListFolder(tmpdir).empty()) << "the temporary list file is removed once loaded";
}

// A transfer can succeed and still give no usable list. Both URLs therefore report a successful
// download, and only the second one ends the search.
TEST_F(SettingsRetrieval, TextThatIsNoKeyFileFallsBackToTheNextUrlInTheSameFile)
{
    server.Add("/first.ini", Reply(kNotAKeyFile));
    server.Add("/second.ini", Reply(kServedList));
    std::string settings = Settings({{"a", server.Url("/first.ini")}, {"b", server.Url("/second.ini")}});

    ProgramResult result = ListWith({"--inifile", settings});
    EXPECT_EQ(result.exitStatus, 0) << result.out;
    std::vector<std::string> lines = testing_support::SplitLines(result.out);
    ASSERT_GE(lines.size(), 2u) << result.out;
    std::string first = SuccessLine(server.Url("/first.ini"));
    std::string second = SuccessLine(server.Url("/second.ini"));
    ASSERT_EQ(lines[0].compare(0, first.size(), first), 0) << result.out;
    ASSERT_EQ(lines[1].compare(0, second.size(), second), 0) << result.out;
    // With the part that depends on the URL cut off, only the file name is left, and it must be
    // the same for both downloads.
    EXPECT_EQ(lines[0].substr(first.size()), lines[1].substr(second.size())) << "one temporary file for every URL";
    EXPECT_NE(result.out.find(" ( ) Served: from the server\n"), std::string::npos);
}

// A failing URL is retried only when its failure may pass (a server error);
// the run then names every URL with its cause before it gives up.
TEST_F(SettingsRetrieval, EveryUrlFailingEndsTheRunWithoutFurtherRequests)
{
    server.Add("/missing.ini", Reply("gone", "HTTP/1.1 404 Not Found"));
    server.Add("/broken.ini", Reply(kNotAKeyFile));
    server.Add("/error.ini", Reply("oops", "HTTP/1.1 500 Internal Server Error"));
    // The request count includes the first try. A 404 and an unparsable body are final after one
    // request, while the 500 gets one try and four retries, which makes 1 + 1 + 5 = 7 in total.
    struct Case {
        const char* path;
        size_t requests;
        const char* cause;
    } cases[] = {
        {"/missing.ini", 1, "HTTP 404"},
        {"/broken.ini", 1, "not a component list"},
        {"/error.ini", 5, "HTTP 500"},
    };
    std::string settings = Settings({{"k1", server.Url("/missing.ini")},
                                     {"k2", server.Url("/broken.ini")},
                                     {"k3", server.Url("/error.ini")}});

    ProgramResult result = ListWith({"--inifile", settings});
    EXPECT_EQ(result.exitStatus, 1);
    std::vector<std::string> lines = testing_support::SplitLines(result.out);
    ASSERT_GE(lines.size(), 4u) << result.out;
    EXPECT_EQ(lines.back(), "Unable to download any valid component lists, aborting");
    EXPECT_EQ(result.out.find("Available components"), std::string::npos);
    EXPECT_EQ(server.TotalRequests(), 7u);
    EXPECT_EQ(CountLinesStartingWith(result.out, "Retrying '" + server.Url("/error.ini") + "' in "), 4u)
        << result.out;
    for (size_t i = 0; i < 3; ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(c.path);
        EXPECT_EQ(server.RequestCount(c.path), c.requests);
        // The causes stand directly above the final line, in the order of the settings keys: with
        // 10 lines they are at indexes 6, 7 and 8, and the abort is at 9.
        EXPECT_EQ(lines[lines.size() - 4 + i], "Could not use '" + server.Url(c.path) + "': " + c.cause);
    }
    EXPECT_TRUE(ListFolder(tmpdir).empty()) << "the temporary list file goes whatever the outcome";
}

// A busy server is waited for, as long as it asks, before the next URL is tried.
TEST_F(SettingsRetrieval, BusyListServerIsRetriedBeforeTheNextUrl)
{
    const std::string served = MakeTempFolder("served");
    WriteFile(served + "/list.ini", kServedList);
    server.ServeDirectory(served);
    // The fault replaces the first two answers for the list, after which the real file is served:
    // three requests in all, and none for the fallback.
    Fault busy;
    busy.statusLine = "HTTP/1.1 503 Service Unavailable";
    busy.headers = {"Retry-After: 1"};
    busy.requests = 2;
    server.AddFault("/list.ini", busy);
    server.Add("/fallback.ini", Reply(kServedList));
    std::string settings = Settings({{"a", server.Url("/list.ini")}, {"b", server.Url("/fallback.ini")}});

    ProgramResult result = ListWith({"--inifile", settings});
    EXPECT_EQ(result.exitStatus, 0) << result.out;
    const std::string retry = "Retrying '" + server.Url("/list.ini") + "' in ";
    // The second wait is 2 s although the header still asks for 1 s, so the delay grows between
    // attempts. The two lines must follow each other directly.
    EXPECT_NE(result.out.find(retry + "1 s: HTTP 503\n" + retry + "2 s: HTTP 503\n"), std::string::npos)
        << result.out;
    EXPECT_NE(result.out.find(SuccessLine(server.Url("/list.ini"))), std::string::npos) << result.out;
    EXPECT_EQ(server.RequestCount("/list.ini"), 3u);
    EXPECT_EQ(server.RequestCount("/fallback.ini"), 0u);
    EXPECT_TRUE(ListFolder(tmpdir).empty());
}

// Settings URLs and lists as an attacker would write them: other protocols are
// never fetched, a list is never longer than 16 MiB, and each failing URL is
// named with its cause before the run gives up.
TEST_F(SettingsRetrieval, HostileSettingsUrlsAndListsAreRefused)
{
    // 17 MiB of text in an otherwise valid list, so its length is the only reason to refuse it.
    const std::string longList = "[Big]\ndescription=" + std::string(17 * 1024 * 1024, 'x') + "\n";
    ScriptedReply declared = Reply(longList);
    declared.bytesPerSecond = 50 * 1000 * 1000;
    server.Add("/declared-too-long.ini", declared);
    ScriptedReply endless = Reply(longList);
    // Without a Content-Length the excess cannot be known from the headers, only noticed while the
    // body arrives; hence the different cause in the table.
    endless.omitContentLength = true;
    server.Add("/undeclared-too-long.ini", endless);
    // A perfectly usable list, so the file URL can only be refused for its protocol.
    const std::string local = folder + "/local-list.ini";
    WriteFile(local, kServedList);
    struct Case {
        const char* name;
        std::string url;
        std::string cause;
        std::string engineLine; // printed by the engine before the causes; empty: none judged
    } cases[] = {
        {"ftpUrl", "ftp://127.0.0.1:" + std::to_string(server.Port()) + "/list.ini", "not an http or https URL",
         "Download of 'ftp://127.0.0.1:" + std::to_string(server.Port()) + "/list.ini' failed 0\n"},
        {"fileUrl", "file://" + local, "not an http or https URL", "Download of 'file://" + local + "' failed 0\n"},
        {"listDeclaredTooLong", server.Url("/declared-too-long.ini"),
         "the server offers " + std::to_string(longList.size()) + " bytes; at most 16777216 are expected", ""},
        {"listTooLongWithoutLength", server.Url("/undeclared-too-long.ini"),
         "more than the 16777216 bytes expected", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string settings = Settings({{"only", c.url}});
        ProgramResult result = ListWith({"--inifile", settings});
        EXPECT_EQ(result.exitStatus, 1);
        // Searching for an empty string finds it at position 0, so the cases without an engine
        // line pass this check.
        EXPECT_NE(result.out.find(c.engineLine), std::string::npos) << result.out;
        // The cause and the abort are matched as one text, which also proves that nothing is
        // printed between them.
        EXPECT_NE(result.out.find("Could not use '" + c.url + "': " + c.cause +
                                  "\nUnable to download any valid component lists, aborting\n"),
                  std::string::npos)
            << result.out;
        EXPECT_EQ(result.out.find("Available components"), std::string::npos);
        EXPECT_TRUE(ListFolder(tmpdir).empty());
    }
    // The server may still be busy with a connection after the program has ended, so the byte
    // count is read only once it is idle.
    server.WaitUntilIdle(5000);
    // Both long bodies sent in full would come to about 34 MiB. The bound leaves room for the
    // undeclared one to run up to the limit, but not for two complete transfers.
    EXPECT_LT(server.BodyBytesSent(), 24 * 1024 * 1024) << "no transfer ran far past the bound";
}

// The padding is a well-formed key file, and the settings file even names a URL in its first
// group. Only the length can cause the refusal, and it must come before any request.
TEST_F(SettingsRetrieval, FilesLongerThan16MiBAreRefused)
{
    const std::string padding = "[padding]\nx=" + std::string(17 * 1024 * 1024, 'p') + "\n";
    const std::string settings = Settings({{"u", server.Url("/list.ini")}}, padding);
    const std::string local = folder + "/long-list.ini";
    WriteFile(local, padding);
    struct Case {
        const char* name;
        std::vector<std::string> arguments;
        std::string out;
    } cases[] = {
        {"settingsFile", {"--inifile", settings},
         "Settings file '" + settings + "' is larger than 16 MiB\nError loading settings, aborting\n"},
        {"localComponentList", {"--use-component-list", local},
         "Component list '" + local + "' is larger than 16 MiB\nError loading components from '" + local +
             "', aborting\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ProgramResult result = ListWith(c.arguments);
        EXPECT_EQ(result.exitStatus, 1);
        // Compares the entire output, so the run must say why it stopped and nothing else.
        EXPECT_EQ(result.out, c.out);
    }
    EXPECT_EQ(server.TotalRequests(), 0u);
}

// A missing file, an unparsable one, one without a settings group and one with an empty group all
// end with the same message. URLs in a group of another name do not count.
TEST_F(SettingsRetrieval, UnusableSettingsMakeNoRequestAndNoTemporaryFile)
{
    std::string url = server.Url("/list.ini");
    struct Case {
        const char* name;
        std::string settingsText; // empty: the file does not exist
        std::string expected;
    };
    const Case cases[] = {
        {"missingFile", "", "Error loading settings, aborting\n"},
        {"notAKeyFile", kNotAKeyFile, "Error loading settings, aborting\n"},
        {"noSettingsGroup", "[urls]\nfirst=" + url + "\n", "Error loading settings, aborting\n"},
        {"emptySettingsGroup", "[settings]\n[urls]\nfirst=" + url + "\n", "Error loading settings, aborting\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case has a file name of its own, so the missing file cannot be one that another
        // case wrote.
        std::string path = folder + "/" + c.name + ".ini";
        if (!c.settingsText.empty())
            WriteFile(path, c.settingsText);
        ProgramResult result = ListWith({"--inifile", path});
        EXPECT_EQ(result.exitStatus, 1);
        EXPECT_EQ(result.out, c.expected);
        // The temporary file may only be created once there is a URL to try.
        EXPECT_TRUE(ListFolder(tmpdir).empty());
    }
    EXPECT_EQ(server.TotalRequests(), 0u);
}

// The empty text stands for a missing file and has to come first: both rounds use the same path,
// and the second one creates the file. An empty file would not do, since that loads as a list
// without components.
TEST_F(SettingsRetrieval, UnreadableLocalListEndsTheRun)
{
    for (const std::string& text : {std::string(), std::string(kNotAKeyFile)}) {
        std::string path = folder + "/local.ini";
        if (!text.empty())
            WriteFile(path, text);
        ProgramResult result = ListWith({"--use-component-list", path});
        EXPECT_EQ(result.exitStatus, 1);
        EXPECT_EQ(result.out, "Error loading components from '" + path + "', aborting\n");
    }
}

// The local list comes first on the command line, so the outcome does not depend on argument order
// taking the settings file's side by being first.
TEST_F(SettingsRetrieval, InifileWinsOverLocalList)
{
    server.Add("/list.ini", Reply(kServedList));
    std::string local = folder + "/local.ini";
    WriteFile(local, "[Local]\ndescription=from the disk\n");
    std::string settings = Settings({{"u", server.Url("/list.ini")}});

    ProgramResult result = ListWith({"--use-component-list", local, "--inifile", settings});
    EXPECT_EQ(result.exitStatus, 0) << result.out;
    EXPECT_NE(result.out.find("Served: from the server"), std::string::npos);
    // The search is case-sensitive, so the path ending in local.ini would not match; only the
    // group name of the local list would.
    EXPECT_EQ(result.out.find("Local"), std::string::npos);
    EXPECT_EQ(server.RequestCount("/list.ini"), 1u);
}

// The saved file is written anew from the loaded list and is not a copy of the download: comments
// and title[de] are gone, and a blank line separates the groups. The backslash and n in the
// description stay two raw characters.
TEST_F(SettingsRetrieval, SavedListHasTheValuesWithoutCommentsOrTranslations)
{
    server.Add("/list.ini", Reply("# Release list\n[Editor]\n# the editor itself\ntitle=Editor\n"
                                  "description=Raw \\n kept\ntitle[de]=Editor DE\n[Docs]\nurl=docs.pkg\n"));
    std::string saved = folder + "/saved.ini";
    std::string settings = Settings({{"u", server.Url("/list.ini")}});

    ProgramResult result = ListWith({"--inifile", settings, "--save-component-list", saved});
    EXPECT_EQ(result.exitStatus, 0) << result.out;
    EXPECT_EQ(testing_support::ReadFile(saved),
              "[Editor]\ntitle=Editor\ndescription=Raw \\n kept\n\n[Docs]\nurl=docs.pkg\n");
}

// Saving applies to downloaded lists only. The listing is checked as well, so the absent file
// cannot be explained by a list that failed to load.
TEST_F(SettingsRetrieval, LocalListIsNeverSaved)
{
    std::string local = folder + "/local.ini";
    WriteFile(local, "[Local]\ndescription=from the disk\n");
    std::string saved = folder + "/saved.ini";
    ProgramResult result = ListWith({"--use-component-list", local, "--save-component-list", saved});
    EXPECT_EQ(result.exitStatus, 0) << result.out;
    EXPECT_NE(result.out.find(" ( ) Local: from the disk\n"), std::string::npos) << result.out;
    EXPECT_FALSE(testing_support::PathExists(saved));
}

// The parent folders do not exist, so the file cannot be created. Saving is an extra, and its
// failure must not change the exit status or the listing.
TEST_F(SettingsRetrieval, UnwritableSaveLocationIsIgnored)
{
    server.Add("/list.ini", Reply(kServedList));
    std::string settings = Settings({{"u", server.Url("/list.ini")}});
    ProgramResult result = ListWith({"--inifile", settings, "--save-component-list", folder + "/no/such/saved.ini"});
    EXPECT_EQ(result.exitStatus, 0) << result.out;
    EXPECT_NE(result.out.find("Served: from the server"), std::string::npos);
}

// A text of nothing but comments parses as a key file with no groups, so it counts as a valid list
// and not as a reason to try another URL.
TEST_F(SettingsRetrieval, DownloadedListWithoutGroupsIsAccepted)
{
    server.Add("/list.ini", Reply("# nothing offered yet\n"));
    std::string settings = Settings({{"u", server.Url("/list.ini")}});
    ProgramResult result = ListWith({"--inifile", settings});
    EXPECT_EQ(result.exitStatus, 0) << result.out;
    // Component lines start with " (", as in " ( ) Served", so none may appear, while the key line
    // is still printed.
    EXPECT_EQ(CountLinesStartingWith(result.out, " ("), 0u);
    EXPECT_NE(result.out.find("Key: '!' = required; '*' = selected by default.\n"), std::string::npos);
}

// The folder in TMPDIR does not exist, so creating the file fails before the first request. The
// run then stops although the URL itself would have worked.
TEST_F(SettingsRetrieval, UncreatableTemporaryFileEndsTheRunLikeFailedDownloads)
{
    server.Add("/list.ini", Reply(kServedList));
    std::string settings = Settings({{"u", server.Url("/list.ini")}});
    tmpdir = folder + "/no-such-folder";
    ProgramResult result = ListWith({"--inifile", settings});
    EXPECT_EQ(result.exitStatus, 1);
    // The text in the parentheses is the system's reason and can vary, so only the fixed parts on
    // both sides of it are checked.
    EXPECT_EQ(result.out.rfind("Unable to create a temporary file for the component list (", 0), 0u) << result.out;
    EXPECT_NE(result.out.find("), aborting\n"), std::string::npos) << result.out;
    // The empty prefix matches every line, so this says that the message is the only output.
    EXPECT_EQ(CountLinesStartingWith(result.out, ""), 1u) << result.out;
    EXPECT_EQ(server.TotalRequests(), 0u);
}

// In-process: the records built from a downloaded list point next to it.
class DownloadedList : public catalogue_testing::ConsoleCatalogueTest {
protected:
    void SetUp() override
    {
        ConsoleCatalogueTest::SetUp();
        catalogue_testing::ResetCatalogue();
    }
    // Downloads are shut down first, while the catalogue they deliver to is still in place; the
    // base class then resets the catalogue and restores the mode.
    void TearDown() override
    {
        DownloadManager::Cleanup();
        ConsoleCatalogueTest::TearDown();
    }

    // Initialize returns before the list has arrived, and the download goes on through the event
    // loop, so the wait has to pump events and not just sleep.
    bool WaitUntilReady()
    {
        return testing_support::PumpUntil([] { return ComponentManager::IsReady(); }, 30);
    }

    TestServer server{60};
};

// The base of package URLs comes from the parsed URL of the list: its host
// and port stay, whatever the path, query or list say.
TEST_F(DownloadedList, PackageUrlsStayOnTheListsHost)
{
    // The package URL looks like a host name but has no scheme, so it must be treated as a path
    // below the list's own folder.
    server.Add("/", Reply("[Other]\nurl=other-host.example/pkgs/x.tar.xz\n"));
    server.Add("/release/list.ini", Reply("[Other]\nurl=other-host.example/pkgs/x.tar.xz\n"));
    const std::string origin = server.Url("");
    // The base is the list URL without query, fragment and last path segment.
    // "/release/list.ini?version=6#top" leaves "/release", so the record must point to
    // "/release/other-host.example/pkgs/x.tar.xz" on the test server.
    struct Case {
        std::string listUrl;
        std::string base;
    } cases[] = {
        {origin + "?list", origin},
        {origin + "/?list", origin},
        {origin + "/release/list.ini?version=6#top", origin + "/release"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.listUrl);
        // Without this, the list of the previous case would still count as ready, and the wait
        // below would end before the new one had arrived.
        catalogue_testing::ResetCatalogue();
        std::string settings = MakeTempFolder("settings") + "/settings.ini";
        WriteFile(settings, "[settings]\nurl=" + c.listUrl + "\n");
        // The option holds a plain char pointer into this string, so the string has to stay alive
        // and unchanged while the managers use it.
        UseOption(&RunOptions::inifile, const_cast<char*>(settings.c_str()));
        // The order matters: initializing the component manager starts the download of the list,
        // which needs the download manager.
        DownloadManager::Initialize();
        ComponentManager::Initialize();
        ASSERT_TRUE(WaitUntilReady());
        ComponentManager::Component* record = ComponentManager::GetComponentForGroup("Other");
        EXPECT_EQ(record->url, c.base + "/other-host.example/pkgs/x.tar.xz");
        delete record;
    }
}

// Only the file name is dropped from the list URL. Both folder levels stay, so "pkg/x.tar.xz" ends
// up under "/release/6.3/".
TEST_F(DownloadedList, PackageUrlsAreRelativeToTheListsFolder)
{
    server.Add("/release/6.3/list.ini", Reply(kServedList));
    std::string settings = MakeTempFolder("settings") + "/settings.ini";
    WriteFile(settings, "[settings]\nurl=" + server.Url("/release/6.3/list.ini") + "\n");
    UseOption(&RunOptions::inifile, const_cast<char*>(settings.c_str()));

    DownloadManager::Initialize();
    ComponentManager::Initialize();
    ASSERT_TRUE(WaitUntilReady());
    ComponentManager::Component* record = ComponentManager::GetComponentForGroup("Served");
    EXPECT_EQ(record->url, server.Url("/release/6.3/pkg/x.tar.xz"));
    // The record was made for this call and belongs to the test.
    delete record;
}

} // namespace
