// The receipt of an install folder as something others may plant: links,
// FIFOs, folders, hard links, other users' files and oversized files are not
// trusted and are replaced by rename, never written through; entries speak
// only of files inside the folder; a new receipt keeps the list's entries
// only. In process against folders the test makes, and on the real
// executable for what a user sees.
#include <gtest/gtest.h>

#include <glib.h>
#include <glib/gstdio.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "catalogue/ComponentManager.h"
#include "install/InstallLock.h"
#include "install/Receipt.h"
#include "support/CatalogueFixtures.h"
#include "support/Folders.h"
#include "support/ServedRelease.h"
#include "support/StdoutCapture.h"
#include "support/TestSupport.h"

using namespace testing_support;

namespace {

// Tests the receipt of an install folder at two levels. The in-process fixture builds a new folder
// tree for each case, opens the install folder and puts one component in the install list; a case
// then plants something at the receipt's name, and helpers run the reading or the writing half on
// that descriptor while capturing standard output. The second fixture runs the installer against a
// served release and judges its output, exit status, requests and the files left. Receipt and
// component state is static, so each new tree resets it first, and InstallEditor must come before
// Write.
const char* const kEditorMd5 = "0123456789abcdef0123456789abcdef";
const char* const kDocsMd5 = "fedcba9876543210fedcba9876543210";
const std::string kEditorFile = "Editor/bin/orvex";
// Six bytes, so an entry that matches the file on disk carries sizes=6;.
const std::string kEditorContents = "editor";
// Well-formed key file text, so code that read it as a receipt could carry it over without a parse
// error; the marker below would then turn up in what is written.
const std::string kSecret = "[Credentials]\npassword=hunter2-secret\n";
const std::string kSecretMarker = "hunter2-secret";
const uid_t kOtherUser = 65534;
// One byte past the limit: 64 * 1024 * 1024 is 67108864, so this is 67108865. The tests reach it
// with truncate, which lengthens a file without writing the added bytes.
const off_t kOverLimit = 64 * 1024 * 1024 + 1;

// Makes both groups known components. Only the editor is put in the install list by MakeFixture;
// Docs is there so that a receipt entry can belong to a known component that is not being
// installed.
std::string ComponentList()
{
    std::string list;
    for (const auto& [group, md5] : {std::pair{"Editor", kEditorMd5}, std::pair{"Docs", kDocsMd5}})
        list += std::string("[") + group + "]\ntitle=" + group + "\nurl=" + group + ".tar.xz\nmd5=" + md5 +
                "\nsize=1\ninstalledsize=1\ninstall=true\n\n";
    return list;
}

// A receipt whose Editor entry lists these files with these sizes.
std::string ReceiptListing(const std::string& files, const std::string& sizes)
{
    // The md5 is the one ComponentList gives the editor, so a verdict on such a receipt turns on
    // the files and sizes alone. The two lists pair up by position, each item ending in a
    // semicolon.
    return std::string("[Receipt]\nversion=1\n\n[Component Editor]\nname=Editor\ntitle=Editor\nmd5=") + kEditorMd5 +
           "\nfiles=" + files + "\nsizes=" + sizes + "\n";
}

// Matches what MakeFixture puts on disk: files=Editor/bin/orvex; with sizes=6;. A case that plants
// this text and is still refused is refused for how the file stands there, not for what it says.
std::string TrustedReceipt()
{
    return ReceiptListing(kEditorFile + ";", std::to_string(kEditorContents.size()) + ";");
}

// The whole line with its newline, so that tests can compare the complete output and notice any
// extra word.
std::string IgnoredMessage(const std::string& folder, const std::string& reason)
{
    return "Ignoring the receipt '" + folder + "/" + Receipt::kFileName + "': " + reason + "\n";
}

mode_t CurrentUmask()
{
    // The mask can be read only by setting it, so it is cleared and put straight back. It belongs
    // to the whole process: a file made by another thread between the two calls would get no mask.
    const mode_t mask = umask(0);
    umask(mask);
    return mask;
}

// The folder beside the install folder where planted entries point.
struct Fixture {
    std::string root;      // holds both
    std::string folder;    // the install folder, with the editor's file
    std::string elsewhere; // outside it, with a file of the secret's content
    // Only the path: nothing stands there until a case plants it.
    std::string receipt;
    std::string secret;
};

// Owns the descriptor of the current install folder. A test may call MakeFixture once per case;
// each call closes the descriptor of the case before, and TearDown closes the last.
class ReceiptInProcess : public catalogue_testing::ConsoleCatalogueTest {
protected:
    void SetUp() override
    {
        ConsoleCatalogueTest::SetUp();
        // A fatal failure in SetUp keeps the test body from running, so no test goes on without
        // the two components.
        ASSERT_TRUE(catalogue_testing::UseComponentList(ComponentList()));
    }
    void TearDown() override
    {
        CloseFolder();
        // The receipt's state is static and outlives this fixture object, so it is dropped here or
        // the next test would start with it.
        Receipt::Reset();
        ConsoleCatalogueTest::TearDown();
    }

