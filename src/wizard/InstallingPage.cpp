#include "wizard/InstallingPage.h"

#include "wizard/Builder.h"

static GtkProgressBar* InstallingBar()
{
    return GTK_PROGRESS_BAR(GetObject("installingProgressBar"));
}

void ShowInstallationStatus(const char* text, double done)
{
    gtk_progress_bar_set_text(InstallingBar(), text);
    gtk_progress_bar_set_fraction(InstallingBar(), done);
}

void ShowInstallationProgress(double done)
{
    gtk_progress_bar_set_fraction(InstallingBar(), done);
}

void AppendToDetailsView(const char* text)
{
    GtkTextBuffer* buffer = GTK_TEXT_BUFFER(GetObject("installationDetailsBuffer"));
    GtkTextIter end;
    gtk_text_buffer_get_end_iter(buffer, &end);
    gtk_text_buffer_insert(buffer, &end, text, -1);
    GtkScrolledWindow* view = GTK_SCROLLED_WINDOW(GetObject("installationDetailsScrollView"));
    GtkAdjustment* adjustment = gtk_scrolled_window_get_vadjustment(view);
    gtk_adjustment_set_value(adjustment, gtk_adjustment_get_upper(adjustment));
}

void ClearDetailsView()
{
    gtk_text_buffer_set_text(GTK_TEXT_BUFFER(GetObject("installationDetailsBuffer")), "", -1);
}

void OnShowInstallationDetailsButtonToggled(GtkToggleButton* button, gpointer)
{
    gtk_widget_set_visible(GTK_WIDGET(GetObject("installationDetailsScrollView")),
                           gtk_toggle_button_get_active(button));
}
