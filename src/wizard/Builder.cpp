/*
 * Keeps one borrowed builder pointer; a lookup without one gives null.
 */
#include "wizard/Builder.h"

static GtkBuilder* s_builder = nullptr;

GObject* GetObject(const char* id)
{
    return s_builder ? gtk_builder_get_object(s_builder, id) : nullptr;
}

void SetBuilder(GtkBuilder* builder)
{
    s_builder = builder;
}
