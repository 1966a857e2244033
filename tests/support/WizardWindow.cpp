#include "support/WizardWindow.h"

#include <cstring>

#include "app/Resources.h"
#include "support/CatalogueFixtures.h"
#include "support/GtkSupport.h"
#include "support/TestSupport.h"
#include "wizard/Builder.h"
#include "wizard/StateManager.h"
#include "wizard/WizardOutput.h"

namespace testing_support {

GtkBuilder* OpenWizard(WizardHandlers handlers)
{
    if (!InitGtkForTests())
        return nullptr;
    GtkBuilder* builder = gtk_builder_new();
    if (!gtk_builder_add_from_string(builder, g_GladeUI, -1, nullptr)) {
        g_object_unref(builder);
        return nullptr;
    }
    if (handlers == WizardHandlers::Connected)
        gtk_builder_connect_signals(builder, nullptr);
    SetBuilder(builder);
    UseWizardMode();
    return builder;
}

void CloseWizard(GtkBuilder* builder)
{
    UseConsoleMode();
    SetBuilder(nullptr);
    if (!builder)
        return;
    gtk_widget_destroy(GTK_WIDGET(gtk_builder_get_object(builder, "mainWindow")));
    g_object_unref(builder);
}

WizardWindow::WizardWindow()
{
    m_builder = OpenWizard(WizardHandlers::Connected);
    if (m_builder)
        StateManager::Reset();
}

WizardWindow::~WizardWindow()
{
    StateManager::Reset();
    if (m_builder)
        CloseWizard(m_builder);
}

GtkWidget* WizardWindow::Widget(const char* id) const
{
    return GTK_WIDGET(gtk_builder_get_object(m_builder, id));
}

int WizardWindow::CurrentPage() const
{
    return gtk_notebook_get_current_page(GTK_NOTEBOOK(Widget("contentPane")));
}

std::string BufferText(GtkTextBuffer* buffer, bool includeHidden)
{
    GtkTextIter start, end;
    gtk_text_buffer_get_bounds(buffer, &start, &end);
    char* text = gtk_text_buffer_get_text(buffer, &start, &end, includeHidden);
    std::string result = text;
    g_free(text);
    return result;
}

GtkDialog* VisibleDialog(GType type)
{
    GtkDialog* found = nullptr;
    GList* windows = gtk_window_list_toplevels();
    for (GList* item = windows; item && !found; item = item->next) {
        if (GTK_IS_DIALOG(item->data) && G_TYPE_CHECK_INSTANCE_TYPE(item->data, type) &&
            gtk_widget_get_visible(GTK_WIDGET(item->data)))
            found = GTK_DIALOG(item->data);
    }
    g_list_free(windows);
    return found;
}

std::vector<GtkDialog*> NewDialogsTitled(const char* title)
{
    std::vector<GtkDialog*> found;
    GList* windows = gtk_window_list_toplevels();
    for (GList* item = windows; item; item = item->next) {
        GtkWindow* window = GTK_WINDOW(item->data);
        const char* shown = gtk_window_get_title(window);
        if (!GTK_IS_DIALOG(window) || !shown || strcmp(shown, title) != 0 ||
            !gtk_widget_get_visible(GTK_WIDGET(window)) || g_object_get_data(G_OBJECT(window), "answered"))
            continue;
        g_object_set_data(G_OBJECT(window), "answered", window);
        found.push_back(GTK_DIALOG(window));
    }
    g_list_free(windows);
    return found;
}

} // namespace testing_support

namespace catalogue_testing {

void WizardCatalogueTest::SetUp()
{
    if (!testing_support::InitGtkForTests())
        GTEST_SKIP() << "no display";
    builder = testing_support::OpenWizard(testing_support::WizardHandlers::Unconnected);
    ASSERT_NE(builder, nullptr) << "the UI definition does not load";
}

void WizardCatalogueTest::TearDown()
{
    if (!builder)
        return;
    ResetCatalogue();
    testing_support::CloseWizard(builder);
    StateManager::Reset();
}

} // namespace catalogue_testing
