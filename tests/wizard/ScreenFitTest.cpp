// Windows brought onto the screen they open on: the choosers' folder dialogs,
// which the toolkit sizes and places for a large screen, keep their buttons on
// screen.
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

// A dialog placed partly off the screen (as the toolkit places a folder dialog
// sized for a larger one) comes back inside the work area; one inside stays put.
TEST(ScreenFit, FolderDialogsAreBroughtInsideTheWorkArea)
{
    WizardWindow window;
    ASSERT_TRUE(window.IsOpen());
    struct Case {
        const char* dialog;
        int x;
        int y;
        bool moved;
    } cases[] = {
        {"installLocationDialog", -148, -111, true},
        {"downloadLocationDialog", 900, 700, true},
        {"installLocationDialog", 40, 30, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.dialog);
        GtkWindow* dialog = GTK_WINDOW(GetObject(c.dialog));
        ASSERT_NE(dialog, nullptr);
        gtk_window_resize(dialog, 700, 500);
        gtk_widget_show(GTK_WIDGET(dialog));
        Settle();
        gtk_window_move(dialog, c.x, c.y);
        Settle();
        FitToMonitor(dialog);
        Settle();
        const GdkRectangle area = WorkArea(GTK_WIDGET(dialog));
        int width = 0;
        int height = 0;
        int x = 0;
        int y = 0;
        gtk_window_get_size(dialog, &width, &height);
        gtk_window_get_position(dialog, &x, &y);
        EXPECT_GE(x, area.x);
        EXPECT_GE(y, area.y);
        EXPECT_LE(x + width, area.x + area.width);
        EXPECT_LE(y + height, area.y + area.height);
        if (!c.moved) {
            EXPECT_EQ(x, c.x);
            EXPECT_EQ(y, c.y);
        }
        gtk_widget_hide(GTK_WIDGET(dialog));
        Settle();
    }
}

} // namespace
