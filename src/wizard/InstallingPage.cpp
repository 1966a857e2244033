#include "wizard/InstallingPage.h"

#include <string>

#include "catalogue/ComponentManager.h"
#include "download/DownloadProgressText.h"
#include "install/StreamingInstall.h"
#include "wizard/Builder.h"

static const char* const kPackageFormat = "%" G_GSIZE_FORMAT " of %" G_GSIZE_FORMAT ": %s";
// The bar's fraction in these parts, so that the download's rate and time-left
// texts serve the installation too.
static const double kParts = 1e6;
// Samples closer than this say more about the timer than about the work.
static const double kSampleSeconds = 0.25;

// "2 of 3: Documentation", once a package is in hand; the samples of the bar.
static std::string s_package;
static RateHistory s_history = {};
static double s_lastSample = -1;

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

void BeginInstallingPage()
{
    s_package.clear();
    ClearRateHistory(s_history);
    s_lastSample = -1;
}

static void NoteThePackageInHand()
{
    size_t index = 0;
    const std::vector<ComponentManager::Component*>& list = ComponentManager::InstallList();
    if (!StreamingInstall::PackageInHand(&index) || index >= list.size())
        return;
    g_autofree char* text = g_strdup_printf(kPackageFormat, index + 1, list.size(), list[index]->DisplayName());
    s_package = text;
}

static char* TimeLeft(double done, double now)
{
    if (s_lastSample < 0 || now - s_lastSample >= kSampleSeconds) {
        AddRateSample(s_history, now, static_cast<guint64>(done * kParts));
        s_lastSample = now;
    }
    if (done >= 1.0)
        return nullptr;
    return TimeLeftText(static_cast<guint64>((1.0 - done) * kParts), AverageRate(s_history));
}

// The package in hand and the time left; a status of its own until a package is known.
static void ShowPackageAndTimeLeft(const char* status, double done, double now)
{
    NoteThePackageInHand();
    g_autofree char* left = TimeLeft(done, now);
    std::string text = s_package.empty() && status ? status : s_package;
    if (left)
        text += (text.empty() ? "" : ", ") + std::string(left);
    if (!text.empty())
        gtk_progress_bar_set_text(InstallingBar(), text.c_str());
    gtk_progress_bar_set_fraction(InstallingBar(), done);
}

static double MonotonicSeconds()
{
    return g_get_monotonic_time() / 1e6;
}

void ShowInstallationStatus(const char* text, double done)
{
    ShowPackageAndTimeLeft(text, done, MonotonicSeconds());
}

void ShowInstallationProgress(double done)
{
    ShowPackageAndTimeLeft(nullptr, done, MonotonicSeconds());
}

void ShowInstallationProgressAt(double done, double now)
{
    ShowPackageAndTimeLeft(nullptr, done, now);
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
