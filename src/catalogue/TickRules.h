// The rules of the component page's ticks, as a pure function of the rows'
// flags and the ticks, so they hold the same however the page shows them.
//
// Row 0 is the editor. A mandatory row is always ticked; a row that requires
// the editor is ticked only while the editor is. A click on a selected row sets
// every selected row; a click elsewhere sets its own row. When the editor's
// tick changes, every later row is judged again against it.
#pragma once

#include <glib.h>

#include <cstddef>
#include <vector>

struct TickRow {
    bool mandatory;
    bool requiresEditor;
};

// The tick a row gets when asked to be `install`, with the editor ticked or not.
bool TickFor(const TickRow& row, bool install, bool editorTicked);

// The ticks after a click on row `clicked` that asks for `requested`, with the
// rows `selected` selected (in any order). ticks holds one entry per row.
std::vector<bool> TicksAfterClick(const std::vector<TickRow>& rows, std::vector<bool> ticks, size_t clicked,
                                  bool requested, const std::vector<size_t>& selected);

// The install space of the ticked rows in GB (2^30 bytes), summed row by row.
double TickedGigabytes(const std::vector<guint64>& installedSizes, const std::vector<bool>& ticks);
