/*
 * Turns a page's reasons into label texts, Forward's sensitivity and ATK relations between Forward
 * and the labels. Show drops the relations left by an earlier call, then builds new ones from its
 * blocks; Clear only drops them and empties the description. The relations themselves record which
 * labels describe Forward, so no list is kept here.
 */
#include "wizard/ForwardReason.h"

#include <gtk/gtk.h>

#include <string>
#include <vector>

#include "wizard/Builder.h"

static AtkObject* Accessible(const char* id)
{
    return gtk_widget_get_accessible(GTK_WIDGET(GetObject(id)));
}

// ATK stores a relation only on the object it is added to, so both ends change together; otherwise
// button and label would disagree.
static void Describe(AtkObject* forward, AtkObject* label, bool describes)
{
    if (describes) {
        atk_object_add_relationship(forward, ATK_RELATION_DESCRIBED_BY, label);
        atk_object_add_relationship(label, ATK_RELATION_DESCRIPTION_FOR, forward);
    } else {
        atk_object_remove_relationship(forward, ATK_RELATION_DESCRIBED_BY, label);
        atk_object_remove_relationship(label, ATK_RELATION_DESCRIPTION_FOR, forward);
    }
}

// Forward's described-by targets, each let go from both ends.
static void ForgetDescriptions(AtkObject* forward)
{
    AtkRelationSet* relations = atk_object_ref_relation_set(forward);
    AtkRelation* described = atk_relation_set_get_relation_by_type(relations, ATK_RELATION_DESCRIBED_BY);
    GPtrArray* targets = described ? atk_relation_get_target(described) : nullptr;
    // Copied first: the relation and its targets go with its last target.
    std::vector<AtkObject*> labels;
    // The reference keeps each label alive after the relation set is released and while its
    // relations are removed.
    for (guint index = 0; targets && index < targets->len; ++index)
        labels.push_back(ATK_OBJECT(g_object_ref(g_ptr_array_index(targets, index))));
    g_object_unref(relations);
    for (AtkObject* label : labels) {
        Describe(forward, label, false);
        g_object_unref(label);
    }
}

void ForwardReason::Show(std::initializer_list<ForwardBlock> blocks)
{
    AtkObject* forward = Accessible("forwardButton");
    ForgetDescriptions(forward);
    std::string description;
    for (const ForwardBlock& block : blocks) {
        const bool holdsBack = block.reason && *block.reason;
        GtkWidget* label = GTK_WIDGET(GetObject(block.labelId));
        gtk_label_set_text(GTK_LABEL(label), holdsBack ? block.reason : "");
        gtk_widget_set_visible(label, holdsBack);
        if (!holdsBack)
            continue;
        // Reasons "A", null and "B" give two lines, A then B; the null one only empties and hides
        // its label.
        description += (description.empty() ? "" : "\n") + std::string(block.reason);
        Describe(forward, gtk_widget_get_accessible(label), true);
    }
    atk_object_set_description(forward, description.c_str());
    // Only non-empty reasons are added, so an empty description means that no block holds Forward
    // back.
    gtk_widget_set_sensitive(GTK_WIDGET(GetObject("forwardButton")), description.empty());
}

void ForwardReason::Clear()
{
    // Label texts and Forward's sensitivity are left as they stand.
    AtkObject* forward = Accessible("forwardButton");
    ForgetDescriptions(forward);
    atk_object_set_description(forward, "");
}
