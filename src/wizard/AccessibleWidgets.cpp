#include "wizard/AccessibleWidgets.h"

#include <gtk/gtk-a11y.h>

// A toggle button whose accessible adds "expandable" and, while it is active,
// "expanded": a screen reader then reads it as a part of the page that opens.
struct OrvexDisclosureButton {
    GtkToggleButton parent;
};
struct OrvexDisclosureButtonClass {
    GtkToggleButtonClass parent;
};
struct OrvexDisclosureButtonAccessible {
    GtkToggleButtonAccessible parent;
};
struct OrvexDisclosureButtonAccessibleClass {
    GtkToggleButtonAccessibleClass parent;
};

// A toggle renderer whose cells add "checkable" to the "checked" GTK reports.
struct OrvexTickRenderer {
    GtkCellRendererToggle parent;
};
struct OrvexTickRendererClass {
    GtkCellRendererToggleClass parent;
};
struct OrvexTickCellAccessible {
    GtkBooleanCellAccessible parent;
};
struct OrvexTickCellAccessibleClass {
    GtkBooleanCellAccessibleClass parent;
};

extern "C" {
G_DEFINE_TYPE(OrvexDisclosureButtonAccessible, orvex_disclosure_button_accessible, GTK_TYPE_TOGGLE_BUTTON_ACCESSIBLE)
G_DEFINE_TYPE(OrvexDisclosureButton, orvex_disclosure_button, GTK_TYPE_TOGGLE_BUTTON)
G_DEFINE_TYPE(OrvexTickCellAccessible, orvex_tick_cell_accessible, GTK_TYPE_BOOLEAN_CELL_ACCESSIBLE)
G_DEFINE_TYPE(OrvexTickRenderer, orvex_tick_renderer, GTK_TYPE_CELL_RENDERER_TOGGLE)
}

static AtkStateSet* DisclosureStates(AtkObject* accessible)
{
    AtkStateSet* states =
        ATK_OBJECT_CLASS(orvex_disclosure_button_accessible_parent_class)->ref_state_set(accessible);
    GtkWidget* button = gtk_accessible_get_widget(GTK_ACCESSIBLE(accessible));
    if (!button)
        return states;
    atk_state_set_add_state(states, ATK_STATE_EXPANDABLE);
    if (gtk_toggle_button_get_active(GTK_TOGGLE_BUTTON(button)))
        atk_state_set_add_state(states, ATK_STATE_EXPANDED);
    return states;
}

static void orvex_disclosure_button_accessible_class_init(OrvexDisclosureButtonAccessibleClass* type)
{
    ATK_OBJECT_CLASS(type)->ref_state_set = DisclosureStates;
}

static void orvex_disclosure_button_accessible_init(OrvexDisclosureButtonAccessible*) {}

// Screen readers that keep the states they were told follow the change too.
static void DisclosureToggled(GtkToggleButton* button)
{
    if (GTK_TOGGLE_BUTTON_CLASS(orvex_disclosure_button_parent_class)->toggled)
        GTK_TOGGLE_BUTTON_CLASS(orvex_disclosure_button_parent_class)->toggled(button);
    atk_object_notify_state_change(gtk_widget_get_accessible(GTK_WIDGET(button)), ATK_STATE_EXPANDED,
                                   gtk_toggle_button_get_active(button));
}

static void orvex_disclosure_button_class_init(OrvexDisclosureButtonClass* type)
{
    GTK_TOGGLE_BUTTON_CLASS(type)->toggled = DisclosureToggled;
    gtk_widget_class_set_accessible_type(GTK_WIDGET_CLASS(type), orvex_disclosure_button_accessible_get_type());
}

static void orvex_disclosure_button_init(OrvexDisclosureButton*) {}

static AtkStateSet* TickCellStates(AtkObject* accessible)
{
    AtkStateSet* states = ATK_OBJECT_CLASS(orvex_tick_cell_accessible_parent_class)->ref_state_set(accessible);
    atk_state_set_add_state(states, ATK_STATE_CHECKABLE);
    return states;
}

static void orvex_tick_cell_accessible_class_init(OrvexTickCellAccessibleClass* type)
{
    ATK_OBJECT_CLASS(type)->ref_state_set = TickCellStates;
}

static void orvex_tick_cell_accessible_init(OrvexTickCellAccessible*) {}

static void orvex_tick_renderer_class_init(OrvexTickRendererClass* type)
{
    gtk_cell_renderer_class_set_accessible_type(GTK_CELL_RENDERER_CLASS(type),
                                                orvex_tick_cell_accessible_get_type());
}

static void orvex_tick_renderer_init(OrvexTickRenderer*) {}

void RegisterAccessibleWidgets()
{
    g_type_ensure(orvex_disclosure_button_get_type());
}

GtkCellRenderer* NewTickRenderer()
{
    return GTK_CELL_RENDERER(g_object_new(orvex_tick_renderer_get_type(), nullptr));
}

// The bar's name says which progress it is; its description is what it shows now.
void OnProgressBarTextChanged(GtkProgressBar* bar, GParamSpec*, gpointer)
{
    const char* text = gtk_progress_bar_get_text(bar);
    atk_object_set_description(gtk_widget_get_accessible(GTK_WIDGET(bar)), text ? text : "");
}
