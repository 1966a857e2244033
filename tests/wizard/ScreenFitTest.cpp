// Windows cut down to the screen they open on: the choosers' folder dialogs,
// which the toolkit sizes for a large screen, keep their buttons on screen.
#include <gtest/gtest.h>

#include <gtk/gtk.h>

#include "support/WizardWindow.h"
#include "wizard/Builder.h"
#include "wizard/ScreenFit.h"

using testing_support::WizardWindow;

namespace {

GdkRectangle WorkArea(GtkWidget* widget)
{
    GdkRectangle area;
    gdk_monitor_get_workarea(
        gdk_display_get_monitor_at_window(gtk_widget_get_display(widget), gtk_widget_get_window(widget)), &area);
    return area;
}

void Settle()
{
    for (int round = 0; round < 20; ++round) {
        while (gtk_events_pending())
            gtk_main_iteration();
        g_usleep(10000);
    }
}

// Each chooser opens the dialog of the definition, and a dialog larger than the
// screen is shown inside its work area, its own size kept where it fits.
TEST(ScreenFit, FolderDialogsOpenInsideTheWorkArea)
{
    WizardWindow window;
    ASSERT_TRUE(window.IsOpen());
    struct Case {
        const char* dialog;
        int width;
        int height;
        bool cut;
    } cases[] = {
        {"installLocationDialog", 5000, 4000, true},
        {"downloadLocationDialog", 5000, 300, true},
        {"installLocationDialog", 700, 500, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.dialog);
        GtkWindow* dialog = GTK_WINDOW(GetObject(c.dialog));
        ASSERT_NE(dialog, nullptr);
        gtk_window_resize(dialog, c.width, c.height);
        gtk_widget_show(GTK_WIDGET(dialog));
        Settle();
        const GdkRectangle area = WorkArea(GTK_WIDGET(dialog));
        int width = 0;
        int height = 0;
        int x = 0;
        int y = 0;
        gtk_window_get_size(dialog, &width, &height);
        gtk_window_get_position(dialog, &x, &y);
        EXPECT_LE(width, area.width);
        EXPECT_LE(height, area.height);
        if (c.cut) {
            EXPECT_GE(x, area.x);
            EXPECT_GE(y, area.y);
            EXPECT_LE(x + width, area.x + area.width);
            EXPECT_LE(y + height, area.y + area.height);
        } else {
            EXPECT_EQ(width, c.width);
            EXPECT_EQ(height, c.height);
        }
        gtk_widget_hide(GTK_WIDGET(dialog));
        Settle();
    }
}

} // namespace
