/*
 * Works out ticks from copies and returns them, keeping no state between calls. TicksAfterClick
 * settles the editor's state first, then passes each affected row through TickFor.
 */
#include "catalogue/TickRules.h"

#include <algorithm>

static const size_t kEditorRow = 0;
static const double kBytesToGigabytes = 1.0 / 1073741824.0;

bool TickFor(const TickRow& row, bool install, bool editorTicked)
{
    if (row.mandatory)
        return true;
    return install && (!row.requiresEditor || editorTicked);
}

static bool Contains(const std::vector<size_t>& rows, size_t row)
{
    return std::find(rows.begin(), rows.end(), row) != rows.end();
}

std::vector<bool> TicksAfterClick(const std::vector<TickRow>& rows, std::vector<bool> ticks, size_t clicked,
                                  bool requested, const std::vector<size_t>& selected)
{
    // Also rules out empty rows, so ticks[kEditorRow] below exists.
    if (clicked >= rows.size() || ticks.size() != rows.size())
        return ticks;
    const bool editorClicked = clicked == kEditorRow;
    const bool clickedSelected = Contains(selected, clicked);
    const bool editorInvolved = editorClicked || (clickedSelected && Contains(selected, kEditorRow));
    // Fixed before any tick is written, so the order of selected cannot change the result.
    const bool editorTicked = editorInvolved ? requested : ticks[kEditorRow];

    if (clickedSelected) {
        for (size_t row : selected)
            if (row < rows.size())
                ticks[row] = TickFor(rows[row], requested, editorTicked);
    } else {
        ticks[clicked] = TickFor(rows[clicked], requested, editorTicked);
    }
    // Each row's present tick is its request: with ticks {1,1} and row 1 requiring the editor,
    // unticking row 0 gives {0,0}; ticking row 0 again gives {1,0}, since a cleared row stays
    // cleared.
    if (editorInvolved)
        for (size_t row = kEditorRow + 1; row < rows.size(); ++row)
            ticks[row] = TickFor(rows[row], ticks[row], editorTicked);
    return ticks;
}

double TickedGigabytes(const std::vector<guint64>& installedSizes, const std::vector<bool>& ticks)
{
    double sum = 0.0;
    // Stops at the shorter vector.
    for (size_t row = 0; row < installedSizes.size() && row < ticks.size(); ++row)
        if (ticks[row])
            sum += double(installedSizes[row]) * kBytesToGigabytes;
    return sum;
}
