// The wizard's side of the shell services: event pumping on the toolkit's
// display, and object lookup in the window definition.
#include <gtest/gtest.h>

#include <gtk/gtk.h>

#include "common/Resources.h"
#include "support/EventPump.h"
#include "support/GtkSupport.h"
#include "wizard/Builder.h"
#include "wizard/WizardOutput.h"

TEST(WizardMode, FlushEventsDispatchesWhatIsReadyAndNeverWaits)
{
    if (!testing_support::InitGtkForTests())
        GTEST_SKIP() << "no display";
    testing_support::ExpectFlushDispatchesReadyWorkOnly();
}

TEST(ObjectLookup, FindsDefinedIdsOnlyAndNothingWithoutAWindow)
{
    // This has to come before SetBuilder, while no window definition is current.
    EXPECT_EQ(GetObject("mainWindow"), nullptr) << "console runs have no window definition";
    if (!testing_support::InitGtkForTests())
        GTEST_SKIP() << "no display";
    GtkBuilder* builder = gtk_builder_new();
    ASSERT_TRUE(gtk_builder_add_from_string(builder, g_GladeUI, -1, nullptr));
    SetBuilder(builder);
    EXPECT_TRUE(GTK_IS_WINDOW(GetObject("mainWindow")));
    EXPECT_EQ(GetObject("noSuchWidget"), nullptr);
    EXPECT_EQ(GetObject(""), nullptr);
    // Cleared before the builder goes away, so that later lookups cannot reach a freed object.
    SetBuilder(nullptr);
    // GTK itself holds a reference to a toplevel window, so releasing the builder alone would
    // leave it alive. The window is looked up through the builder and must be destroyed before the
    // unref.
    gtk_widget_destroy(GTK_WIDGET(gtk_builder_get_object(builder, "mainWindow")));
    g_object_unref(builder);
}
