// The locations page of a real wizard window: the folders it proposes and
// shows, the space figures, the download choice, and Forward.
#include <gtest/gtest.h>

#include <glib/gstdio.h>

#include <functional>
#include <memory>
#include <string>
#include <unistd.h>
#include <vector>

#include "common/SizeText.h"
#include "install/Locations.h"
#include "install/Receipt.h"
#include "support/EventPump.h"
#include "support/Folders.h"
#include "support/GtkSupport.h"
#include "support/LocationFixtures.h"
#include "support/OptionFixtures.h"
#include "support/SmallVolume.h"
#include "support/StdoutCapture.h"
#include "support/TestSupport.h"
#include "support/WizardWindow.h"
#include "wizard/Builder.h"
#include "wizard/LocationsPage.h"
#include "wizard/WizardOutput.h"

using namespace testing_support;

namespace {

// Expected word for word from both reason labels, whether the install or the download folder is at
// fault, so a change of the page's wording has to be made here too.
const char* const kCannotWrite = "You cannot write to this folder";
// Starts with a space because it is appended straight to the path, as the label shows it.
const char* const kNotMadeYet = " (made when the download starts)";

// The locations page of a real wizard window. File chooser buttons report a
// new folder asynchronously, so the tests wait for the handlers by pumping.
class LocationsPageTest : public Locations {
protected:
    // The base fixture comes first because the wizard reads the settings and folders it prepares.
    // Without a display the skip returns early, and gtest still runs TearDown, then with m_builder
    // null. The download option is cleared so that the page starts from the temporary choice.
    void SetUp() override
    {
        Locations::SetUp();
        if (!testing_support::InitGtkForTests())
            GTEST_SKIP() << "no display";
        m_builder = testing_support::OpenWizard(testing_support::WizardHandlers::Connected);
        ASSERT_NE(m_builder, nullptr);
        UseOption(&RunOptions::downloadLocation, nullptr);
    }

    // Undoes SetUp in reverse: the window closes and its queued events run while the base fixture
    // is still in place. The option is cleared because a test may have pointed it at a string of
    // its own, which is gone by now.
    void TearDown() override
    {
        testing_support::CloseWizard(m_builder);
        testing_support::DrainEvents();
        UseOption(&RunOptions::downloadLocation, nullptr);
        Locations::TearDown();
    }

    // Also handles what the last handler set off before the record is judged.
    static bool PumpUntil(const std::function<bool()>& done)
    {
        // The result is dropped on purpose: done() is asked again after draining, so a value that
        // held for a moment and was then overwritten by a queued handler counts as a failure. The
        // qualified name reaches the support function instead of calling this one again.
        testing_support::PumpUntil(done, 5);
        testing_support::DrainEvents();
        return done();
    }

    // Lets the choosers' pending updates arrive when nothing in the record shows them.
    static void Settle() { testing_support::PumpFor(0.25); }

    static GtkFileChooser* Chooser(const char* id) { return GTK_FILE_CHOOSER(GetObject(id)); }

    // Reads the widget, where InstallPath and DownloadPath read the record; tests compare the two
    // to see that they agree. GTK hands over a reference to the file, released here, or null when
    // nothing is chosen.
    static std::string ChooserPath(const char* id)
    {
        GFile* file = gtk_file_chooser_get_file(Chooser(id));
        std::string path = PathOf(file);
        if (file)
            g_object_unref(file);
        return path;
    }

    // Success here means only that the chooser accepted the file. The record follows later through
    // the chooser's handler, so callers pump before they read it. A failed assertion leaves this
    // helper but not the calling test.
    static void Choose(const char* id, const std::string& path)
    {
        GFile* file = NewFile(path);
        ASSERT_TRUE(gtk_file_chooser_set_file(Chooser(id), file, nullptr));
        g_object_unref(file);
    }

    // Reads the widget's own flag, not whether a parent is insensitive, which is the flag the page
    // sets.
    static bool Sensitive(const char* id) { return gtk_widget_get_sensitive(GTK_WIDGET(GetObject(id))); }

    static bool Active(const char* id) { return gtk_toggle_button_get_active(GTK_TOGGLE_BUTTON(GetObject(id))); }

