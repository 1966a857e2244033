#include "common/MainLoop.h"

#include <glib.h>

// The toolkit's events arrive through the default main context too, so one
// loop serves both modes.
void FlushEvents()
{
    GMainContext* context = g_main_context_default();
    while (g_main_context_pending(context))
        g_main_context_iteration(context, TRUE);
}

void WaitForEvents()
{
    g_main_context_iteration(g_main_context_default(), TRUE);
}
