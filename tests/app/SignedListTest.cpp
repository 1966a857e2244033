// Component lists signed with the real minisign tool, checked by the real
// executable: a list is used only with a good signature of a trusted key, the
// next settings URL is tried otherwise, and a local list needs its signature
// unless --allow-unsigned is given. Over plain HTTP, bytes changed on the way
// are refused, and a caching proxy serves a signed release safely.
#include <gtest/gtest.h>

#include <glib.h>
#include <glib/gstdio.h>

#include <string>
#include <vector>

#include "SampleRelease.h"
#include "TestServer.h"
#include "support/AlteringProxy.h"
#include "support/CachingProxy.h"
#include "support/ServedRelease.h"
#include "support/TestSupport.h"

using namespace testing_support;

namespace {

const char* const kNoValidList = "Unable to download any valid component lists, aborting\n";

// A key pair of minisign's, without a password.
struct KeyPair {
    std::string publicKey;
    std::string secretKey;
};

bool MinisignIsThere()
{
    g_autofree char* found = g_find_program_in_path("minisign");
    return found != nullptr;
}

bool MakeKeyPair(const std::string& folder, const std::string& name, KeyPair& pair)
{
    pair.publicKey = folder + "/" + name + ".pub";
    pair.secretKey = folder + "/" + name + ".key";
    ProgramRun run;
    return RunProgram({"minisign", "-G", "-W", "-p", pair.publicKey, "-s", pair.secretKey}, run).exitStatus == 0;
}

// legacy: the signature over the file itself ("Ed") instead of over its BLAKE2b-512 ("ED").
bool Sign(const std::string& file, const KeyPair& pair, const std::string& trustedComment, bool legacy = false)
{
    std::vector<std::string> argv = {"minisign", "-S", "-s", pair.secretKey, "-m", file, "-t", trustedComment};
    if (legacy)
        argv.push_back("-l");
    ProgramRun run;
    return RunProgram(argv, run).exitStatus == 0;
}

class SignedList : public ServedReleaseTest {
protected:
    void SetUp() override
    {
        if (!MinisignIsThere())
            GTEST_SKIP() << "the minisign tool is not installed (apt-get install minisign)";
        ServedReleaseTest::SetUp();
        keys = MakeTempFolder("keys");
        ASSERT_TRUE(MakeKeyPair(keys, "trusted", trusted));
        ASSERT_TRUE(MakeKeyPair(keys, "other", other));
        list = ReadFile(release->componentListPath);
    }

    // Serves text as NAME in the release's folder, signed as sign says.
    std::string Publish(const std::string& name, const std::string& text)
    {
        const std::string path = release->folder + "/" + name;
        WriteFile(path, text);
        published.push_back(path);
        published.push_back(path + ".minisig");
        return server.Url("/" + name);
    }

    void TearDown() override
    {
        for (const std::string& path : published)
            g_unlink(path.c_str());
    }

    ProgramResult ListWith(const std::vector<std::string>& urls, std::vector<std::string> extra = {})
    {
        std::string settingsText = "[settings]\n";
        for (size_t i = 0; i < urls.size(); ++i)
            settingsText += "url" + std::to_string(i) + "=" + urls[i] + "\n";
        WriteFile(settings, settingsText);
        ProgramRun run;
        run.arguments = {"-L", "--inifile", settings, "--trusted-key", trusted.publicKey};
        run.arguments.insert(run.arguments.end(), extra.begin(), extra.end());
        return RunOrvexSetup(run);
    }

