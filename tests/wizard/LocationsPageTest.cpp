// The locations page of a real wizard window: the folders it proposes and
// shows, the space figures, the download choice, and Forward.
#include <gtest/gtest.h>

#include <glib/gstdio.h>

#include <functional>
#include <string>

#include "app/Options.h"
#include "install/Locations.h"
#include "support/EventPump.h"
#include "support/Folders.h"
#include "support/GtkSupport.h"
#include "wizard/WizardOutput.h"
#include "support/LocationFixtures.h"
#include "support/StdoutCapture.h"
#include "support/TestSupport.h"
#include "support/WizardWindow.h"
#include "wizard/Builder.h"
#include "wizard/LocationsPage.h"

using namespace testing_support;

namespace {

// The locations page of a real wizard window. File chooser buttons report a
// new folder asynchronously, so the tests wait for the handlers by pumping.
class LocationsPageTest : public Locations {
protected:
    void SetUp() override
    {
        Locations::SetUp();
        if (!testing_support::InitGtkForTests())
            GTEST_SKIP() << "no display";
        m_builder = testing_support::OpenWizard(testing_support::WizardHandlers::Connected);
        ASSERT_NE(m_builder, nullptr);
        g_DownloadLocation = nullptr;
    }

    void TearDown() override
    {
        testing_support::CloseWizard(m_builder);
        testing_support::DrainEvents();
        g_DownloadLocation = nullptr;
        Locations::TearDown();
    }

    // Also handles what the last handler set off before the record is judged.
    static bool PumpUntil(const std::function<bool()>& done)
    {
        testing_support::PumpUntil(done, 5);
        testing_support::DrainEvents();
        return done();
    }

    // Lets the choosers' pending updates arrive when nothing in the record shows them.
    static void Settle() { testing_support::PumpFor(0.25); }

    static GtkFileChooser* Chooser(const char* id) { return GTK_FILE_CHOOSER(GetObject(id)); }

    static std::string ChooserPath(const char* id)
    {
        GFile* file = gtk_file_chooser_get_file(Chooser(id));
        std::string path = PathOf(file);
        if (file)
            g_object_unref(file);
        return path;
    }

    static void Choose(const char* id, const std::string& path)
    {
        GFile* file = NewFile(path);
        ASSERT_TRUE(gtk_file_chooser_set_file(Chooser(id), file, nullptr));
        g_object_unref(file);
    }

    static bool Sensitive(const char* id) { return gtk_widget_get_sensitive(GTK_WIDGET(GetObject(id))); }

    static bool Active(const char* id) { return gtk_toggle_button_get_active(GTK_TOGGLE_BUTTON(GetObject(id))); }

    static void Activate(const char* id) { gtk_toggle_button_set_active(GTK_TOGGLE_BUTTON(GetObject(id)), TRUE); }

    static std::string Text(const char* id) { return gtk_label_get_text(GTK_LABEL(GetObject(id))); }

    static std::string InstallPath() { return PathOf(GetInstallationSettings()->installLocation); }

    static std::string DownloadPath() { return PathOf(GetInstallationSettings()->downloadLocation); }

    // The page as the wizard shows it, with every chooser update handled.
    static void ShowPage()
    {
        LocationsPage::Setup();
        const std::string install = InstallPath();
        ASSERT_EQ(ChooserPath("installLocationButton"), install);
        Settle();
    }

