/*
 * Drives the wizard's component page through its GTK widgets and checks what follows: the ticks,
 * the size and description labels, the state of Forward and the list of components to install. A
 * test feeds in list text with UseComponentList, which fills the rows, and then changes ticks in
 * one of two ways. SetTicks writes them straight into the store as a starting point, while
 * ClickTick goes through the tick renderer and so runs the page's rules. The window, the catalogue
 * and the installation settings are shared state reached through global functions, so tests with
 * several lists open a new window between cases.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/Lifecycle.h"
#include "catalogue/ComponentManager.h"
#include "common/MainLoop.h"
#include "common/Options.h"
#include "common/RunOutput.h"
#include "install/Locations.h"
#include "support/CatalogueFixtures.h"
#include "support/GtkSupport.h"
#include "support/TestSupport.h"
#include "support/WizardWindow.h"
#include "wizard/Builder.h"
#include "wizard/ComponentPage.h"
#include "wizard/StateManager.h"
#include "wizard/WizardOutput.h"

using catalogue_testing::UseComponentList;

namespace {

// Row 0 is the editor; rows 1 and 3 need it; row 4 is mandatory but not
// selected by default, so loading leaves it unticked.
const char* const kRulesList = "[Editor]\ntitle=Editor\ninstall=true\n"
                               "[Docs]\ntitle=Docs\ninstall=true\nrequires_orvex=true\n"
                               "[Tool]\ntitle=Tool\n"
                               "[Plugin]\ntitle=Plugin\nrequires_orvex=true\n"
                               "[Core]\ntitle=Core\nmandatory=true\n";

// The editor is mandatory here, so a click cannot take its tick away. Docs needs the editor and
// Tool does not, which shows what such a refused click still does to the other rows.
const char* const kMandatoryEditorList = "[Editor]\ntitle=Editor\ninstall=true\nmandatory=true\n"
                                         "[Docs]\ntitle=Docs\ninstall=true\nrequires_orvex=true\n"
                                         "[Tool]\ntitle=Tool\ninstall=true\n";

// Adds helpers for reading and setting ticks to the shared catalogue fixture. Rows are named by
// tree paths, and since the list is flat a path is just the row number: "3" is the fourth row.
class ComponentPageTest : public catalogue_testing::WizardCatalogueTest {
protected:
    void SetUp() override
    {
        WizardCatalogueTest::SetUp();
        // Without a window there is no wizard to place on a page. Page 2 is where an arriving list
        // may switch Forward on; one test below moves to page 1 to see that it does not happen
        // there.
        if (builder)
            StateManager::ResumeAt(2);
    }

    // These accessors look the widget up on each call instead of keeping a pointer, because some
    // tests close the window and open another partway through. A pointer kept from before would
    // then refer to the closed window.
    GtkTreeView* View() { return GTK_TREE_VIEW(GetObject("componentList")); }
    GtkListStore* Store() { return GTK_LIST_STORE(GetObject("componentListStore")); }
    GtkTreeModel* Model() { return GTK_TREE_MODEL(Store()); }
    GtkTreeSelection* Selection() { return gtk_tree_view_get_selection(View()); }
    std::string Label(const char* id) { return gtk_label_get_text(GTK_LABEL(GetObject(id))); }
    bool ForwardSensitive() { return gtk_widget_get_sensitive(GTK_WIDGET(GetObject("forwardButton"))); }

    // Ticks as a string of 0 and 1, one character per row.
    std::string Ticks()
    {
        // Reads the store in row order, so character n belongs to row n, and an empty store gives
        // an empty string.
        std::string ticks;
        GtkTreeIter row;
        for (bool more = gtk_tree_model_get_iter_first(Model(), &row); more;
             more = gtk_tree_model_iter_next(Model(), &row))
            ticks += RowIsChecked(Model(), &row) ? '1' : '0';
        return ticks;
    }

    // Puts the rows into a known state without emitting "toggled", so none of the tick rules run.
    // This allows states that clicks would not produce, such as a mandatory row left unticked. A
    // string shorter than the list leaves the remaining rows as they were.
    void SetTicks(const std::string& ticks)
    {
        GtkTreeIter row;
        bool more = gtk_tree_model_get_iter_first(Model(), &row);
        for (char tick : ticks) {
            // A string longer than the list fails here. The assertion returns from this helper
            // only, so the calling test goes on to its own checks.
            ASSERT_TRUE(more);
            // Column 0 holds the tick. The variadic call reads a gboolean for it, and -1 ends the
            // list of column and value pairs.
            gtk_list_store_set(Store(), &row, 0, gboolean(tick == '1'), -1);
            more = gtk_tree_model_iter_next(Model(), &row);
        }
    }

    void Select(const std::vector<const char*>& paths)
    {
        // Clearing first makes the given paths the whole selection, so an empty vector means that
        // no row is selected. Naming two rows relies on the multiple selection mode, which is in
        // place once a list with components is loaded.
        gtk_tree_selection_unselect_all(Selection());
        for (const char* path : paths) {
            GtkTreePath* treePath = gtk_tree_path_new_from_string(path);
            gtk_tree_selection_select_path(Selection(), treePath);
            // Selecting does not take over the path, so it is freed here on every round.
            gtk_tree_path_free(treePath);
        }
    }

    // A click on the tick box of a row: the column renders the row into its
    // toggle renderer, as the view does before activating it, and the renderer
    // emits "toggled" with the row's path.
    void ClickTick(const char* path)
    {
        // The columns exist only after a list with components has been loaded, so a click needs
        // UseComponentList first.
        GtkTreeViewColumn* column = gtk_tree_view_get_column(View(), 0);
        ASSERT_NE(column, nullptr);
        GList* cells = gtk_cell_layout_get_cells(GTK_CELL_LAYOUT(column));
        ASSERT_NE(cells, nullptr);
        GtkCellRenderer* toggle = GTK_CELL_RENDERER(cells->data);
        // Only the list itself belongs to the caller. The renderer stays owned by its column, so
        // the pointer taken above remains usable.
        g_list_free(cells);
        GtkTreeIter row;
        ASSERT_TRUE(gtk_tree_model_get_iter_from_string(Model(), &row, path));
        // One renderer draws all the rows, so without this step it would still carry the values of
        // whichever row it was given last.
        gtk_tree_view_column_cell_set_cell_data(column, Model(), &row, FALSE, FALSE);
        g_signal_emit_by_name(toggle, "toggled", path);
    }

    // Asking for the names can also build the install list from the current ticks, and a list with
    // entries is then kept. A test must therefore set its ticks before the first call and enter
    // the page again to have them read anew.
    std::vector<std::string> InstallListNames()
    {
        std::vector<std::string> names;
        for (ComponentManager::Component* component : *ComponentManager::GetComponentsForInstall())
            names.push_back(component->name);
        return names;
    }
};

TEST_F(ComponentPageTest, LoadingAddsColumnsRowsAndMultipleSelection)
{
    // Forward starts switched off so that finding it on at the end can only come from loading the
    // list.
    gtk_widget_set_sensitive(GTK_WIDGET(GetObject("forwardButton")), FALSE);
    ASSERT_TRUE(UseComponentList(kRulesList));

    ASSERT_EQ(gtk_tree_view_get_n_columns(View()), 2u);
    EXPECT_STREQ(gtk_tree_view_column_get_title(gtk_tree_view_get_column(View(), 0)), "Install");
    EXPECT_STREQ(gtk_tree_view_column_get_title(gtk_tree_view_get_column(View(), 1)), "Title");
    GList* cells = gtk_cell_layout_get_cells(GTK_CELL_LAYOUT(gtk_tree_view_get_column(View(), 0)));
    ASSERT_TRUE(cells && GTK_IS_CELL_RENDERER_TOGGLE(cells->data));
    // Starts as FALSE, so a TRUE below must have been read from the renderer.
    gboolean activatable = FALSE;
    g_object_get(cells->data, "activatable", &activatable, nullptr);
    g_list_free(cells);
    EXPECT_TRUE(activatable);
    EXPECT_EQ(gtk_tree_selection_get_mode(Selection()), GTK_SELECTION_MULTIPLE);
    EXPECT_TRUE(gtk_tree_view_get_rubber_banding(View()));

    // Rows show "install" as written; the mandatory row stays unticked until a rule runs.
    EXPECT_EQ(Ticks(), "11000");
    GtkTreeIter row;
    ASSERT_TRUE(gtk_tree_model_iter_nth_child(Model(), &row, nullptr, 3));
    // The title is a copy that the caller frees with g_free.
    char* title = GetTitleForRow(Model(), &row);
    EXPECT_STREQ(title, "Plugin");
    g_free(title);
    EXPECT_TRUE(ForwardSensitive());
    // No key is trusted in this build: the page says the list is not verified.
    GtkWidget* verification = GTK_WIDGET(GetObject("componentVerificationLabel"));
    EXPECT_TRUE(gtk_widget_get_visible(verification));
    EXPECT_STREQ(gtk_label_get_text(GTK_LABEL(verification)),
                 "Component lists are not verified: no signing key is trusted");
}

TEST_F(ComponentPageTest, ListArrivingOnAnotherPageLeavesForwardAlone)
{
    // Replaces the page chosen in SetUp. The list still loads and has default ticks, but Forward
    // belongs to the page now shown and must keep the state it had.
    StateManager::ResumeAt(1);
    gtk_widget_set_sensitive(GTK_WIDGET(GetObject("forwardButton")), FALSE);
    ASSERT_TRUE(UseComponentList(kRulesList));
    EXPECT_FALSE(ForwardSensitive());
}

// A release without components offers nothing to install: Forward stays off.
TEST_F(ComponentPageTest, EmptyListAddsNothingAndKeepsForwardOff)
{
    gtk_widget_set_sensitive(GTK_WIDGET(GetObject("forwardButton")), FALSE);
    std::string sizeBefore = Label("componentSizeLabel");
    // A list with nothing but a comment loads successfully with no groups. Success therefore does
    // not mean that there are rows, and the page has to cope with having none.
    ASSERT_TRUE(UseComponentList("# no components in this release\n"));

    EXPECT_EQ(gtk_tree_view_get_n_columns(View()), 0u);
    EXPECT_EQ(gtk_tree_model_iter_n_children(Model(), nullptr), 0);
    EXPECT_EQ(Label("componentSizeLabel"), sizeBefore);
    EXPECT_FALSE(ForwardSensitive());

    // Loading the empty list only left Forward off. Entering the page is what puts the reason on
    // it.
    ComponentPage::DoComponentSelection();
    EXPECT_FALSE(ForwardSensitive());
    EXPECT_EQ(Label("componentReasonLabel"), "Choose at least one component");
}

TEST_F(ComponentPageTest, EnteringThePageBeforeTheListArrivesKeepsForwardOff)
{
    // Drops the catalogue so that the page is entered with no list at all, which differs from
    // having an empty one: Forward goes off in both cases, but the reason is shown only when a
    // list is there.
    catalogue_testing::ResetCatalogue();
    gtk_widget_set_sensitive(GTK_WIDGET(GetObject("forwardButton")), TRUE);
    ComponentPage::DoComponentSelection();
    EXPECT_FALSE(ForwardSensitive());
    EXPECT_FALSE(gtk_widget_get_visible(GTK_WIDGET(GetObject("componentReasonLabel"))))
        << "nothing is chosen wrongly while the list is on its way";
}

TEST_F(ComponentPageTest, TickRules)
{
    struct Case {
        const char* name;
        const char* list;
        const char* before;
        std::vector<const char*> selected;
        const char* clicked;
        const char* after;
    };
    // Each row gives the ticks before, the selected rows, the clicked row and the ticks after.
    // Clicking the editor in 11111 turns it off and takes rows 1 and 3 along, while Tool and the
    // mandatory Core stay: 00101. With rows 0 and 3 selected in 00000, a click on row 3 ticks
    // both, and because the editor is among them the mandatory Core is ticked too: 10011. Docs
    // stays off there, since ticking the editor does not bring its dependants back.
    const Case cases[] = {
        {"needsEditorTicksWhileEditorTicked", kRulesList, "10001", {}, "1", "11001"},
        {"needsEditorStaysOffWithoutEditor", kRulesList, "00001", {}, "1", "00001"},
        {"mandatoryRowStaysTicked", kRulesList, "10001", {}, "4", "10001"},
        {"untickingEditorUnticksDependants", kRulesList, "11111", {}, "0", "00101"},
        {"retickingEditorLeavesDependantsOff", kRulesList, "00101", {}, "0", "10101"},
        {"mandatoryEditorStaysButDependantsGo", kMandatoryEditorList, "111", {}, "0", "101"},
        {"clickOnSelectedRowSetsAllSelected", kRulesList, "10001", {"1", "3"}, "3", "11011"},
        {"clickOnUnselectedRowSetsItAlone", kRulesList, "10001", {"1", "3"}, "2", "10101"},
        {"editorSelectedWithClickedRowRefreshesAll", kRulesList, "00000", {"0", "3"}, "3", "10011"},
        {"editorClickedOutsideSelectionStillRefreshes", kRulesList, "11111", {"1", "3"}, "0", "00101"},
        {"clickWithoutEditorDoesNotReevaluateOthers", kRulesList, "11000", {}, "2", "11100"},
        {"firstEditorClickTicksUntickedMandatory", kRulesList, "11000", {}, "0", "00001"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(UseComponentList(c.list));
        // The ticks go in before the selection and the click, so that the click is the only step
        // that runs the rules.
        SetTicks(c.before);
        Select(c.selected);
        ClickTick(c.clicked);
        EXPECT_EQ(Ticks(), c.after);
        testing_support::CloseWizard(builder);
        // Loading adds columns and rows to the window, so the next list needs a new one. The
        // global builder is replaced along with it, and the helpers then find the new widgets.
        builder = testing_support::OpenWizard(testing_support::WizardHandlers::Unconnected);
        ASSERT_NE(builder, nullptr);
    }
}

// A screen reader reaching a tick hears which component it installs, and for a
// row the rules keep unticked, why.
TEST_F(ComponentPageTest, TickCellsAreNamedByTheirRowAndSayWhyTheyCannotBeTicked)
{
    ASSERT_TRUE(UseComponentList(kRulesList));
    AtkObject* table = gtk_widget_get_accessible(GTK_WIDGET(View()));
    ASSERT_TRUE(ATK_IS_TABLE(table));
    struct Case {
        const char* ticks;
        std::vector<std::string> descriptions; // one per row
    };
    const char* const titles[] = {"Editor", "Docs", "Tool", "Plugin", "Core"};
    // With the editor off, only Docs and Plugin carry a reason. Editor and Tool are unticked as
    // well but can be ticked, so their description stays empty.
    const Case cases[] = {
        {"11001", {"", "", "", "", ""}},
        {"00001", {"", "Needs the Orvex Editor", "", "Needs the Orvex Editor", ""}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.ticks);
        SetTicks(c.ticks);
        for (int row = 0; row < 5; ++row) {
            // Cells are fetched again for each set of ticks. Both the cell and its state set come
            // with a reference of their own, which is dropped at the end of the round.
            AtkObject* cell = atk_table_ref_at(ATK_TABLE(table), row, 0);
            ASSERT_NE(cell, nullptr);
            EXPECT_STREQ(atk_object_get_name(cell), titles[row]);
            // A cell without a description may give null, which counts as the empty text here
            // because a std::string cannot be built from null.
            const char* description = atk_object_get_description(cell);
            EXPECT_EQ(std::string(description ? description : ""), c.descriptions[row]) << titles[row];
            AtkStateSet* states = atk_object_ref_state_set(cell);
            EXPECT_TRUE(atk_state_set_contains_state(states, ATK_STATE_CHECKABLE));
            EXPECT_EQ(atk_state_set_contains_state(states, ATK_STATE_CHECKED), c.ticks[row] == '1') << titles[row];
            g_object_unref(states);
            g_object_unref(cell);
        }
    }
}

TEST_F(ComponentPageTest, InstallSpaceOfTickedRows)
{
    // A and B add up to 1073741824 + 536870912 = 1610612736 bytes, which is 1.5 times 2^30. C adds
    // nothing, and D is not ticked by default.
    ASSERT_TRUE(UseComponentList("[A]\ntitle=A\ninstall=true\ninstalledsize=1073741824\n"
                                 "[B]\ntitle=B\ninstall=true\ninstalledsize=536870912\n"
                                 "[C]\ntitle=C\ninstall=true\ninstalledsize=0\n"
                                 "[D]\ntitle=D\ninstalledsize=12abc\n"));
    EXPECT_EQ(Label("componentSizeLabel"), "Install space required: 1.5 GB");
    EXPECT_DOUBLE_EQ(GetInstallationSettings()->requiredSpace, 1.5);

    // Clicks off the three rows ticked by default. D was never on, so the sum must come back to
    // exactly zero.
    for (const char* path : {"0", "1", "2"})
        ClickTick(path);
    EXPECT_EQ(Ticks(), "0000");
    EXPECT_EQ(Label("componentSizeLabel"), "Install space required: 0 B");
    EXPECT_DOUBLE_EQ(GetInstallationSettings()->requiredSpace, 0.0);

    // Only the leading digits of "12abc" count, so D takes 12 bytes. The setting holds units of
    // 2^30 bytes, hence the division.
    ClickTick("3");
    EXPECT_DOUBLE_EQ(GetInstallationSettings()->requiredSpace, 12.0 / 1073741824.0);
}

// A size past the largest count beside another: the sum stays at the largest
// on this page and on the locations page instead of wrapping round.
TEST_F(ComponentPageTest, InstallSpaceBeyondTheLargestCountDoesNotWrap)
{
    // The first size is 2^64 - 1, the largest 64-bit count, and the second is 2^28. A wrapped sum
    // would be 2^28 - 1 bytes, about 256 MB. The capped sum divided by 2^30 reads as 17179869184.0
    // GB, and a quarter of a GB on top of it would show in the decimal.
    ASSERT_TRUE(UseComponentList("[Huge]\ntitle=Huge\ninstall=true\ninstalledsize=18446744073709551615\n"
                                 "[Small]\ntitle=Small\ninstall=true\ninstalledsize=268435456\n"));
    EXPECT_EQ(Label("componentSizeLabel"), "Install space required: 17179869184.0 GB");
    // The locations page works out its own label, so the cap has to hold there too.
    ShowRequiredSpace();
    EXPECT_EQ(Label("requiredSpaceLabel"), "Total space required: 17179869184.0 GB");
}

// Scaled units, so that a few megabytes do not read as "0.00 GB".
TEST_F(ComponentPageTest, InstallSpaceReadsInScaledUnits)
{
    struct Case {
        const char* name;
        const char* installedSize;
        const char* shown;
    } cases[] = {
        {"bytes", "900", "Install space required: 900 B"},
        {"kilobytes", "524288", "Install space required: 512 kB"},
        {"a few megabytes", "4404019", "Install space required: 4.2 MB"},
        {"gigabytes", "1610612736", "Install space required: 1.5 GB"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(UseComponentList(std::string("[A]\ntitle=A\ninstall=true\ninstalledsize=") + c.installedSize +
                                     "\n"));
        EXPECT_EQ(Label("componentSizeLabel"), c.shown);
        testing_support::CloseWizard(builder);
        builder = testing_support::OpenWizard(testing_support::WizardHandlers::Unconnected);
        ASSERT_NE(builder, nullptr);
    }
}

TEST_F(ComponentPageTest, DescriptionFollowsSelection)
{
    // The doubled backslash puts a backslash and an n into the list text, not a line break, and
    // the label shows those two characters as they are. The sizes are 3 and 9 times 1048576 bytes.
    ASSERT_TRUE(UseComponentList("[A]\ntitle=A\ndescription=Line one\\nstill one\nsize=3145728\n"
                                 "installedsize=9437184\n"
                                 "[B]\ntitle=B\nsize=700\n"));
    Select({"0"});
    EXPECT_EQ(Label("componentDescriptionLabel"),
              "Line one\\nstill one\n\nDownload size: 3.0 MB\nInstalled size: 9.0 MB");
    Select({"1"});
    // B has no description, so the text starts with the sizes and no blank line before them. Its
    // missing installed size counts as 0 B.
    EXPECT_EQ(Label("componentDescriptionLabel"), "Download size: 700 B\nInstalled size: 0 B");
    Select({"0", "1"});
    EXPECT_EQ(Label("componentDescriptionLabel"), "Multiple components selected.");
    Select({});
    EXPECT_EQ(Label("componentDescriptionLabel"), "Select a component to see its description.");
}

TEST_F(ComponentPageTest, InstallListIsTakenOnceFromTicksInRowOrder)
{
    ASSERT_TRUE(UseComponentList(kRulesList));
    // Entering the page empties the install list, so the first request below has to read the
    // ticks.
    ComponentPage::DoComponentSelection();
    SetTicks("10110");

    std::vector<ComponentManager::Component*>* first = ComponentManager::GetComponentsForInstall();
    // Keeps a copy of the entries, because the same vector could be refilled in place and
    // comparing its address alone would not show that.
    std::vector<ComponentManager::Component*> records = *first;
    // The mandatory Core is not ticked and so is not listed: the list follows the ticks and
    // applies no rule of its own.
    EXPECT_EQ(InstallListNames(), (std::vector<std::string>{"Editor", "Tool", "Plugin"}));

    SetTicks("11111");
    EXPECT_EQ(ComponentManager::GetComponentsForInstall(), first);
    EXPECT_EQ(*ComponentManager::GetComponentsForInstall(), records);
}

TEST_F(ComponentPageTest, NothingTickedGivesEmptyListAndWalksRowsAgain)
{
    ASSERT_TRUE(UseComponentList(kRulesList));
    ComponentPage::DoComponentSelection();
    SetTicks("00000");
    // An empty result is not kept as the answer. The next request reads the rows again and finds
    // Tool, whereas a list with entries would have stayed.
    EXPECT_TRUE(ComponentManager::GetComponentsForInstall()->empty());
    SetTicks("00100");
    EXPECT_EQ(InstallListNames(), std::vector<std::string>{"Tool"});
}

TEST_F(ComponentPageTest, ReturningToThePageRebuildsTheInstallList)
{
    ASSERT_TRUE(UseComponentList(kRulesList));
    ComponentPage::DoComponentSelection();
    SetTicks("10100");
    EXPECT_EQ(InstallListNames(), (std::vector<std::string>{"Editor", "Tool"}));

    ComponentPage::DoComponentSelection();
    // InstallList shows the list without building it. Two rows are still ticked at this point, so
    // GetComponentsForInstall would have filled it.
    EXPECT_TRUE(ComponentManager::InstallList().empty());
    // Takes the tick off Tool, so a list left from the first visit would still name it.
    ClickTick("2");
    EXPECT_EQ(InstallListNames(), std::vector<std::string>{"Editor"});
}

// Nothing ticked is nothing to install: Forward stays off and says why, on the
// page and to a screen reader, until a row is ticked again.
TEST_F(ComponentPageTest, ForwardNeedsATickAndSaysWhyNot)
{
    const char* const kOptionalList = "[Editor]\ntitle=Editor\ninstall=true\n"
                                      "[Tool]\ntitle=Tool\n"
                                      "[Docs]\ntitle=Docs\nrequires_orvex=true\n";
    const std::string kNothingChosen = "Choose at least one component";
    struct Case {
        const char* name;
        const char* before;
        const char* clicked;
        const char* after;
        bool forward;
    };
    // The third case takes off two ticks with one click: Docs needs the editor, so 101 becomes 000
    // and nothing is left to install. The last case starts from nothing and has to clear the
    // reason as well as switch Forward on.
    const Case cases[] = {
        {"one left", "110", "0", "010", true},
        {"last tick taken off", "010", "1", "000", false},
        {"the editor takes its dependant along", "101", "0", "000", false},
        {"a tick again", "000", "1", "010", true},
    };
    ASSERT_TRUE(UseComponentList(kOptionalList));
    ComponentPage::DoComponentSelection();
    EXPECT_TRUE(testing_support::ReadForward().sensitive) << "the default ticks are a choice";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SetTicks(c.before);
        ClickTick(c.clicked);
        ASSERT_EQ(Ticks(), c.after);
        const testing_support::ForwardView forward = testing_support::ReadForward();
        EXPECT_EQ(forward.sensitive, c.forward);
        EXPECT_EQ(forward.description, c.forward ? "" : kNothingChosen);
        EXPECT_EQ(forward.reasons, c.forward ? std::vector<std::string>{} : std::vector<std::string>{kNothingChosen});
        EXPECT_EQ(gtk_widget_get_visible(GTK_WIDGET(GetObject("componentReasonLabel"))), !c.forward);
    }

    // Entering the page again judges the ticks it finds.
    SetTicks("000");
    // The last case left Forward on, and writing to the store does not judge the ticks. The reason
    // found below therefore comes from entering the page.
    ComponentPage::DoComponentSelection();
    EXPECT_EQ(testing_support::ReadForward().reasons, std::vector<std::string>{kNothingChosen});
}

// Two groups share a title and one has none: every row still acts for its own group.
TEST_F(ComponentPageTest, RepeatedAndMissingTitlesMapToTheirOwnGroups)
{
    // No group is selected by default, so all three rows start unticked. The differing
    // descriptions and sizes tell the groups apart where the titles cannot.
    ASSERT_TRUE(UseComponentList("[First]\ntitle=Same\ndescription=first\ninstalledsize=1073741824\n"
                                 "[Second]\ntitle=Same\ndescription=second\nmandatory=true\n"
                                 "installedsize=536870912\n"
                                 "[Untitled]\ndescription=untitled\ninstalledsize=536870912\n"));
    GtkTreeIter row;
    ASSERT_TRUE(gtk_tree_model_iter_nth_child(Model(), &row, nullptr, 2));
    char* title = GetTitleForRow(Model(), &row);
    EXPECT_STREQ(title, "");
    g_free(title);

    Select({"1"});
    EXPECT_EQ(Label("componentDescriptionLabel"), "second\n\nDownload size: 0 B\nInstalled size: 512.0 MB");
    Select({"2"});
    EXPECT_EQ(Label("componentDescriptionLabel"), "untitled\n\nDownload size: 0 B\nInstalled size: 512.0 MB");
    // With row 2 still selected, a click on it would act on the selection. Clearing it makes each
    // click below act on its own row alone.
    Select({});

    ClickTick("1");
    ClickTick("1"); // the mandatory second group keeps its tick; the first would lose it
    ClickTick("2");
    EXPECT_EQ(Ticks(), "011");
    // Second and Untitled take 536870912 bytes each, together 1.0. Counting First in place of
    // Second would give 1.5.
    EXPECT_DOUBLE_EQ(GetInstallationSettings()->requiredSpace, 1.0);

    ComponentPage::DoComponentSelection();
    EXPECT_EQ(InstallListNames(), (std::vector<std::string>{"Second", "Untitled"}));
}

} // namespace