    std::string keys;
    KeyPair trusted;
    KeyPair other;
    std::string list;
    std::vector<std::string> published;
};

// One list URL, signed (or not) in each way a user could meet.
TEST_F(SignedList, OnlyAGoodSignatureOfATrustedKeyMakesTheListUsable)
{
    struct Case {
        const char* name;
        const char* signer;         // "trusted", "other" or "" (no signature)
        const char* trustedComment;
        bool changedAfterSigning;
        const char* cause;          // empty: the list is used
        bool legacy = false;
    } cases[] = {
        {"good", "trusted", "release list", false, ""},
        {"goodOverTheWholeFile", "trusted", "release list", false, "", true},
        {"goodWithAFutureExpiry", "trusted", "expires:4102444800 release list", false, ""},
        {"none", "", "", false, "not signed by a trusted key"},
        {"anotherKey", "other", "release list", false, "not signed by a trusted key"},
        {"changedAfterSigning", "trusted", "release list", true, "signature does not match"},
        {"changedAfterSigningOverTheWholeFile", "trusted", "release list", true, "signature does not match", true},
        {"expired", "trusted", "expires:1000000000", false, "expired on 2001-09-09 01:46:40 UTC"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string name = std::string(c.name) + ".ini";
        const std::string url = Publish(name, list);
        const std::string path = release->folder + "/" + name;
        if (*c.signer) {
            ASSERT_TRUE(Sign(path, std::string(c.signer) == "trusted" ? trusted : other, c.trustedComment, c.legacy));
        }
        if (c.changedAfterSigning)
            WriteFile(path, list + "[Extra]\ntitle=Extra\n");

        ProgramResult result = ListWith({url});
        if (!*c.cause) {
            EXPECT_EQ(result.exitStatus, 0) << result.out;
            EXPECT_NE(result.out.find("Available components"), std::string::npos) << result.out;
            EXPECT_EQ(result.out.find("not verified"), std::string::npos) << result.out;
            continue;
        }
        EXPECT_EQ(result.exitStatus, 1) << result.out;
        EXPECT_NE(result.out.find("Could not use '" + url + "': " + c.cause + "\n"), std::string::npos)
            << result.out;
        EXPECT_NE(result.out.find(kNoValidList), std::string::npos) << result.out;
    }
}

// A trusted comment altered after signing: the global signature no longer holds.
TEST_F(SignedList, AlteredTrustedCommentDoesNotMatch)
{
    const std::string url = Publish("comment.ini", list);
    const std::string signature = release->folder + "/comment.ini.minisig";
    ASSERT_TRUE(Sign(release->folder + "/comment.ini", trusted, "expires:1000000000"));
    std::string text = ReadFile(signature);
    const size_t at = text.find("expires:1000000000");
    ASSERT_NE(at, std::string::npos);
    text.replace(at, 18, "expires:4102444800");
    WriteFile(signature, text);

    ProgramResult result = ListWith({url});
    EXPECT_EQ(result.exitStatus, 1);
    EXPECT_NE(result.out.find("Could not use '" + url + "': signature does not match\n"), std::string::npos)
        << result.out;
}

// An unsigned first URL is passed over for the signed second, and the saved
// copy keeps the signature that holds for it.
TEST_F(SignedList, NextUrlIsTriedAndTheSavedListKeepsItsSignature)
{
    const std::string unsignedUrl = Publish("unsigned.ini", list);
    const std::string signedUrl = Publish("signed.ini", list);
    ASSERT_TRUE(Sign(release->folder + "/signed.ini", trusted, "release list"));
    const std::string saved = MakeTempFolder("saved") + "/components.ini";

    ProgramResult result = ListWith({unsignedUrl, signedUrl}, {"--save-component-list", saved});
    EXPECT_EQ(result.exitStatus, 0) << result.out;
    EXPECT_EQ(server.RequestCount("/unsigned.ini.minisig"), 1u);
    EXPECT_EQ(server.RequestCount("/signed.ini.minisig"), 1u);
    EXPECT_EQ(ReadFile(saved), list);
    EXPECT_EQ(ReadFile(saved + ".minisig"), ReadFile(release->folder + "/signed.ini.minisig"));
}

// --use-component-list FILE looks for FILE.minisig beside it.
TEST_F(SignedList, LocalListNeedsItsSignatureUnlessUnsignedIsAllowed)
{
    const std::string folder = MakeTempFolder("local");
    const std::string signedList = folder + "/signed.ini";
    const std::string unsignedList = folder + "/unsigned.ini";
    WriteFile(signedList, list);
    WriteFile(unsignedList, list);
    ASSERT_TRUE(Sign(signedList, trusted, "release list"));
    struct Case {
        const char* name;
        std::string list;
        bool allowUnsigned;
        int exitStatus;
        std::string said; // in standard output
    } cases[] = {
        {"signed", signedList, false, 0, "Available components"},
        {"unsigned", unsignedList, false, 1, "Could not use '" + unsignedList + "': not signed by a trusted key\n"},
        {"unsignedAllowed", unsignedList, true, 0, "Available components"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ProgramRun run;
        run.arguments = {"-L", "--use-component-list", c.list, "--trusted-key", trusted.publicKey};
        if (c.allowUnsigned)
            run.arguments.push_back("--allow-unsigned");
        ProgramResult result = RunOrvexSetup(run);
        EXPECT_EQ(result.exitStatus, c.exitStatus) << result.out;
        EXPECT_NE(result.out.find(c.said), std::string::npos) << result.out;
    }
}

// A signed list vouches for a package only through its digests.
TEST_F(SignedList, PackageWithoutDigestInASignedListFails)
{
    g_autoptr(GKeyFile) keyfile = g_key_file_new();
    ASSERT_TRUE(g_key_file_load_from_data(keyfile, list.c_str(), list.size(), G_KEY_FILE_NONE, nullptr));
    g_key_file_remove_key(keyfile, "Orvex", "md5", nullptr);
    g_key_file_remove_key(keyfile, "Orvex", "sha256", nullptr);
    g_autofree char* text = g_key_file_to_data(keyfile, nullptr, nullptr);
    const std::string url = Publish("nodigest.ini", text);
    ASSERT_TRUE(Sign(release->folder + "/nodigest.ini", trusted, "release list"));
    WriteFile(settings, "[settings]\nsample=" + url + "\n");

    ProgramRun run;
    run.arguments = {"-u", "--accept-license", "--inifile", settings, "--trusted-key", trusted.publicKey,
                     "--install-location", MakeTempFolder("target") + "/Orvex", "--components", "Orvex"};
    ProgramResult result = RunOrvexSetup(run);
    EXPECT_EQ(result.exitStatus, 1) << result.out;
    const std::string packageUrl = server.Url("/" + PackageOf(*release, "Orvex"));
    EXPECT_NE(result.out.find("No checksum for '" + packageUrl + "' in a signed list\n"), std::string::npos)
        << result.out;
}

// A hop on the plain HTTP path that changes bytes: a changed list is refused
// and the next settings URL used; a changed package fails its digest. Every
// URL goes through the proxy, which changes only the path the case names.
TEST_F(SignedList, BytesChangedOnThePathAreRefused)
{
    const std::string firstUrl = Publish("first.ini", list);
    const std::string secondUrl = Publish("second.ini", list);
    ASSERT_TRUE(Sign(release->folder + "/first.ini", trusted, "release list"));
    ASSERT_TRUE(Sign(release->folder + "/second.ini", trusted, "release list"));
    const std::string package = PackageOf(*release, "Orvex");
    const std::string md5 = Md5OfFile(release->folder + "/" + package);
    struct Case {
        const char* name;
        std::vector<std::string> urls;
        std::string altered; // the path whose responses the proxy changes
        int exitStatus;
        std::vector<std::string> said; // in standard output
    } cases[] = {
        {"listWithNoOtherUrl", {firstUrl}, "/first.ini", 1,
         {"Could not use '" + firstUrl + "': signature does not match\n", kNoValidList}},
        {"listThenTheNextUrl", {firstUrl, secondUrl}, "/first.ini", 0,
         {"Successfully downloaded " + secondUrl + " => ", "Installation succeeded!"}},
        {"package", {firstUrl, secondUrl}, "/" + package, 1,
         {"Checksum for downloaded '", "/" + package + "' (", ") doesn't match expectation (" + md5 + ")\n"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        AlteringProxy proxy(60);
        proxy.Alter(c.altered);
        std::string settingsText = "[settings]\n";
        for (size_t i = 0; i < c.urls.size(); ++i)
            settingsText += "url" + std::to_string(i) + "=" + c.urls[i] + "\n";
        WriteFile(settings, settingsText);
        const std::string target = MakeTempFolder("target") + "/Orvex";
        ProgramRun run;
        run.arguments = {"-u", "--accept-license", "--inifile", settings, "--trusted-key", trusted.publicKey,
                         "--install-location", target, "--components", "Orvex"};
        run.environment = {{"http_proxy", proxy.Url()}, {"no_proxy", ""}, {"NO_PROXY", ""}};

        ProgramResult result = RunOrvexSetup(run);

        EXPECT_EQ(result.exitStatus, c.exitStatus) << result.out;
        for (const std::string& text : c.said)
            EXPECT_NE(result.out.find(text), std::string::npos) << text << "\n" << result.out;
        EXPECT_GE(proxy.Altered(), 1u);
        EXPECT_EQ(PathExists(target + "/Editor/Orvex"), c.exitStatus == 0) << result.out;
    }
}

// Behind a caching proxy over plain HTTP, a second run is served the signed
// release's packages from the cache and still verifies all of it: the origin
// is asked again for the list and its signature only.
TEST_F(SignedList, CachingProxyServesASignedReleaseToASecondRun)
{
    std::string skipReason;
    const std::unique_ptr<CachingProxy> proxy = CachingProxy::Start(skipReason);
    if (!proxy)
        GTEST_SKIP() << skipReason;
    ASSERT_TRUE(proxy->Ready()) << proxy->Output();
    ASSERT_TRUE(Sign(release->componentListPath, trusted, "release list"));
    published.push_back(release->componentListPath + ".minisig");
    g_autofree char* listName = g_path_get_basename(release->componentListPath.c_str());
    const std::string listPath = std::string("/") + listName;
    const std::vector<std::string> packages = {PackageOf(*release, "Orvex"), PackageOf(*release, "Documentation")};

    for (int run = 1; run <= 2; ++run) {
        SCOPED_TRACE(run);
        const std::string target = MakeTempFolder("target") + "/Orvex";
        ProgramRun install;
        install.arguments = {"-u", "--accept-license", "--inifile", settings, "--trusted-key", trusted.publicKey,
                             "--install-location", target, "--components", "Orvex,Documentation"};
        install.environment = {{"http_proxy", proxy->Url()}, {"no_proxy", ""}, {"NO_PROXY", ""}};

        ProgramResult result = RunOrvexSetup(install);

        EXPECT_EQ(result.exitStatus, 0) << result.out;
        EXPECT_NE(result.out.find("Installation succeeded!"), std::string::npos) << result.out;
        EXPECT_TRUE(PathExists(target + "/Editor/Orvex"));
        EXPECT_TRUE(PathExists(target + "/Editor/Data/Documentation/index.html"));
        EXPECT_EQ(server.RequestCount(listPath), static_cast<size_t>(run));
        EXPECT_EQ(server.RequestCount(listPath + ".minisig"), static_cast<size_t>(run));
        for (const std::string& package : packages)
            EXPECT_EQ(server.RequestCount("/" + package), 1u) << package;
    }
}

} // namespace
