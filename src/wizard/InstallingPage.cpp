#include "wizard/InstallingPage.h"

#include "wizard/Builder.h"

static GtkProgressBar* InstallingBar()
{
    return GTK_PROGRESS_BAR(GetObject("installingProgressBar"));
}

static GtkTextBuffer* DetailsBuffer()
{
    return GTK_TEXT_BUFFER(GetObject("installationDetailsBuffer"));
}

static GtkTextView* DetailsView()
{
    return GTK_TEXT_VIEW(GetObject("installationDetailsTextView"));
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

// The log follows its last line, while it is shown.
static void FollowTheEnd()
{
    if (gtk_text_view_get_buffer(DetailsView()) != DetailsBuffer())
        return;
    GtkScrolledWindow* view = GTK_SCROLLED_WINDOW(GetObject("installationDetailsScrollView"));
    GtkAdjustment* adjustment = gtk_scrolled_window_get_vadjustment(view);
    gtk_adjustment_set_value(adjustment, gtk_adjustment_get_upper(adjustment));
}

// A view lays out every line its buffer gains, shown or not: with thousands of
// entries that work, and the scroll at every line, made the wizard install a
// sixth slower than the console. So the view holds the log only while Show
// details is pressed; the buffer keeps the log either way.
static void ShowDetails(bool shown)
{
    GtkTextView* view = DetailsView();
    GtkTextBuffer* buffer = DetailsBuffer();
    if (shown && gtk_text_view_get_buffer(view) != buffer)
        gtk_text_view_set_buffer(view, buffer);
    else if (!shown && gtk_text_view_get_buffer(view) == buffer)
        gtk_text_view_set_buffer(view, nullptr);
    gtk_widget_set_visible(GTK_WIDGET(GetObject("installationDetailsScrollView")), shown);
    if (shown)
        FollowTheEnd();
}

static bool DetailsArePressed()
{
    return gtk_toggle_button_get_active(GTK_TOGGLE_BUTTON(GetObject("showInstallationDetailsButton")));
}

void AppendToDetailsView(const char* text)
{
    GtkTextBuffer* buffer = DetailsBuffer();
    GtkTextIter end;
    gtk_text_buffer_get_end_iter(buffer, &end);
    gtk_text_buffer_insert(buffer, &end, text, -1);
    FollowTheEnd();
}

void ClearDetailsView()
{
    gtk_text_buffer_set_text(DetailsBuffer(), "", -1);
    ShowDetails(DetailsArePressed());
}

void OnShowInstallationDetailsButtonToggled(GtkToggleButton* button, gpointer)
{
    ShowDetails(gtk_toggle_button_get_active(button));
}
