// The component page's tick rules as a pure function: rows, ticks, a click and
// a selection in, the new ticks out. Row 0 is the editor.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "catalogue/TickRules.h"

namespace {

// Rows of the page as letters: E editor, R requires the editor, M mandatory,
// P plain.
std::vector<TickRow> Rows(const std::string& kinds)
{
    std::vector<TickRow> rows;
    // E and P give the same row, with both flags false: only standing first makes a row the
    // editor. An M at the front is therefore an editor that is mandatory too, as in "MRP".
    for (char kind : kinds)
        rows.push_back({kind == 'M', kind == 'R'});
    return rows;
}

// Character i is the tick of row i, in step with Rows. Whatever is not '1' counts as unticked.
std::vector<bool> Ticks(const std::string& ticks)
{
    std::vector<bool> result;
    for (char tick : ticks)
        result.push_back(tick == '1');
    return result;
}

// The inverse of Ticks, so that a failed comparison prints digits that can be held against the
// table.
std::string Text(const std::vector<bool>& ticks)
{
    std::string text;
    for (bool tick : ticks)
        text += tick ? '1' : '0';
    return text;
}

} // namespace

TEST(TickRules, ClickOnARowOrOnTheSelection)
{
    // Example, "ERPRM" with "11110" and row 0 clicked off: the editor goes, rows 1 and 3 require
    // it and go too, the plain row 2 keeps its tick, and the unticked mandatory row 4 gains one,
    // which gives "00101".
    struct Case {
        const char* name;
        const char* rows;
        const char* ticks;
        size_t clicked;
        bool requested;
        std::vector<size_t> selected;
        const char* expected;
    } cases[] = {
        {"plainRowTicks", "ERPRM", "10000", 2, true, {}, "10100"},
        {"dependentRowNeedsTheEditor", "ERPRM", "00000", 1, true, {}, "00000"},
        {"dependentRowWithTheEditor", "ERPRM", "10000", 1, true, {}, "11000"},
        {"mandatoryRowStaysTicked", "ERPRM", "10001", 4, false, {}, "10001"},
        {"untickedMandatoryRowIsTickedByAnyClick", "ERPRM", "10000", 4, false, {}, "10001"},
        {"editorOffTakesItsDependentsAlong", "ERPR", "1111", 0, false, {}, "0010"},
        {"editorOnKeepsDependentsOff", "ERPR", "0010", 0, true, {}, "1010"},
        {"editorClickTicksAnUntickedMandatoryRow", "ERPRM", "11110", 0, false, {}, "00101"},
        {"clickOnTheSelectionSetsEverySelectedRow", "ERPRM", "10000", 2, true, {2, 3}, "10110"},
        {"clickOutsideTheSelectionSetsOnlyItsRow", "ERPRM", "10000", 2, true, {1, 3}, "10100"},
        {"selectionWithTheEditorUsesTheRequestForIt", "ERPR", "0000", 3, true, {0, 3}, "1001"},
        {"selectionWithTheEditorOffClearsDependents", "ERPR", "1111", 2, false, {0, 2}, "0000"},
        {"editorClickedOutsideTheSelection", "ERPR", "1111", 0, false, {2, 3}, "0010"},
        {"mandatoryEditorStaysButDependentsGo", "MRP", "111", 0, false, {}, "101"},
        {"clickBeyondTheRowsChangesNothing", "ERP", "101", 7, false, {}, "101"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(Text(TicksAfterClick(Rows(c.rows), Ticks(c.ticks), c.clicked, c.requested, c.selected)),
                  c.expected);
    }
}

TEST(TickRules, InstallSpaceOfTheTickedRows)
{
    // Rows 0 and 2 count: 1073741824 + 268435456 = 1342177280 bytes, divided by 1073741824 is
    // 1.25. The sum is exact in binary, so no tolerance is needed.
    EXPECT_DOUBLE_EQ(TickedGigabytes({1073741824, 536870912, 268435456}, Ticks("101")), 1.25);
    EXPECT_DOUBLE_EQ(TickedGigabytes({1073741824, 536870912}, Ticks("00")), 0.0);
    EXPECT_DOUBLE_EQ(TickedGigabytes({}, {}), 0.0);
}
