// Extraction as the installing page shows it: the progress bar through the
// current step, the details log, and Cancel handled between entries.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/Options.h"
#include "install/Installation.h"
#include "support/GtkSupport.h"
#include "wizard/WizardOutput.h"
#include "support/ArchiveFixtures.h"
#include "support/Folders.h"
#include "support/TestSupport.h"
#include "support/WizardWindow.h"

using namespace testing_support;

namespace {

// Extracts small archives with the wizard window open and checks what reaches the progress bar and
// the details log. The base fixture builds the archives and runs the extraction; this one adds the
// window and fetches the two widgets from its builder. Step numbers and the cancel flag are shared
// state of Installation, which the tests set or change around an extraction.
class ArchiveExtractionWizardTest : public ArchiveExtractionTest {
protected:
    void SetUp() override
    {
        ArchiveExtractionTest::SetUp();
        builder = testing_support::OpenWizard(testing_support::WizardHandlers::Connected);
        if (!builder)
            GTEST_SKIP() << "no display";
        bar = GTK_PROGRESS_BAR(gtk_builder_get_object(builder, "installingProgressBar"));
        details = GTK_TEXT_BUFFER(gtk_builder_get_object(builder, "installationDetailsBuffer"));
    }
    // This also runs after a skip, when the builder is still null. The window goes before the base
    // fixture, the reverse of SetUp.
    void TearDown() override
    {
        testing_support::CloseWizard(builder);
        ArchiveExtractionTest::TearDown();
    }

    std::string DetailsText()
    {
        return testing_support::BufferText(details);
    }

    GtkBuilder* builder = nullptr;
    GtkProgressBar* bar = nullptr;
    GtkTextBuffer* details = nullptr;
};

TEST_F(ArchiveExtractionWizardTest, ProgressRunsThroughTheCurrentStepAndStopsAtFull)
{
    const std::string archive = Archive({File("a.txt", "a"), File("b.txt", "b"), File("c.txt", "c")});
    struct Case {
        const char* name;
        // With 4 steps and current step 1, a finished archive fills the bar to (1 + 1) / 4 = 0.5.
        // Current step 4 would give 5 / 4, which is held at 1.0.
        guint64 stepCount;
        guint64 currentStep;
        double expected;
    } cases[] = {
        {"second of four steps", 4, 1, 0.5},
        {"last step", 4, 4, 1.0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Installation::stepCount = c.stepCount;
        Installation::currentStep = c.currentStep;
        gtk_progress_bar_set_fraction(bar, 0.0);
        EXPECT_EQ(Extract(archive, destination + "/" + c.name).names.size(), 3u);
        EXPECT_DOUBLE_EQ(gtk_progress_bar_get_fraction(bar), c.expected);
    }
}

TEST_F(ArchiveExtractionWizardTest, EmptyArchiveLeavesTheBarAndLogAlone)
{
    // A value that is neither empty nor full, so that any write to the bar would show.
    gtk_progress_bar_set_fraction(bar, 0.3);
    EXPECT_TRUE(Extract(Archive({}), destination).names.empty());
    EXPECT_DOUBLE_EQ(gtk_progress_bar_get_fraction(bar), 0.3);
    EXPECT_EQ(DetailsText(), "");
}

TEST_F(ArchiveExtractionWizardTest, DetailsLogGetsEntryNamesAndErrorsOnlyWithDetails)
{
    const std::string archive = Archive({File("a.txt", "a"), File("b.txt", "b")});
    Extract(archive, destination + "/quiet", false);
    EXPECT_EQ(DetailsText(), "");
    Extract(archive, destination + "/shown", true);
    EXPECT_EQ(DetailsText(), "a.txt\nb.txt\n");

    const std::string missing = root + "/missing.tar.xz";
    Extraction failed = Extract(missing, destination + "/missing", true);
    // The log must gain exactly the console's error text, after the lines already there.
    EXPECT_EQ(DetailsText(), "a.txt\nb.txt\n" + failed.out);
    // Finding the text at position 0 makes this a prefix test; the reason that follows is left
    // open.
    EXPECT_EQ(failed.out.rfind("Error opening archive " + missing + ": ", 0), 0u);
}

// Returning FALSE removes the idle source, so the cancellation happens once.
gboolean CancelInstallation(gpointer)
{
    Installation::Cancel();
    return FALSE;
}

TEST_F(ArchiveExtractionWizardTest, CancelHandledBetweenEntriesStopsAfterTheCurrentOne)
{
    // Pending like a click on Cancel: it runs in the event pass after the first entry.
    g_idle_add(CancelInstallation, nullptr);
    Extraction result = Extract(Archive({File("one.txt", "1"), File("two.txt", "2"), File("three.txt", "3")}),
                                destination);
    // The first entry is completed and reported before the cancellation is seen.
    EXPECT_EQ(result.names, std::vector<std::string>{"one.txt"});
    EXPECT_FALSE(PathExists(destination + "/two.txt"));
    EXPECT_TRUE(Installation::shouldCancel);
}

} // namespace