    GtkBuilder* m_builder = nullptr;
};

TEST_F(LocationsPageTest, SetupShowsSizesFoldersAndOpensForward)
{
    GetInstallationSettings()->requiredSpace = 0.25;
    gtk_widget_set_sensitive(GTK_WIDGET(GetObject("backButton")), FALSE);
    ShowPage();
    const InstallationSettings* settings = GetInstallationSettings();
    ASSERT_GT(settings->availableSpace, 0.25) << "the test volume is nearly full";

    EXPECT_EQ(Text("requiredSpaceLabel"), "Total space required: 0.25 GB");
    char available[64];
    snprintf(available, sizeof available, "Space available: %0.2f GB", settings->availableSpace);
    EXPECT_EQ(Text("availableSpaceLabel"), available);
    EXPECT_EQ(InstallPath(), StandIn() + "/" + DefaultFolderName());
    EXPECT_TRUE(settings->createdInstallLocation);
    EXPECT_EQ(ChooserPath("installLocationButton"), InstallPath());
    const char* downloads = g_get_user_special_dir(G_USER_DIRECTORY_DOWNLOAD);
    EXPECT_EQ(ChooserPath("downloadLocationButton"), downloads ? downloads : HomeFolder());
    EXPECT_TRUE(Active("downloadLocationTemporaryCheckbox"));
    EXPECT_TRUE(settings->useTemporaryDownloadLocation);
    EXPECT_EQ(settings->downloadLocation, nullptr);
    EXPECT_FALSE(Sensitive("downloadLocationButton"));
    EXPECT_TRUE(Sensitive("backButton"));
    EXPECT_TRUE(Sensitive("forwardButton"));

    // Coming back to the page keeps the folder it made, still marked as made.
    ShowPage();
    EXPECT_TRUE(GetInstallationSettings()->createdInstallLocation);
    EXPECT_FALSE(PathExists(TrashFilesFolder()));
}

TEST_F(LocationsPageTest, ForwardNeedsStrictlyMoreSpaceThanRequired)
{
    ShowPage();
    InstallationSettings* settings = GetInstallationSettings();
    const double available = settings->availableSpace;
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
    EXPECT_EQ(DownloadPath(), offered);
    EXPECT_TRUE(Sensitive("downloadLocationButton"));

    const std::string missing = MakeTempFolder("downloads") + "/missing";
    Choose("downloadLocationButton", missing);
    EXPECT_TRUE(PumpUntil([&] { return DownloadPath() == missing; }));
    EXPECT_FALSE(Sensitive("forwardButton"));

    const std::string writable = MakeTempFolder("downloads");
    Choose("downloadLocationButton", writable);
    EXPECT_TRUE(PumpUntil([&] { return DownloadPath() == writable; }));
    EXPECT_TRUE(Sensitive("forwardButton"));

    Choose("downloadLocationButton", missing);
    EXPECT_TRUE(PumpUntil([&] { return DownloadPath() == missing; }));
    Activate("downloadLocationTemporaryCheckbox");
    EXPECT_TRUE(settings->useTemporaryDownloadLocation);
    EXPECT_EQ(settings->downloadLocation, nullptr);
    EXPECT_FALSE(Sensitive("downloadLocationButton"));
    EXPECT_TRUE(Sensitive("forwardButton"));

    // While the temporary choice is on, the chooser no longer feeds the record.
    Choose("downloadLocationButton", writable);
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
        std::string option = c.option;
        g_DownloadLocation = &option[0];
        ShowPage();
        EXPECT_TRUE(Active("downloadLocationCustomCheckbox"));
        EXPECT_TRUE(Sensitive("downloadLocationButton"));
        EXPECT_EQ(ChooserPath("downloadLocationButton"), c.option);
        EXPECT_FALSE(GetInstallationSettings()->useTemporaryDownloadLocation);
        EXPECT_TRUE(PumpUntil([&] { return DownloadPath() == c.option; }));
        EXPECT_EQ(Sensitive("forwardButton"), c.forward);
    }
}

TEST_F(LocationsPageTest, ChoosingAnotherInstallFolderTrashesOnlyAFolderTheInstallerMade)
{
    const std::string folder = StandIn() + "/" + DefaultFolderName();
    struct Case {
        const char* name;
        bool existedBefore;
        bool choiceInsideDefault; // the user made a folder inside the proposed one
    } cases[] = {
        {"made by the installer", false, false},
        {"there before", true, false},
        {"made by the installer, holding the choice", false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.existedBefore)
            g_mkdir(folder.c_str(), 0700);
        ShowPage();
        ASSERT_EQ(InstallPath(), folder);
        EXPECT_EQ(GetInstallationSettings()->createdInstallLocation, !c.existedBefore);

        std::string other = MakeTempFolder("elsewhere");
        if (c.choiceInsideDefault) {
            other = folder + "/inside";
            g_mkdir(other.c_str(), 0700);
        }
        const bool trashed = !c.existedBefore && !c.choiceInsideDefault;
        GetInstallationSettings()->availableSpace = 0;
        Choose("installLocationButton", other);
        ASSERT_TRUE(PumpUntil([&] { return InstallPath() == other; }));
        EXPECT_FALSE(GetInstallationSettings()->createdInstallLocation);
        EXPECT_GT(GetInstallationSettings()->availableSpace, 0);
        EXPECT_EQ(IsFolder(folder), !trashed);
        EXPECT_EQ(IsFolder(Trashed(DefaultFolderName())), trashed);
        EXPECT_TRUE(Sensitive("forwardButton"));

        // Cancelling now leaves the folder the user picked.
        DoInstallationCleanup(false);
        EXPECT_TRUE(IsFolder(other));
        RemoveInsidePrivateRoot(folder);
        RemoveInsidePrivateRoot(HomeFolder() + "/.local/share/Trash");
    }
}

TEST_F(LocationsPageTest, InstallFolderThatIsNotWritableKeepsForwardOff)
{
    ShowPage();
    ASSERT_TRUE(Sensitive("forwardButton"));
    const std::string missing = MakeTempFolder("install") + "/missing";
    Choose("installLocationButton", missing);
    testing_support::StdoutCapture capture;
    ASSERT_TRUE(PumpUntil([&] { return InstallPath() == missing; }));
    EXPECT_EQ(capture.Finish(), "Unable to query available space for '" + missing + "'.\n");
    EXPECT_FALSE(Sensitive("forwardButton"));
}

} // namespace
