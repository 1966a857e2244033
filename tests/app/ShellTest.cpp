// The shell services in this process: event pumping that never waits, ending a
// console run with its status, and object lookup in the window definition.
#include <gtest/gtest.h>

#include <gtk/gtk.h>

#include "app/Options.h"
#include "app/Resources.h"
#include "app/Shell.h"
#include "support/TestSupport.h"

namespace {

// Switches g_Unattended on for one test and puts the old value back, since the wizard test in the
// same process requires it to be off.
class ConsoleMode : public ::testing::Test {
protected:
    void SetUp() override
    {
        saved = g_Unattended;
        g_Unattended = TRUE;
    }
    void TearDown() override { g_Unattended = saved; }
    gboolean saved = FALSE;
};

gboolean CountCall(gpointer data)
{
    ++*static_cast<int*>(data);
    // Removing the source after one call keeps the count at 1 even though the events are flushed
    // twice.
    return G_SOURCE_REMOVE;
}

// What is ready is dispatched; a source that is not due yet is not waited for.
void ExpectFlushDispatchesReadyWorkOnly()
{
    int idleCalls = 0;
    int timerCalls = 0;
    g_idle_add(CountCall, &idleCalls);
    // Due long after the one-second limit checked below, so a flush that waited for it would
    // exceed that limit.
    guint timer = g_timeout_add_seconds(30, CountCall, &timerCalls);
    const gint64 start = g_get_monotonic_time();
    FlushEvents();
    FlushEvents();
    EXPECT_LT(g_get_monotonic_time() - start, G_USEC_PER_SEC);
    EXPECT_EQ(idleCalls, 1);
    EXPECT_EQ(timerCalls, 0);
    // The source still points at the local timerCalls and must be gone before this function
    // returns.
    g_source_remove(timer);
}

} // namespace

TEST_F(ConsoleMode, FlushEventsDispatchesWhatIsReadyAndNeverWaits)
{
    ExpectFlushDispatchesReadyWorkOnly();
}

TEST(WizardMode, FlushEventsDispatchesWhatIsReadyAndNeverWaits)
{
    if (!testing_support::InitGtkForTests())
        GTEST_SKIP() << "no display";
    ASSERT_FALSE(g_Unattended);
    ExpectFlushDispatchesReadyWorkOnly();
}

TEST_F(ConsoleMode, QuitEndsTheProcessWithTheStatusOfTheOutcome)
{
    // The threadsafe style runs the test binary afresh for each child instead of continuing in a
    // bare fork.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(Quit(true), ::testing::ExitedWithCode(0), "");
    EXPECT_EXIT(Quit(false), ::testing::ExitedWithCode(1), "");
}

TEST(ObjectLookup, FindsDefinedIdsOnlyAndNothingWithoutAWindow)
{
    EXPECT_EQ(GetObject("mainWindow"), nullptr) << "console runs have no window definition";
    if (!testing_support::InitGtkForTests())
        GTEST_SKIP() << "no display";
    GtkBuilder* builder = gtk_builder_new();
    ASSERT_TRUE(gtk_builder_add_from_string(builder, g_GladeUI, -1, nullptr));
    SetBuilder(builder);
    EXPECT_TRUE(GTK_IS_WINDOW(GetObject("mainWindow")));
    EXPECT_EQ(GetObject("noSuchWidget"), nullptr);
    EXPECT_EQ(GetObject(""), nullptr);
    SetBuilder(nullptr);
    // GTK holds its own reference to a toplevel window, so releasing the builder alone would not
    // destroy it.
    gtk_widget_destroy(GTK_WIDGET(gtk_builder_get_object(builder, "mainWindow")));
    g_object_unref(builder);
}
