/*
 * The tests fetch the component list inside a real GTK main loop and check the dialogs and the
 * component page it leads to. RunMainLoop starts the catalogue from an idle source, while a watch
 * polls every 20 ms for a dialog, a status text or a ready catalogue. A second timer ends the loop
 * after 30 s, so a hang becomes a failed expectation. Watches receive their state as a pointer to
 * a local variable of the test, so they must be gone before that variable is. What the user would
 * do, such as pressing Retry, happens inside the watch because the test body is blocked in the
 * loop.
 */
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "TestServer.h"
#include "app/Lifecycle.h"
#include "catalogue/ComponentManager.h"
#include "common/MainLoop.h"
#include "common/RunOutput.h"
#include "download/DownloadManager.h"
#include "support/CatalogueFixtures.h"
#include "support/GtkSupport.h"
#include "support/OptionFixtures.h"
#include "support/ServedRelease.h"
#include "support/TestSupport.h"
#include "support/WizardWindow.h"
#include "wizard/Builder.h"
#include "wizard/ComponentPage.h"
#include "wizard/Dialogs.h"
#include "wizard/StateManager.h"
#include "wizard/WizardOutput.h"

using testing_support::DialogView;
using testing_support::MakeTempFolder;
using testing_support::Reply;
using testing_support::WriteFile;

namespace {

// Filled by the watch while the loop runs and read after it has ended. The text is a copy, so it
// does not depend on the dialog still existing.
struct ErrorDialogSeen {
    bool shown = false;
    std::string text;
    GtkWindow* transientFor = nullptr;
    bool modal = false;
};

// Answers the first message dialog that appears, as a user clicking Close would.
gboolean AnswerMessageDialog(gpointer data)
{
    ErrorDialogSeen* seen = static_cast<ErrorDialogSeen*>(data);
    GtkDialog* dialog = testing_support::VisibleDialog(GTK_TYPE_MESSAGE_DIALOG);
    if (!dialog)
        return G_SOURCE_CONTINUE;
    // g_object_get hands out a newly allocated string, which is freed below. A null text must not
    // reach std::string, hence the fallback to an empty one.
    char* text = nullptr;
    g_object_get(dialog, "text", &text, nullptr);
    seen->shown = true;
    seen->text = text ? text : "";
    g_free(text);
    seen->transientFor = gtk_window_get_transient_for(GTK_WINDOW(dialog));
    seen->modal = gtk_window_get_modal(GTK_WINDOW(dialog));
    // The response comes last because its handler may destroy the dialog; everything the test
    // needs has been read by now.
    gtk_dialog_response(dialog, GTK_RESPONSE_CLOSE);
    // The loop is not quit here. It has to end through the code that raised the dialog, otherwise
    // RunMainLoop reports a time-out.
    return G_SOURCE_REMOVE;
}

// An idle source that returned G_SOURCE_CONTINUE would run again, so the removal keeps this to one
// initialisation per loop.
gboolean StartCatalogue(gpointer)
{
    DownloadManager::Initialize();
    ComponentManager::Initialize();
    return G_SOURCE_REMOVE;
}

gboolean QuitWhenReady(gpointer)
{
    if (!ComponentManager::IsReady())
        return G_SOURCE_CONTINUE;
    gtk_main_quit();
    return G_SOURCE_REMOVE;
}

// The flag is what tells a time-out from every other way the loop can end, since both go through
// gtk_main_quit.
gboolean GiveUp(gpointer data)
{
    *static_cast<bool*>(data) = true;
    gtk_main_quit();
    return G_SOURCE_REMOVE;
}

// The wizard's main loop, with the catalogue started from inside it as the
// window's first mapping does.
class WizardRetrieval : public catalogue_testing::WizardCatalogueTest {
protected:
    void SetUp() override
    {
        WizardCatalogueTest::SetUp();
        // The base set-up can leave builder null; the catalogue is then left alone here and the
        // download manager in TearDown.
        if (builder)
            catalogue_testing::ResetCatalogue();
    }

    void TearDown() override
    {
        if (builder)
            DownloadManager::Reset();
        WizardCatalogueTest::TearDown();
    }

    // Runs the main loop until it ends by itself or after a bounded time; false on the time-out.
    bool RunMainLoop(GSourceFunc watch, gpointer watchData)
    {
        bool gaveUp = false;
        guint watchSource = g_timeout_add(20, watch, watchData);
        guint giveUpSource = g_timeout_add_seconds(30, GiveUp, &gaveUp);
        // The idle source runs only once gtk_main is turning. An early failure that calls
        // gtk_main_quit therefore finds a loop to end.
        g_idle_add(StartCatalogue, nullptr);
        gtk_main();
        // After a time-out GiveUp has already removed its own source, and g_source_remove on an id
        // that is gone logs a critical warning.
        if (!gaveUp)
            g_source_remove(giveUpSource);
        // The watch may have removed itself or may still be waiting, so it is looked up first.
        // Left in place, it would fire in the next loop with a pointer to a variable that no
        // longer exists.
        GSource* remaining = g_main_context_find_source_by_id(nullptr, watchSource);
        if (remaining)
            g_source_destroy(remaining);
        return !gaveUp;
    }