    // The toggled handlers run inside this call, so a test can check the record straight after it
    // without pumping. Activating a button that is already on emits nothing.
    static void Activate(const char* id) { gtk_toggle_button_set_active(GTK_TOGGLE_BUTTON(GetObject(id)), TRUE); }

    static std::string Text(const char* id) { return gtk_label_get_text(GTK_LABEL(GetObject(id))); }

    // What a screen reader reads after the chooser's name.
    static std::string Description(const char* id)
    {
        // ATK gives null for a widget without a description; it becomes an empty string because
        // std::string cannot be built from null.
        const char* text = atk_object_get_description(gtk_widget_get_accessible(GTK_WIDGET(GetObject(id))));
        return text ? text : "";
    }

    // The folder name a chooser shows, as its box reads to a screen reader.
    static std::string Shown(const char* id)
    {
        // The combo box is an internal child of the chooser button, which gtk_container_forall
        // visits and gtk_container_foreach would pass over. The lambda captures nothing so that it
        // converts to a C callback, and the result travels through the user data pointer instead.
        GtkWidget* box = nullptr;
        gtk_container_forall(
            GTK_CONTAINER(GetObject(id)),
            [](GtkWidget* child, gpointer found) {
                if (GTK_IS_COMBO_BOX(child))
                    *static_cast<GtkWidget**>(found) = child;
            },
            &box);
        const char* name = box ? atk_object_get_name(gtk_widget_get_accessible(box)) : nullptr;
        return name ? name : "";
    }

    static std::string InstallPath() { return PathOf(GetInstallationSettings()->installLocation); }

    static std::string DownloadPath() { return PathOf(GetInstallationSettings()->downloadLocation); }

    // Builds the expected label text from a figure in gigabytes of 1024 * 1024 * 1024 bytes. The
    // cast truncates, so 0.5 is added to round to the nearest byte: 0.25 becomes 268435456 bytes,
    // which reads as 256.0 MB.
    static std::string ScaledGigabytes(double gigabytes)
    {
        char* text = FormatScaledSize(static_cast<guint64>(gigabytes * 1073741824.0 + 0.5));
        std::string scaled = text;
        g_free(text);
        return scaled;
    }

    // The page as the wizard shows it, with every chooser update handled.
    static void ShowPage()
    {
        // The chooser must hold the recorded folder as soon as Setup returns, before any event is
        // handled. Settling afterwards keeps a late chooser update from changing the record in the
        // middle of a test. This fits only visits where chooser and record name the same folder;
        // with a new folder inside the chosen one they differ, and the test calls Setup itself.
        LocationsPage::Setup();
        const std::string install = InstallPath();
        ASSERT_EQ(ChooserPath("installLocationButton"), install);
        Settle();
    }

