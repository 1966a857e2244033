#include "wizard/ScreenFit.h"

#include <algorithm>

// Room for a title bar and borders, which the work area does not leave out.
static const int kFrameMargin = 48;

void FitToMonitor(GtkWindow* window)
{
    GdkWindow* drawn = gtk_widget_get_window(GTK_WIDGET(window));
    GdkDisplay* display = gtk_widget_get_display(GTK_WIDGET(window));
    GdkMonitor* monitor = drawn ? gdk_display_get_monitor_at_window(display, drawn) : nullptr;
    if (!monitor)
        monitor = gdk_display_get_primary_monitor(display);
    if (!monitor)
        return;
    GdkRectangle area;
    gdk_monitor_get_workarea(monitor, &area);
    int width = 0;
    int height = 0;
    int x = 0;
    int y = 0;
    gtk_window_get_size(window, &width, &height);
    gtk_window_get_position(window, &x, &y);
    const int fittingWidth = std::max(1, std::min(width, area.width - kFrameMargin));
    const int fittingHeight = std::max(1, std::min(height, area.height - kFrameMargin));
    const bool inside = x >= area.x && y >= area.y && x + width <= area.x + area.width &&
                        y + height <= area.y + area.height;
    if (fittingWidth == width && fittingHeight == height && inside)
        return;
    gtk_window_resize(window, fittingWidth, fittingHeight);
    // A window placed for a larger size lies partly off the screen.
    gtk_window_move(window, area.x + (area.width - fittingWidth) / 2, area.y + (area.height - fittingHeight) / 2);
}

// After the dialog's own handler, which sizes it for a large screen.
void OnFolderDialogShown(GtkWidget* dialog, gpointer)
{
    FitToMonitor(GTK_WINDOW(dialog));
}