    TestServer server{60};
    std::string folder = MakeTempFolder("wizard");
};

// Three ways to end up without a list: a settings file that does not exist, one whose only URL
// answers 404, and a local list that is not a key file. The watch only closes the dialog, so a
// true result from RunMainLoop shows that the failure itself ended the loop.
TEST_F(WizardRetrieval, NoComponentListShowsTheMessageInADialogAndEndsTheLoop)
{
    server.Add("/missing.ini", Reply("gone", "HTTP/1.1 404 Not Found"));
    std::string failingSettings = folder + "/failing.ini";
    WriteFile(failingSettings, "[settings]\nonly=" + server.Url("/missing.ini") + "\n");
    std::string brokenList = folder + "/broken-list.ini";
    WriteFile(brokenList, "no key file here\n");
    std::string missingSettings = folder + "/missing-settings.ini";

    struct Case {
        const char* name;
        const char* inifile;
        const char* localList;
        std::string message;
    };
    // The table keeps c_str() pointers, so the strings above must outlive it and stay unchanged.
    const Case cases[] = {
        {"unreadableSettings", missingSettings.c_str(), nullptr, "Error loading settings, aborting"},
        {"everyUrlFailedAndQuit", failingSettings.c_str(), nullptr,
         "The list of Orvex components could not be downloaded."},
        {"unreadableLocalList", nullptr, brokenList.c_str(),
         "Error loading components from '" + brokenList + "', aborting"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // SetUp resets the catalogue once per test, but each case needs to start from a fresh one.
        catalogue_testing::ResetCatalogue();
        // Both options are set on each pass, so the null of one case clears the value the previous
        // case left.
        UseOption(&RunOptions::inifile, const_cast<char*>(c.inifile));
        UseOption(&RunOptions::componentListLoadLocation, const_cast<char*>(c.localList));
        ErrorDialogSeen seen;
        EXPECT_TRUE(RunMainLoop(AnswerMessageDialog, &seen)) << "the main loop did not end";
        EXPECT_TRUE(seen.shown);
        EXPECT_EQ(seen.text, c.message);
        EXPECT_EQ(seen.transientFor, GTK_WINDOW(GetObject("mainWindow")));
        EXPECT_TRUE(seen.modal);
        EXPECT_FALSE(ComponentManager::IsReady());
    }
}

// This reads the widget's own visible flag; a hidden parent does not make it false.
bool Visible(const char* id)
{
    return gtk_widget_get_visible(GTK_WIDGET(GetObject(id)));
}

std::string LabelText(const char* id)
{
    return gtk_label_get_text(GTK_LABEL(GetObject(id)));
}

// Every settings URL fails; the dialog names each with its cause, and Retry
// asks again from the first, which this time answers with a list. Meanwhile
// the component page shows that it is loading.
TEST_F(WizardRetrieval, NoListOffersRetryWhichStartsAgainFromTheFirstUrl)
{
    server.Add("/list.ini", Reply("gone", "HTTP/1.1 404 Not Found"));
    // The URL is taken while this server still has its port. Stopping it afterwards leaves an
    // address that refuses connections.
    TestServer closed{5};
    const std::string refused = closed.Url("/list.ini");
    closed.Stop();
    const std::string settings = folder + "/settings.ini";
    WriteFile(settings, "[settings]\nfirst=" + server.Url("/list.ini") + "\nsecond=" + refused + "\n");
    // The option holds a pointer into settings, which therefore has to live until the loop has
    // ended.
    UseOption(&RunOptions::inifile, const_cast<char*>(settings.c_str()));
    // A refused connection is tried again for 15 s before the next URL; here it is not.
    TransferLimits limits = DownloadManager::Limits();
    limits.retries = 0;
    DownloadManager::SetLimits(limits);
    StateManager::ResumeAt(kComponentPage);
    ComponentPage::DoComponentSelection();
    EXPECT_TRUE(Visible("componentLoadingBox"));
    EXPECT_FALSE(Visible("componentListBox"));
    EXPECT_EQ(LabelText("componentLoadingLabel"), "Loading the component list...");

    // The watch must convert to a plain function pointer and so cannot capture; this struct
    // carries the server and the results to it.
    struct Seen {
        TestServer* server;
        std::vector<DialogView> dialogs;
    } seen{&server, {}};
    const auto answer = [](gpointer data) -> gboolean {
        Seen& seen = *static_cast<Seen*>(data);
        for (GtkDialog* dialog : testing_support::NewDialogsTitled("No component list")) {
            seen.dialogs.push_back(testing_support::ReadDialog(dialog));
            EXPECT_TRUE(Visible("componentLoadingBox")) << "the page stops saying it loads";
            // The list is put in place before Retry is pressed, so that the second request for
            // this address already finds it.
            seen.server->Add("/list.ini", Reply("[A]\ntitle=Alpha\n"));
            EXPECT_TRUE(testing_support::PressDialogButton(dialog, "_Retry"));
        }
        if (!ComponentManager::IsReady())
            return G_SOURCE_CONTINUE;
        gtk_main_quit();
        return G_SOURCE_REMOVE;
    };
    ASSERT_TRUE(RunMainLoop(answer, &seen));

    // A second dialog would mean that the retry had failed as well.
    ASSERT_EQ(seen.dialogs.size(), 1u);
    const DialogView& dialog = seen.dialogs[0];
    EXPECT_EQ(dialog.primary, "The list of Orvex components could not be downloaded.");
    EXPECT_EQ(dialog.secondary, "Could not use '" + server.Url("/list.ini") + "': HTTP 404\nCould not use '" +
                                    refused + "': connection refused\n\nRetry tries these addresses again, from "
                                    "the first. Quit closes Setup.");
    EXPECT_EQ(dialog.buttons, (std::vector<std::string>{"_Quit", "_Retry"}));
    EXPECT_EQ(dialog.defaultButton, "_Retry");
    // One request answered with 404 and one after Retry. With retries set to 0 the engine adds
    // none of its own.
    EXPECT_EQ(server.RequestCount("/list.ini"), 2u);
    EXPECT_TRUE(ComponentManager::IsReady());
    EXPECT_FALSE(Visible("componentLoadingBox"));
    EXPECT_TRUE(Visible("componentListBox"));
    EXPECT_EQ(gtk_tree_model_iter_n_children(GTK_TREE_MODEL(GetObject("componentListStore")), nullptr), 1);
}

// The engine's retries of a settings URL are said on the loading page, also
// when one was said before the user came to that page.
TEST_F(WizardRetrieval, RetryOfTheListIsSaidOnTheLoadingPage)
{
    const std::string served = MakeTempFolder("served");
    WriteFile(served + "/list.ini", "[A]\ntitle=Alpha\n");
    server.ServeDirectory(served);
    Fault busy;
    busy.statusLine = "HTTP/1.1 503 Service Unavailable";
    // A wait of one second is long against the 20 ms poll, so the watch sees the status text
    // before the next attempt.
    busy.headers = {"Retry-After: 1"};
    server.AddFault("/list.ini", busy);
    const std::string settings = folder + "/settings.ini";
    WriteFile(settings, "[settings]\nu=" + server.Url("/list.ini") + "\n");
    UseOption(&RunOptions::inifile, const_cast<char*>(settings.c_str()));
    // Starting one page earlier lets the retry be announced before the component page is entered.
    StateManager::ResumeAt(kComponentPage - 1);

    // What the page said once the user came to it during the wait.
    std::string saidOnThePage;
    const auto watch = [](gpointer data) -> gboolean {
        std::string& said = *static_cast<std::string*>(data);
        // The empty check makes this block run once, at the first status text, while the user is
        // still on the earlier page.
        if (said.empty() && !LabelText("componentLoadingStatusLabel").empty()) {
            StateManager::ResumeAt(kComponentPage);
            ComponentPage::DoComponentSelection();
            EXPECT_TRUE(Visible("componentLoadingBox"));
            // Read again after the page change, so the test checks what the page shows after it
            // was entered.
            said = LabelText("componentLoadingStatusLabel");
        }
        if (!ComponentManager::IsReady())
            return G_SOURCE_CONTINUE;
        gtk_main_quit();
        return G_SOURCE_REMOVE;
    };
    ASSERT_TRUE(RunMainLoop(watch, &saidOnThePage));
    EXPECT_EQ(saidOnThePage, "Retrying '" + server.Url("/list.ini") + "' in 1 s: HTTP 503");
    EXPECT_FALSE(Visible("componentLoadingBox"));
    EXPECT_TRUE(Visible("componentListBox"));
}

TEST_F(WizardRetrieval, DownloadedListFillsTheComponentPage)
{
    server.Add("/list.ini", Reply("[A]\ntitle=Alpha\ninstall=true\n[B]\ntitle=Beta\n"));
    std::string settings = folder + "/settings.ini";
    WriteFile(settings, "[settings]\nu=" + server.Url("/list.ini") + "\n");
    UseOption(&RunOptions::inifile, const_cast<char*>(settings.c_str()));
    StateManager::ResumeAt(2);
    // Switched off first, so the check at the end proves that the arrival of the list enabled the
    // button.
    gtk_widget_set_sensitive(GTK_WIDGET(GetObject("forwardButton")), FALSE);

    ASSERT_TRUE(RunMainLoop(QuitWhenReady, nullptr));
    GtkTreeModel* model = GTK_TREE_MODEL(GetObject("componentListStore"));
    EXPECT_EQ(gtk_tree_model_iter_n_children(model, nullptr), 2);
    GtkTreeIter row;
    // Index 1 is the second row, which shows that rows keep the order of the groups in the list.
    ASSERT_TRUE(gtk_tree_model_iter_nth_child(model, &row, nullptr, 1));
    // The caller owns the returned title and frees it.
    char* title = GetTitleForRow(model, &row);
    EXPECT_STREQ(title, "Beta");
    g_free(title);
    EXPECT_TRUE(gtk_widget_get_sensitive(GTK_WIDGET(GetObject("forwardButton"))));
}

} // namespace