    Fixture MakeFixture(const std::string& hint)
    {
        CloseFolder();
        Fixture made;
        made.root = MakeTempFolder(hint);
        made.folder = made.root + "/Orvex";
        made.elsewhere = made.root + "/elsewhere";
        made.receipt = made.folder + "/" + Receipt::kFileName;
        made.secret = made.elsewhere + "/secret";
        g_mkdir_with_parents((made.folder + "/Editor/bin").c_str(), 0755);
        g_mkdir_with_parents(made.elsewhere.c_str(), 0755);
        WriteFile(made.folder + "/" + kEditorFile, kEditorContents);
        WriteFile(made.secret, kSecret);
        // Set after the contents are written; the file stays readable to the user running the
        // test, who compares it later.
        chmod(made.secret.c_str(), 0600);
        // Opened once the folder exists and before a case plants anything. O_DIRECTORY makes the
        // open fail if the path is not a folder.
        folderFd = open(made.folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        // Both resets come before the editor is added, so that a case does not start from the
        // entries or the list left by the previous one.
        Receipt::Reset();
        ComponentManager::Cleanup();
        ComponentManager::AddToInstallList(ComponentManager::GetComponentForGroup("Editor"));
        return made;
    }
    void CloseFolder()
    {
        if (folderFd != -1)
            close(folderFd);
        // Marks the descriptor as closed, so that a second call does nothing. Without it TearDown
        // could close a number that has since been given to another file.
        folderFd = -1;
    }

    // Whether the receipt shows the editor as installed, and what was said.
    bool EditorSetAside(const Fixture& fixture, std::string& out)
    {
        StdoutCapture capture;
        Receipt::SetAsideInstalledComponents(folderFd, fixture.folder.c_str());
        out = capture.Finish();
        // Both sides must agree: the editor has left the install list and is counted as unchanged.
        // MakeFixture puts just the editor in the list, so an empty list means it was set aside.
        return ComponentManager::InstallList().empty() && Receipt::Unchanged().size() == 1;
    }

    // The editor as this run installed it, with these files.
    void InstallEditor(const std::vector<std::string>& files)
    {
        // Needs a list that is not empty, since front() on an empty one is undefined. It must not
        // follow an EditorSetAside that returned true, which empties the list.
        ComponentManager::Component* editor = ComponentManager::InstallList().front();
        // Download and unpacking do not happen in these tests; the two fields are set by hand to
        // describe an editor that has been through both.
        editor->downloaded = true;
        editor->installedFiles = files;
    }

    bool Write(const Fixture& fixture, std::string& out)
    {
        StdoutCapture capture;
        const bool written = Receipt::Write(folderFd, fixture.folder.c_str());
        out = capture.Finish();
        return written;
    }

    int folderFd = -1;
};

// Output is compared whole, so a case without a reason also proves that nothing is said: a missing
// receipt is silent, and the trusted one gives only the line about the editor.
TEST_F(ReceiptInProcess, OnlyARegularFileOfOursOfAtMost64MiBIsTrusted)
{
    struct Case {
        const char* name;
        std::function<void(const Fixture&)> plant;
        const char* reason; // null: nothing is said
        bool trusted;
    } cases[] = {
        {"trusted", [](const Fixture& f) { WriteFile(f.receipt, TrustedReceipt()); }, nullptr, true},
        {"none", [](const Fixture&) {}, nullptr, false},
        {"linkToAReceiptThatWouldMatch",
         [](const Fixture& f) {
             // The file the link leads to would be accepted if it stood in the folder itself, so
             // only the link can be why it is refused.
             WriteFile(f.elsewhere + "/receipt", TrustedReceipt());
             // An ASSERT inside a lambda leaves the lambda only; the test then goes on and its
             // later checks run too.
             ASSERT_EQ(symlink((f.elsewhere + "/receipt").c_str(), f.receipt.c_str()), 0);
         },
         "it is a symbolic link", false},
        {"danglingLink", [](const Fixture& f) { ASSERT_EQ(symlink("nowhere", f.receipt.c_str()), 0); },
         "it is a symbolic link", false},
        {"folder", [](const Fixture& f) { ASSERT_EQ(mkdir(f.receipt.c_str(), 0755), 0); }, "it is a folder", false},
        {"hardLinkOfAnotherFile",
         [](const Fixture& f) {
             WriteFile(f.elsewhere + "/receipt", TrustedReceipt());
             // The name now shows a regular file of ours with matching contents, whose link count
             // is 2. The count is the one thing that tells it from the trusted case.
             ASSERT_EQ(link((f.elsewhere + "/receipt").c_str(), f.receipt.c_str()), 0);
         },
         "it has more than one link", false},
        {"over64MiB",
         [](const Fixture& f) {
             // The receipt text comes first and truncate then extends the file with zero bytes, so
             // its beginning still reads as a matching receipt.
             WriteFile(f.receipt, TrustedReceipt());
             ASSERT_EQ(truncate(f.receipt.c_str(), kOverLimit), 0);
         },
         "it is larger than 64 MiB", false},
        {"damaged", [](const Fixture& f) { WriteFile(f.receipt, "[not a receipt\n\x01"); }, "it is damaged", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Fixture fixture = MakeFixture(c.name);
        c.plant(fixture);
        std::string out;
        EXPECT_EQ(EditorSetAside(fixture, out), c.trusted);
        // The reason comes first, then the installed line, though no case expects both: trusted
        // cases have no reason.
        EXPECT_EQ(out, (c.reason ? IgnoredMessage(fixture.folder, c.reason) : std::string()) +
                           (c.trusted ? "Editor is already installed\n" : ""));
    }
}

// Each refused path but the empty one leads to a file that exists. For
// Editor/../../elsewhere/secret the walk goes into Editor, up to the install folder, up to the
// root holding both, and down into elsewhere.
TEST_F(ReceiptInProcess, EntriesSpeakOnlyOfFilesInsideTheFolder)
{
    // True sizes, 38 bytes for the secret and 6 for the editor, so that an entry is refused for
    // where its path leads and not because a size differs.
    const std::string secretSize = std::to_string(kSecret.size());
    const std::string editorSize = std::to_string(kEditorContents.size());
    struct Case {
        const char* name;
        std::string files, sizes;
        bool linkEditorFolderOutside; // Editor/out -> the folder outside
        bool installed;
    } cases[] = {
        {"fileInside", kEditorFile + ";", editorSize + ";", false, true},
        {"dotParts", "./Editor//bin/./orvex;", editorSize + ";", false, true},
        {"parentOfTheFolder", "../elsewhere/secret;", secretSize + ";", false, false},
        {"parentPartOnTheWay", "Editor/../../elsewhere/secret;", secretSize + ";", false, false},
        {"absolute", "@elsewhere@/secret;", secretSize + ";", false, false},
        {"oneOutsideBesideOneInside", kEditorFile + ";../elsewhere/secret;", editorSize + ";" + secretSize + ";",
         false, false},
        {"linkOnTheWay", "Editor/out/secret;", secretSize + ";", true, false},
        {"noFiles", "", "", false, false},
    };
    // Taken by value, because the placeholder in files is replaced below and the table is const in
    // spirit only for the other fields.
    for (Case c : cases) {
        SCOPED_TRACE(c.name);
        const Fixture fixture = MakeFixture(c.name);
        // The absolute path is known only once the fixture has made its folders, so the table
        // holds a placeholder. With a root of /tmp/x, @elsewhere@/secret; becomes
        // /tmp/x/elsewhere/secret;.
        const size_t at = c.files.find("@elsewhere@");
        if (at != std::string::npos)
            c.files.replace(at, strlen("@elsewhere@"), fixture.elsewhere);
        if (c.linkEditorFolderOutside) {
            // Editor/out/secret has no parent part and is not absolute, yet it leads through this
            // link to the secret outside.
            ASSERT_EQ(symlink(fixture.elsewhere.c_str(), (fixture.folder + "/Editor/out").c_str()), 0);
        }
        WriteFile(fixture.receipt, ReceiptListing(c.files, c.sizes));
        std::string out;
        EXPECT_EQ(EditorSetAside(fixture, out), c.installed) << out;
    }
}

TEST_F(ReceiptInProcess, WriteReplacesWhatStandsAtTheNameWithoutWritingThroughIt)
{
    struct Case {
        const char* name;
        std::function<void(const Fixture&)> plant;
        const char* reason;
    } cases[] = {
        {"linkToASecret", [](const Fixture& f) { ASSERT_EQ(symlink(f.secret.c_str(), f.receipt.c_str()), 0); },
         "it is a symbolic link"},
        {"hardLinkOfASecret", [](const Fixture& f) { ASSERT_EQ(link(f.secret.c_str(), f.receipt.c_str()), 0); },
         "it has more than one link"},
        {"secretOver64MiB",
         [](const Fixture& f) {
             // Here the secret is the receipt's own contents, so the check for the marker shows
             // that nothing of an ignored receipt is carried into the new one.
             WriteFile(f.receipt, kSecret);
             ASSERT_EQ(truncate(f.receipt.c_str(), kOverLimit), 0);
         },
         "it is larger than 64 MiB"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Fixture fixture = MakeFixture(c.name);
        c.plant(fixture);
        // No reading comes before the write in this test, so the list still holds the editor, and
        // Write itself is the first to meet the planted receipt and has to give the reason.
        InstallEditor({kEditorFile});
        std::string out;
        ASSERT_TRUE(Write(fixture, out)) << out;
        EXPECT_EQ(out, IgnoredMessage(fixture.folder, c.reason));

        struct stat info;
        // lstat looks at the name itself; stat would follow a link left in place and report the
        // secret as a regular file.
        ASSERT_EQ(lstat(fixture.receipt.c_str(), &info), 0);
        EXPECT_TRUE(S_ISREG(info.st_mode));
        EXPECT_EQ(info.st_uid, geteuid());
        // A count of one shows a new file. Writing into the hard link would have left the count at
        // 2 and changed the secret.
        EXPECT_EQ(info.st_nlink, 1u);
        // The usual mode less the umask: 0644 under a umask of 022, 0600 under 077. The mask 07777
        // also brings in the set-id and sticky bits, which must be clear.
        EXPECT_EQ(info.st_mode & 07777, 0644 & ~CurrentUmask());
        const std::string written = ReadFile(fixture.receipt);
        EXPECT_EQ(written.find(kSecretMarker), std::string::npos) << written;
        EXPECT_NE(written.find("[Component Editor]"), std::string::npos) << written;
        EXPECT_EQ(ReadFile(fixture.secret), kSecret);
        // An exact listing, so a temporary file left beside the receipt would fail the test.
        EXPECT_EQ(ListFolder(fixture.folder), (std::set<std::string>{"Editor", Receipt::kFileName}));
    }
}

TEST_F(ReceiptInProcess, WriteKeepsTheListsEntriesOnlyAndRecordsOnlyFilesInsideTheFolder)
{
    const Fixture fixture = MakeFixture("entries");
    const std::string docs = "[Component Docs]\nname=Docs\ntitle=Docs\nmd5=" + std::string(kDocsMd5) +
                             "\nfiles=Docs/index.html;\nsizes=12;\n";
    // The editor's entry is out of date, Docs is a known component, Retired is in no component
    // list, and Unrelated is not a component entry. Only the first two may come through, the
    // editor's with new values.
    WriteFile(fixture.receipt, ReceiptListing("Editor/old;", "3;") + "\n" + docs +
                                   "\n[Component Retired]\nname=Retired\nmd5=00\nfiles=Retired/a;\nsizes=1;\n"
                                   "\n[Unrelated]\nkey=value\n");
    // The receipt is read as a run starts; the editor is not installed, so it is installed again.
    std::string out;
    // Editor/old is not on disk, so the entry does not count and the editor stays in the list,
    // where InstallEditor needs it.
    ASSERT_FALSE(EditorSetAside(fixture, out));
    ASSERT_EQ(symlink(fixture.elsewhere.c_str(), (fixture.folder + "/Editor/out").c_str()), 0);
    // One good name, one through the link, the good name again, one through a parent part and one
    // absolute. Only the first may be recorded, and once.
    InstallEditor({kEditorFile, "Editor/out/secret", kEditorFile, "../elsewhere/secret", fixture.secret});
    ASSERT_TRUE(Write(fixture, out)) << out;
    // The old receipt was sound, and names left out of the new one are dropped without a word.
    EXPECT_EQ(out, "");

    g_autoptr(GKeyFile) receipt = g_key_file_new();
    ASSERT_TRUE(g_key_file_load_from_file(receipt, fixture.receipt.c_str(), G_KEY_FILE_NONE, nullptr));
    gsize groupCount = 0;
    g_auto(GStrv) groups = g_key_file_get_groups(receipt, &groupCount);
    EXPECT_EQ(std::set<std::string>(groups, groups + groupCount),
              (std::set<std::string>{"Receipt", "Component Editor", "Component Docs"}));
    // g_key_file_get_value returns the raw text, separators included, so the comparisons below
    // also settle that exactly one item is listed.
    g_autofree char* files = g_key_file_get_value(receipt, "Component Editor", "files", nullptr);
    g_autofree char* sizes = g_key_file_get_value(receipt, "Component Editor", "sizes", nullptr);
    EXPECT_STREQ(files, (kEditorFile + ";").c_str());
    EXPECT_STREQ(sizes, (std::to_string(kEditorContents.size()) + ";").c_str());
    // Docs/index.html is not on disk in this fixture, yet the entry must come through with each
    // value unchanged: it is kept as it stood, not built again from files.
    for (const char* key : {"name", "title", "md5", "files", "sizes"}) {
        SCOPED_TRACE(key);
        g_autoptr(GKeyFile) old = g_key_file_new();
        ASSERT_TRUE(g_key_file_load_from_data(old, docs.data(), docs.size(), G_KEY_FILE_NONE, nullptr));
        g_autofree char* kept = g_key_file_get_value(receipt, "Component Docs", key, nullptr);
        g_autofree char* before = g_key_file_get_value(old, "Component Docs", key, nullptr);
        EXPECT_STREQ(kept, before);
    }
}

TEST_F(ReceiptInProcess, AnotherUsersReceiptIsIgnoredAndReplaced)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "making a file of another user needs root";
    const Fixture fixture = MakeFixture("otherUser");
    WriteFile(fixture.receipt, TrustedReceipt());
    // Contents, type and link count stay those of a trusted receipt, so the owner alone decides.
    ASSERT_EQ(lchown(fixture.receipt.c_str(), kOtherUser, kOtherUser), 0);
    std::string out;
    EXPECT_FALSE(EditorSetAside(fixture, out));
    EXPECT_EQ(out, IgnoredMessage(fixture.folder, "it belongs to another user"));

    InstallEditor({kEditorFile});
    ASSERT_TRUE(Write(fixture, out)) << out;
    // The reason was given when the receipt was read above; the write that follows must not repeat
    // it.
    EXPECT_EQ(out, "");
    struct stat info;
    ASSERT_EQ(lstat(fixture.receipt.c_str(), &info), 0);
    EXPECT_TRUE(S_ISREG(info.st_mode));
    // Writing into the old file would have kept its other owner, so owner 0 shows that a new file
    // took its place.
    EXPECT_EQ(info.st_uid, 0u);
}

// What a user sees when a run meets a planted receipt: the run goes on as
// though there were none, says why once, and installs everything.
class ReceiptRun : public ServedReleaseTest {
protected:
    ProgramResult Install(const std::string& target, int timeoutSeconds = 60)
    {
        ProgramRun run;
        run.arguments = {"--unattended", "--accept-license", "--inifile", settings, "--install-location", target};
        run.timeoutSeconds = timeoutSeconds;
        return RunOrvexSetup(run);
    }
    // The server's count grows over the whole test, so callers compare it before and after a run.
    size_t EditorRequests() const { return server.RequestCount("/" + PackageOf(*release, "Orvex")); }
};

const char* const kEditorAlreadyInstalled = "Orvex Editor is already installed\n";

TEST_F(ReceiptRun, PlantedReceiptIsIgnoredAndReplacedByOneOfOurOwn)
{
    struct Case {
        const char* name;
        std::function<void(const std::string& receipt, const std::string& secret)> plant;
        const char* reason;
    } cases[] = {
        {"linkToARootOnlySecret",
         [](const std::string& receipt, const std::string& secret) {
             ASSERT_EQ(symlink(secret.c_str(), receipt.c_str()), 0);
         },
         "it is a symbolic link"},
        // Opening a FIFO for reading would wait for a writer for ever, with the lock held.
        {"fifo", [](const std::string& receipt, const std::string&) { ASSERT_EQ(mkfifo(receipt.c_str(), 0666), 0); },
         "it is not a regular file"},
        {"over64MiB",
         [](const std::string& receipt, const std::string&) {
             WriteFile(receipt, kSecret);
             ASSERT_EQ(truncate(receipt.c_str(), kOverLimit), 0);
         },
         "it is larger than 64 MiB"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string target = MakeTempFolder(c.name) + "/Orvex";
        const std::string receipt = target + "/" + Receipt::kFileName;
        const std::string secret = MakeTempFolder("secret") + "/credentials.ini";
        WriteFile(secret, kSecret);
        chmod(secret.c_str(), 0600);
        // The target must exist before the run here, since the receipt is planted inside it.
        ASSERT_EQ(g_mkdir_with_parents(target.c_str(), 0755), 0);
        c.plant(receipt, secret);

        // The limit turns a run stuck on the FIFO into a failed check instead of a test that never
        // ends.
        const ProgramResult result = Install(target, 30);
        ASSERT_FALSE(result.timedOut) << result.out;
        EXPECT_EQ(result.exitStatus, 0) << result.out;
        // A run both reads and replaces the receipt, and still may give the reason only once.
        EXPECT_EQ(CountOf(result.out, IgnoredMessage(target, c.reason)), 1u) << result.out;
        EXPECT_EQ(result.out.find("already installed"), std::string::npos) << result.out;
        EXPECT_EQ(FilesBelow(target), Union({kEditorFiles, kLinuxSupportFiles, kDocumentationFiles,
                                             {Receipt::kFileName, InstallLock::kFileName}}));
        struct stat info;
        ASSERT_EQ(lstat(receipt.c_str(), &info), 0);
        EXPECT_TRUE(S_ISREG(info.st_mode));
        EXPECT_EQ(info.st_uid, geteuid());
        EXPECT_EQ(info.st_mode & 07777, 0644 & ~CurrentUmask());
        EXPECT_EQ(ReadFile(receipt).find(kSecretMarker), std::string::npos);
        EXPECT_EQ(ReadFile(secret), kSecret);
        // The receipt written is trusted by the next run.
        const ProgramResult again = Install(target);
        EXPECT_EQ(again.exitStatus, 0) << again.out;
        EXPECT_NE(again.out.find(kEditorAlreadyInstalled), std::string::npos) << again.out;
    }
}

// Files of the editor's entry pointed outside the folder, at a root-only file
// of the size the entry gives: the entry proves nothing, so the editor is
// installed again, and the run says nothing of that file.
TEST_F(ReceiptRun, EntryNamingAFileOutsideTheFolderDoesNotCountAsInstalled)
{
    struct Case {
        const char* name;
        bool absolute;
    } cases[] = {{"parentParts", false}, {"absolute", true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string outside = MakeTempFolder("elsewhere");
        const std::string secret = outside + "/secret";
        WriteFile(secret, kSecret);
        chmod(secret.c_str(), 0600);
        const std::string target = MakeTempFolder(c.name) + "/Orvex";
        // A real first run makes the receipt, so everything in it but the editor's two lists is
        // what the installer wrote.
        ASSERT_EQ(Install(target).exitStatus, 0);

        const std::string receiptPath = target + "/" + Receipt::kFileName;
        g_autoptr(GKeyFile) receipt = g_key_file_new();
        ASSERT_TRUE(g_key_file_load_from_file(receipt, receiptPath.c_str(), G_KEY_FILE_KEEP_COMMENTS, nullptr));
        g_autofree char* outsideName = g_path_get_basename(outside.c_str());
        // The target is two levels below the place where temporary folders are made, so ../../
        // climbs out of Orvex and its parent, and the outside folder's own name leads down again.
        const std::string file = c.absolute ? secret : "../../" + std::string(outsideName) + "/secret";
        // Guards the test itself: if the path led nowhere, the entry would be refused as a missing
        // file and the case would show nothing about paths outside.
        ASSERT_TRUE(g_file_test((c.absolute ? file : target + "/" + file).c_str(), G_FILE_TEST_EXISTS));
        const std::string size = std::to_string(kSecret.size());
        const char* files[] = {file.c_str()};
        const char* sizes[] = {size.c_str()};
        g_key_file_set_string_list(receipt, "Component Orvex", "files", files, 1);
        g_key_file_set_string_list(receipt, "Component Orvex", "sizes", sizes, 1);
        ASSERT_TRUE(g_key_file_save_to_file(receipt, receiptPath.c_str(), nullptr));

        const size_t requestsBefore = EditorRequests();
        const ProgramResult result = Install(target);
        EXPECT_EQ(result.exitStatus, 0) << result.out;
        EXPECT_EQ(result.out.find(kEditorAlreadyInstalled), std::string::npos) << result.out;
        // The other component still counts as installed, which shows that the receipt was read and
        // accepted and only the one entry was refused.
        EXPECT_NE(result.out.find("Linux Build Support is already installed\n"), std::string::npos) << result.out;
        EXPECT_EQ(EditorRequests(), requestsBefore + 1);
        EXPECT_EQ(ReadFile(receiptPath).find(file), std::string::npos);
    }
}

TEST_F(ReceiptRun, AnotherUsersReceiptIsIgnored)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "making a file of another user needs root";
    const std::string target = MakeTempFolder("otherUser") + "/Orvex";
    const std::string receipt = target + "/" + Receipt::kFileName;
    // The first run leaves a receipt that would otherwise be trusted, so the change of owner is
    // the only difference the second run meets.
    ASSERT_EQ(Install(target).exitStatus, 0);
    ASSERT_EQ(lchown(receipt.c_str(), kOtherUser, kOtherUser), 0);

    const ProgramResult result = Install(target);
    EXPECT_EQ(result.exitStatus, 0) << result.out;
    EXPECT_NE(result.out.find(IgnoredMessage(target, "it belongs to another user")), std::string::npos)
        << result.out;
    EXPECT_EQ(result.out.find("already installed"), std::string::npos) << result.out;
    struct stat info;
    ASSERT_EQ(lstat(receipt.c_str(), &info), 0);
    EXPECT_EQ(info.st_uid, 0u);
}

} // namespace