    GtkBuilder* m_builder = nullptr;
};

TEST_F(LocationsPageTest, SetupShowsSizesAndFullPathsAndMakesNothing)
{
    // Set before Setup, which writes the label from it: 0.25 * 1024 gives the 256.0 MB expected
    // below.
    GetInstallationSettings()->requiredSpace = 0.25;
    // Turned off first, so that finding it on later proves that Setup turns it on.
    gtk_widget_set_sensitive(GTK_WIDGET(GetObject("backButton")), FALSE);
    ShowPage();
    const InstallationSettings* settings = GetInstallationSettings();
    // Forward needs more than the required space, so on a nearly full volume the later check of
    // the Forward button would fail for a reason that has nothing to do with the page.
    ASSERT_GT(settings->availableSpace, 0.25) << "the test volume is nearly full";

    EXPECT_EQ(Text("requiredSpaceLabel"), "Total space required: 256.0 MB");
    EXPECT_EQ(Text("availableSpaceLabel"), "Space available: " + ScaledGigabytes(settings->availableSpace));
    const std::string proposed = StandIn() + "/" + DefaultFolderName();
    EXPECT_EQ(InstallPath(), proposed);
    EXPECT_EQ(ChooserPath("installLocationButton"), proposed);
    EXPECT_FALSE(settings->createdInstallLocation);
    EXPECT_FALSE(PathExists(proposed)) << "showing the page made the default folder";
    EXPECT_EQ(Text("installLocationPathLabel"), proposed + " (made when the download starts)");
    EXPECT_EQ(Description("installLocationButton"), Text("installLocationPathLabel"));
    // The name in the chooser's box arrives after its file is set, so this one is waited for while
    // the paths above can be read at once.
    EXPECT_TRUE(PumpUntil([] { return Shown("installLocationButton") == DefaultFolderName(); }))
        << "a folder not made yet reads \"" << Shown("installLocationButton") << "\"";
    // GLib returns null when no download folder is configured, in which case the page is expected
    // to offer the home folder.
    const char* downloads = g_get_user_special_dir(G_USER_DIRECTORY_DOWNLOAD);
    const std::string offered = downloads ? downloads : HomeFolder();
    EXPECT_EQ(ChooserPath("downloadLocationButton"), offered);
    EXPECT_EQ(Text("downloadLocationPathLabel"), offered);
    EXPECT_EQ(Description("downloadLocationButton"), offered);
    EXPECT_TRUE(Active("downloadLocationTemporaryCheckbox"));
    EXPECT_TRUE(settings->useTemporaryDownloadLocation);
    EXPECT_EQ(settings->downloadLocation, nullptr);
    EXPECT_FALSE(Sensitive("downloadLocationButton"));
    EXPECT_FALSE(Sensitive("downloadLocationPathLabel"));
    EXPECT_TRUE(Sensitive("backButton"));
    EXPECT_TRUE(Sensitive("forwardButton"));

    // The download makes the folder; coming back to the page keeps it, still
    // marked as made, and says where it is without the note.
    ASSERT_TRUE(MakeInstallLocation(nullptr));
    ShowPage();
    EXPECT_TRUE(IsFolder(proposed));
    EXPECT_TRUE(GetInstallationSettings()->createdInstallLocation);
    EXPECT_EQ(Text("installLocationPathLabel"), proposed);
    EXPECT_TRUE(PumpUntil([] { return Shown("installLocationButton") == DefaultFolderName(); }))
        << "the chooser reads \"" << Shown("installLocationButton") << "\"";
    EXPECT_EQ(InstallPath(), proposed);
    // The second visit must not treat the folder made in between as one to throw away.
    EXPECT_FALSE(PathExists(TrashFilesFolder()));
}

// A person who comes back to the page (Back from the download page, or after
// a stopped installation) finds the folders chosen before, not the defaults.
TEST_F(LocationsPageTest, ComingBackKeepsTheChosenFolders)
{
    ShowPage();
    const std::string install = MakeTempFolder("chosen-install");
    const std::string download = MakeTempFolder("chosen-download");
    Choose("installLocationButton", install);
    ASSERT_TRUE(PumpUntil([&] { return InstallPath() == install; }));
    // The custom choice has to come first: while downloads are temporary, picking a folder does
    // not reach the record, and the wait below would run out.
    Activate("downloadLocationCustomCheckbox");
    Choose("downloadLocationButton", download);
    ASSERT_TRUE(PumpUntil([&] { return DownloadPath() == download; }));

    ShowPage();
    EXPECT_EQ(InstallPath(), install);
    EXPECT_EQ(ChooserPath("installLocationButton"), install);
    EXPECT_EQ(Text("installLocationPathLabel"), install);
    EXPECT_EQ(DownloadPath(), download);
    EXPECT_EQ(ChooserPath("downloadLocationButton"), download);
    EXPECT_EQ(Text("downloadLocationPathLabel"), download);
    EXPECT_TRUE(Active("downloadLocationCustomCheckbox"));
    // With a chosen folder on record, the second visit must not make the default one either.
    EXPECT_FALSE(PathExists(StandIn() + "/" + DefaultFolderName()));
}

TEST_F(LocationsPageTest, ForwardNeedsStrictlyMoreSpaceThanRequired)
{
    ShowPage();
    InstallationSettings* settings = GetInstallationSettings();
    const double available = settings->availableSpace;
    // Keeps the "less" case from asking for a negative amount of space.
    ASSERT_GT(available, 0.01);
    struct Case {
        const char* name;
        double required;
        bool forward;
    } cases[] = {
        {"less", available - 0.01, true},
        {"equal", available, false},
        {"more", available + 0.01, false},
        {"nothing", 0, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Written straight into the record, which signals nothing, so Validate is called by hand.
        // The equal case is the boundary: having exactly the required space leaves Forward off.
        settings->requiredSpace = c.required;
        LocationsPage::Validate();
        EXPECT_EQ(Sensitive("forwardButton"), c.forward);
    }
}

TEST_F(LocationsPageTest, DownloadChoiceFollowsTheRadioButtons)
{
    ShowPage();
    InstallationSettings* settings = GetInstallationSettings();
    const std::string offered = ChooserPath("downloadLocationButton");

    Activate("downloadLocationCustomCheckbox");
    EXPECT_FALSE(settings->useTemporaryDownloadLocation);
    // Switching to custom records the folder already in the chooser, with no new choice and no
    // waiting.
    EXPECT_EQ(DownloadPath(), offered);
    EXPECT_TRUE(Sensitive("downloadLocationButton"));

    const std::string missing = MakeTempFolder("downloads") + "/missing";
    Choose("downloadLocationButton", missing);
    EXPECT_TRUE(PumpUntil([&] { return DownloadPath() == missing; }));
    // A download folder must exist to be accepted, unlike an install folder, which may be missing
    // as long as a folder above it will do.
    EXPECT_FALSE(Sensitive("forwardButton"));

    const std::string writable = MakeTempFolder("downloads");
    Choose("downloadLocationButton", writable);
    EXPECT_TRUE(PumpUntil([&] { return DownloadPath() == writable; }));
    EXPECT_TRUE(Sensitive("forwardButton"));

    // Goes back to the bad folder so that the switch to temporary downloads shows Forward
    // recovering: the fault no longer counts once that folder is not used.
    Choose("downloadLocationButton", missing);
    EXPECT_TRUE(PumpUntil([&] { return DownloadPath() == missing; }));
    Activate("downloadLocationTemporaryCheckbox");
    EXPECT_TRUE(settings->useTemporaryDownloadLocation);
    EXPECT_EQ(settings->downloadLocation, nullptr);
    EXPECT_FALSE(Sensitive("downloadLocationButton"));
    EXPECT_TRUE(Sensitive("forwardButton"));

    // While the temporary choice is on, the chooser no longer feeds the record.
    Choose("downloadLocationButton", writable);
    // There is no change to wait for here, so time is given for a wrong update to arrive before
    // the record is checked.
    Settle();
    EXPECT_EQ(settings->downloadLocation, nullptr);
}

TEST_F(LocationsPageTest, DownloadLocationOptionPreselectsTheCustomFolder)
{
    const std::string scratch = MakeTempFolder("preselect");
    const std::string file = scratch + "/file";
    WriteFile(file, "");
    struct Case {
        const char* name;
        std::string option;
        bool forward;
    } cases[] = {
        {"writable folder", scratch, true},
        {"missing folder", scratch + "/missing", false},
        {"regular file", file, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case is a new run: its first visit proposes the folders.
        ReleaseSettings();
        // The window outlives the cases and the previous one left the custom button on; without
        // this reset the check below would pass even if Setup selected nothing.
        Activate("downloadLocationTemporaryCheckbox");
        // A writable copy, since the option takes a plain char pointer and the case is const. It
        // has to live until ShowPage has read it.
        std::string option = c.option;
        UseOption(&RunOptions::downloadLocation, &option[0]);
        ShowPage();
        EXPECT_TRUE(Active("downloadLocationCustomCheckbox"));
        EXPECT_TRUE(Sensitive("downloadLocationButton"));
        // The option's path is shown even when it is missing or is a regular file; the fault turns
        // Forward off but does not make the page fall back to another folder.
        EXPECT_EQ(ChooserPath("downloadLocationButton"), c.option);
        EXPECT_EQ(Text("downloadLocationPathLabel"), c.option);
        EXPECT_FALSE(GetInstallationSettings()->useTemporaryDownloadLocation);
        EXPECT_TRUE(PumpUntil([&] { return DownloadPath() == c.option; }));
        EXPECT_EQ(Sensitive("forwardButton"), c.forward);
    }
}

TEST_F(LocationsPageTest, ChoosingAnotherInstallFolderTrashesOnlyAFolderTheInstallerMade)
{
    const std::string folder = StandIn() + "/" + DefaultFolderName();
    // Only a folder that the installer made itself and that does not hold the new choice is
    // trashed. "there before" also has a download begun, to show that using an existing folder
    // does not make it the installer's own.
    struct Case {
        const char* name;
        bool existedBefore;
        bool madeForADownload;    // a download began, then the user came back to the page
        bool choiceInsideDefault; // the user made a folder inside the proposed one
        bool trashed;
    } cases[] = {
        {"proposed only", false, false, false, false},
        {"made for a download", false, true, false, true},
        {"there before", true, true, false, false},
        {"made for a download, holding the choice", false, true, true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ReleaseSettings();
        if (c.existedBefore)
            g_mkdir(folder.c_str(), 0700);
        ShowPage();
        ASSERT_EQ(InstallPath(), folder);
        // The second visit plays the user coming back after the download began, with the folder
        // now on disk.
        if (c.madeForADownload) {
            ASSERT_TRUE(MakeInstallLocation(nullptr));
            ShowPage();
        }
        // Holds for the second and fourth cases: in the third the folder was already there, so
        // MakeInstallLocation succeeds without claiming it.
        EXPECT_EQ(GetInstallationSettings()->createdInstallLocation, c.madeForADownload && !c.existedBefore);

        std::string other = MakeTempFolder("elsewhere");
        if (c.choiceInsideDefault) {
            other = folder + "/inside";
            g_mkdir(other.c_str(), 0700);
        }
        // Zeroed so that a figure above zero afterwards proves the space was measured again for
        // the new choice.
        GetInstallationSettings()->availableSpace = 0;
        Choose("installLocationButton", other);
        ASSERT_TRUE(PumpUntil([&] { return InstallPath() == other; }));
        EXPECT_FALSE(GetInstallationSettings()->createdInstallLocation);
        EXPECT_GT(GetInstallationSettings()->availableSpace, 0);
        // For "made for a download", false || (true && !true) is false, so the folder must be
        // gone, and the next line looks for it in the trash. With the choice inside it, the same
        // sum gives true and it stays.
        EXPECT_EQ(IsFolder(folder), c.existedBefore || (c.madeForADownload && !c.trashed));
        EXPECT_EQ(IsFolder(Trashed(DefaultFolderName())), c.trashed);
        EXPECT_TRUE(Sensitive("forwardButton"));

        // Cancelling now leaves the folder the user picked.
        DoInstallationCleanup(false);
        EXPECT_TRUE(IsFolder(other));
        // The cases share one default folder and one trash, so leftovers would decide the outcome
        // of the next case.
        RemoveInsidePrivateRoot(folder);
        RemoveInsidePrivateRoot(HomeFolder() + "/.local/share/Trash");
    }
}

// Until the download makes it, an install folder is judged by the nearest
// folder above it that exists, and so is the space on its volume.
TEST_F(LocationsPageTest, InstallFolderIsJudgedByTheNearestFolderThatExists)
{
    const std::string scratch = MakeTempFolder("judged");
    const std::string file = scratch + "/file";
    WriteFile(file, "");
    // The note in pathShown depends on existence, not on whether the folder can be used: the
    // regular file exists and goes without it, while the path below that file carries it although
    // Forward is off.
    struct Case {
        const char* name;
        std::string folder;
        bool forward;
        std::string pathShown;
    } cases[] = {
        {"missing below a writable folder", scratch + "/new/Orvex", true,
         scratch + "/new/Orvex (made when the download starts)"},
        {"a regular file", file, false, file},
        {"missing below a regular file", file + "/Orvex", false, file + "/Orvex (made when the download starts)"},
    };
    ShowPage();
    ASSERT_TRUE(Sensitive("forwardButton"));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        GetInstallationSettings()->availableSpace = 0;
        // Starts before the choice so that anything printed while a missing path is judged is
        // caught; Finish must return nothing.
        StdoutCapture capture;
        Choose("installLocationButton", c.folder);
        ASSERT_TRUE(PumpUntil([&] { return InstallPath() == c.folder; }));
        EXPECT_EQ(capture.Finish(), "");
        EXPECT_GT(GetInstallationSettings()->availableSpace, 0);
        EXPECT_EQ(Sensitive("forwardButton"), c.forward);
        EXPECT_EQ(Text("installLocationPathLabel"), c.pathShown);
    }
    // Judging and showing a missing path must not create the folders leading to it.
    EXPECT_FALSE(PathExists(scratch + "/new"));
}


// A folder as a person finds it in the chooser; made by the case, with any
// volume mounted for it kept until the case ends. An empty unavailable says
// the folder could be made.
struct PreparedFolder {
    // Holding the volume in a unique_ptr makes the type move-only, so exactly one PreparedFolder
    // owns a mount as it passes from the helper to the test.
    std::string path;
    std::unique_ptr<SmallVolume> volume;
    std::string unavailable;
};

void WriteReceipt(const std::string& folder)
{
    WriteFile(folder + "/" + Receipt::kFileName, "[Receipt]\nversion=1\n");
}

// The folder is made first because it serves as the mount point. A failed mount is noted in
// unavailable instead of failing the test, as mounting depends on the machine.
PreparedFolder MountedFolder(const std::string& path, uint64_t bytes, VolumeAccess access)
{
    PreparedFolder folder;
    folder.path = path;
    g_mkdir(path.c_str(), 0700);
    folder.volume.reset(new SmallVolume(path, bytes, access));
    if (!folder.volume->Mounted())
        folder.unavailable = folder.volume->Why();
    return folder;
}

// The folder exists before fill runs, so fill can write into it at once.
PreparedFolder PlainFolder(const std::string& path, const std::function<void(const std::string&)>& fill)
{
    PreparedFolder folder;
    folder.path = path;
    g_mkdir(path.c_str(), 0700);
    fill(folder.path);
    return folder;
}

// Takes a folder already prepared and only marks it. Without root the lchown in the preparation
// has no effect, so the case would test a file of the current user and has to be left out.
PreparedFolder AsRoot(PreparedFolder folder)
{
    if (geteuid() != 0)
        folder.unavailable = "a file of another user needs root to be made";
    return folder;
}

// Each folder state a person can choose, through the real chooser: where the
// installation goes (the path under the chooser says so before Forward), and
// whether Forward is on or why not, on the page and to a screen reader.
TEST_F(LocationsPageTest, ChosenFolderDecidesWhereTheInstallationGoesAndWhyForwardIsOff)
{
    const std::string scratch = MakeTempFolder("chosen");
    const std::string elsewhere = MakeTempFolder("receipt-elsewhere");
    WriteReceipt(elsewhere);
    // The record counts in gigabytes, so 225 MB is 225 / 1024, about 0.22. Against a 5 MB volume
    // this gives the "Needs 225.0 MB; 5.0 MB free" expected below.
    const double kNeeded = 225.0 / 1024; // 225 MB
    const uint64_t kFiveMegabytes = 5 * 1024 * 1024;
    // An empty folder, or one with a valid receipt, is installed into directly; any other content,
    // even one hidden file, leads to a new folder inside it. The read-only volume is also too
    // small, yet only the write fault is expected, so that reason comes before the space one.
    struct Case {
        const char* name;
        std::function<PreparedFolder(const std::string&)> prepare;
        bool nested; // installs into a new Orvex-VERSION inside the chosen folder
        std::string reason;
    } cases[] = {
        {"empty", [](const std::string& at) { return PlainFolder(at, [](const std::string&) {}); }, false, ""},
        {"other files, no receipt",
         [](const std::string& at) { return PlainFolder(at, [](const std::string& f) { WriteFile(f + "/notes.txt", "x"); }); },
         true, ""},
        {"only a hidden file",
         [](const std::string& at) { return PlainFolder(at, [](const std::string& f) { WriteFile(f + "/.profile", ""); }); },
         true, ""},
        {"an Orvex folder with its receipt",
         [](const std::string& at) {
             return PlainFolder(at, [](const std::string& f) {
                 WriteReceipt(f);
                 g_mkdir((f + "/Editor").c_str(), 0700);
             });
         },
         false, ""},
        {"a receipt of another user is none",
         [](const std::string& at) {
             return AsRoot(PlainFolder(at, [](const std::string& f) {
                 WriteReceipt(f);
                 lchown((f + "/" + Receipt::kFileName).c_str(), 65534, 65534);
             }));
         },
         true, ""},
        {"a receipt that is a link is none",
         [&](const std::string& at) {
             return PlainFolder(at, [&](const std::string& f) {
                 symlink((elsewhere + "/" + Receipt::kFileName).c_str(), (f + "/" + Receipt::kFileName).c_str());
             });
         },
         true, ""},
        {"a link of another user is not looked through",
         [&](const std::string& at) {
             // No folder is made at this path because the link itself takes its place. lchown
             // changes the owner of the link, not of its target. The target holds a file, so
             // looking through the link would have led to a nested folder.
             PreparedFolder folder = AsRoot(PreparedFolder{at, nullptr, ""});
             const std::string target = MakeTempFolder("link-target");
             WriteFile(target + "/notes.txt", "x");
             symlink(target.c_str(), at.c_str());
             lchown(at.c_str(), 65534, 65534);
             return folder;
         },
         false, ""},
        {"read-only", [&](const std::string& at) { return MountedFolder(at, kFiveMegabytes, VolumeAccess::ReadOnly); },
         false, kCannotWrite},
        {"too little space",
         [&](const std::string& at) { return MountedFolder(at, kFiveMegabytes, VolumeAccess::Writable); }, false,
         "Needs 225.0 MB; 5.0 MB free"},
    };
    ShowPage();
    int index = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case gets a path of its own, so every choice is a real change for the chooser. The
        // result stays in scope to the end of the case and keeps its volume with it.
        const PreparedFolder chosen = c.prepare(scratch + "/case" + std::to_string(index++));
        if (!chosen.unavailable.empty()) {
            // GTEST_SKIP would end the whole test, so a case this machine cannot prepare is
            // reported in the same style and the others still run.
            std::printf("[ SKIPPED  ] %s: %s\n", c.name, chosen.unavailable.c_str());
            continue;
        }
        GetInstallationSettings()->requiredSpace = kNeeded;
        const std::string installsInto = c.nested ? chosen.path + "/" + DefaultFolderName() : chosen.path;
        Choose("installLocationButton", chosen.path);
        ASSERT_TRUE(PumpUntil([&] { return InstallPath() == installsInto; })) << InstallPath();
        // The chooser stays on the folder the user picked even when the record points to the new
        // one inside it.
        EXPECT_EQ(ChooserPath("installLocationButton"), chosen.path);
        EXPECT_EQ(Text("installLocationPathLabel"), installsInto + (c.nested ? kNotMadeYet : ""));
        EXPECT_EQ(Description("installLocationButton"), Text("installLocationPathLabel"));
        EXPECT_FALSE(PathExists(chosen.path + "/" + DefaultFolderName())) << "choosing made the new folder";

        const ForwardView forward = ReadForward();
        EXPECT_EQ(forward.sensitive, c.reason.empty());
        EXPECT_EQ(forward.description, c.reason);
        EXPECT_EQ(forward.reasons, c.reason.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.reason});
        EXPECT_EQ(gtk_widget_get_visible(GTK_WIDGET(GetObject("installLocationReasonLabel"))), !c.reason.empty());
        // Downloads are still temporary here, so the fault must appear under the install folder
        // alone.
        EXPECT_FALSE(gtk_widget_get_visible(GTK_WIDGET(GetObject("downloadLocationReasonLabel"))));
    }
}

// The new folder inside a chosen folder of other files is where the
// installation stays: coming back to the page, the download making it, and
// choosing the same folder again never put a second one inside it.
TEST_F(LocationsPageTest, NewFolderInsideAChosenFolderStaysTheInstallFolder)
{
    ShowPage();
    const std::string chosen = MakeTempFolder("documents");
    WriteFile(chosen + "/letter.txt", "x");
    const std::string installsInto = chosen + "/" + DefaultFolderName();
    Choose("installLocationButton", chosen);
    ASSERT_TRUE(PumpUntil([&] { return InstallPath() == installsInto; }));

    // Setup is called directly because ShowPage asserts that the chooser shows the install path,
    // and here it shows the folder around it.
    LocationsPage::Setup();
    Settle();
    EXPECT_EQ(InstallPath(), installsInto);
    EXPECT_EQ(ChooserPath("installLocationButton"), chosen);

    ASSERT_TRUE(MakeInstallLocation(nullptr));
    // Gives the new folder content but no receipt, the very state that gets a nested folder when
    // freshly chosen. The page has to recognise it as its own install folder instead.
    WriteFile(installsInto + "/partly-unpacked", "x");
    LocationsPage::Setup();
    Settle();
    EXPECT_EQ(InstallPath(), installsInto);
    EXPECT_EQ(ChooserPath("installLocationButton"), chosen);
    EXPECT_EQ(Text("installLocationPathLabel"), installsInto);
    EXPECT_TRUE(GetInstallationSettings()->createdInstallLocation);

    // Choosing the folder made for the installation keeps it as it is.
    Choose("installLocationButton", installsInto);
    // The record already holds this path, so waiting for it would prove nothing; the pause lets a
    // wrong update show up.
    Settle();
    EXPECT_EQ(InstallPath(), installsInto);
    EXPECT_FALSE(PathExists(installsInto + "/" + DefaultFolderName()));
    EXPECT_TRUE(ReadForward().sensitive);
}

// Each folder at fault says so under itself; Forward is described by every
// reason shown, and by none once it is on.
TEST_F(LocationsPageTest, EveryReasonShownDescribesForwardUntilItIsOn)
{
    ShowPage();
    InstallationSettings* settings = GetInstallationSettings();
    Activate("downloadLocationCustomCheckbox");
    const std::string missing = MakeTempFolder("downloads") + "/missing";
    Choose("downloadLocationButton", missing);
    ASSERT_TRUE(PumpUntil([&] { return DownloadPath() == missing; }));
    // One gigabyte more than there is, so the space fault appears whatever the size of the test
    // volume.
    settings->requiredSpace = settings->availableSpace + 1;
    LocationsPage::Validate();
    g_autofree char* needed = FormatScaledSize(GigabytesAsBytes(settings->requiredSpace));
    g_autofree char* free = FormatScaledSize(GigabytesAsBytes(settings->availableSpace));
    const std::string space = std::string("Needs ") + needed + "; " + free + " free";

    // The cases build on each other and must stay in this order: the last one finds the missing
    // folder still in the download chooser and the required space still zero, which leaves the
    // write fault alone.
    struct Case {
        const char* name;
        std::function<void()> change;
        std::vector<std::string> reasons;
    } cases[] = {
        {"both folders at fault", [] {}, {kCannotWrite, space}},
        {"temporary downloads", [] { Activate("downloadLocationTemporaryCheckbox"); }, {space}},
        {"enough space", [&] { settings->requiredSpace = 0; }, {}},
        {"download folder at fault again", [] { Activate("downloadLocationCustomCheckbox"); }, {kCannotWrite}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        c.change();
        // Needed because the space case changes the record directly, which no widget reports.
        LocationsPage::Validate();
        const ForwardView forward = ReadForward();
        EXPECT_EQ(forward.sensitive, c.reasons.empty());
        EXPECT_EQ(forward.reasons, c.reasons);
        // The reasons are joined by line breaks in the order expected from the page, download
        // folder first, with none before the first. With no reasons it stays empty, as it must
        // once Forward is on.
        std::string description;
        for (const std::string& reason : c.reasons)
            description += (description.empty() ? "" : "\n") + reason;
        EXPECT_EQ(forward.description, description);
    }
    EXPECT_EQ(Text("downloadLocationReasonLabel"), kCannotWrite);
}

} // namespace
