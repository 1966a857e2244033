// --dry-run on the real executable against the sample release on loopback: it
// says what the run would install and what is installed already, reports
// would_change or unchanged, and leaves every folder as it found it: no
// install or download folder made, no lock, no package fetched.
#include <gtest/gtest.h>

#include <glib.h>
#include <glib/gstdio.h>
#include <json-glib/json-glib.h>
#include <unistd.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#include "SampleRelease.h"
#include "TestServer.h"
#include "support/Folders.h"
#include "support/ServedRelease.h"
#include "support/TestSupport.h"

using namespace testing_support;

namespace {

// The defaults double as the result for a missing or unreadable report: an empty outcome equals
// none of the outcomes the cases expect, so the comparison fails with a readable message.
struct DryReport {
    std::string outcome;
    std::map<std::string, std::string> actions; // by component name
};

DryReport ReadDryReport(const std::string& path)
{
    DryReport report;
    // The parser owns the whole JSON tree. The objects and the array below are borrowed from it,
    // so names and actions are copied into std::string before it is freed on return.
    g_autoptr(JsonParser) parser = json_parser_new();
    if (!json_parser_load_from_file(parser, path.c_str(), nullptr))
        return report;
    JsonObject* root = json_node_get_object(json_parser_get_root(parser));
    report.outcome = json_object_get_string_member(root, "outcome");
    JsonArray* components = json_object_get_array_member(root, "components");
    for (guint index = 0; index < json_array_get_length(components); ++index) {
        JsonObject* component = json_array_get_object_element(components, index);
        report.actions[json_object_get_string_member(component, "name")] =
            json_object_get_string_member(component, "action");
    }
    return report;
}

// One row of the table that Check works through. The strings in said and notSaid are looked up
// anywhere in the output; where a newline ends one, the text has to end its line too.
struct DryRunCase {
    const char* name;
    const char* installedBefore; // --components of a real run first; null for none
    // Runs after the optional real installation and before the folder is recorded, so whatever it
    // puts there counts as the state to be preserved. Null when the case needs nothing.
    void (*plant)(const std::string& target);
    std::vector<std::string> arguments;
    int exitStatus;
    std::vector<std::string> said;
    std::vector<std::string> notSaid;
    const char* outcome;
    // Names left out of this map are not compared, so a case need not speak for components it did
    // not choose.
    std::map<std::string, std::string> actions; // of the chosen components
};

class DryRun : public ServedReleaseTest {
protected:
    // The shared options come first and the case's own follow. The license is accepted here
    // because a run without that option stops to ask for it.
    ProgramResult Run(std::vector<std::string> arguments)
    {
        ProgramRun run;
        run.arguments = {"--inifile", settings, "--accept-license"};
        run.arguments.insert(run.arguments.end(), arguments.begin(), arguments.end());
        return RunOrvexSetup(run);
    }
    // Prepares a host, records it, makes the dry run, then compares. The order matters: what the
    // preparation installs or requests must be in the recorded state, or it would be taken for the
    // work of the dry run.
    void Check(const DryRunCase& c)
    {
        SCOPED_TRACE(c.name);
        const std::string work = MakeTempFolder(c.name);
        // Neither hosts nor packages exists yet. Both paths lie two levels below work, so even a
        // parent folder made on the way would show up as a new entry.
        const std::string target = work + "/hosts/Orvex";
        const std::string downloads = work + "/packages/kept";
        // The report is the one thing a dry run writes, so it goes into a folder outside work and
        // does not disturb the comparison of entries.
        const std::string report = MakeTempFolder("report") + "/report.json";
        if (c.installedBefore) {
            ProgramResult before =
                Run({"--unattended", "--install-location", target, "--components", c.installedBefore});
            // Without this installation the case would test an empty host. The failed assertion
            // leaves Check but not the test, so the remaining cases still run.
            ASSERT_EQ(before.exitStatus, 0) << before.out;
        }
        if (c.plant)
            c.plant(target);
        const std::set<std::string> entriesBefore = EntriesBelow(work);
        // The server counts on from case to case and also counts the real installation above, so
        // the number is compared with this one and not with zero.
        const size_t requestsBefore = PackageRequests();

        std::vector<std::string> arguments = {"--unattended", "--dry-run", "--install-location", target,
                                              "--download-location", downloads, "--report", report};
        arguments.insert(arguments.end(), c.arguments.begin(), c.arguments.end());
        ProgramResult result = Run(arguments);

        EXPECT_EQ(result.exitStatus, c.exitStatus) << result.out;
        for (const std::string& line : c.said)
            EXPECT_NE(result.out.find(line), std::string::npos) << line << "\n" << result.out;
        for (const std::string& line : c.notSaid)
            EXPECT_EQ(result.out.find(line), std::string::npos) << line << "\n" << result.out;
        EXPECT_EQ(EntriesBelow(work), entriesBefore);
        EXPECT_EQ(PackageRequests(), requestsBefore);
        DryReport written = ReadDryReport(report);
        EXPECT_EQ(written.outcome, c.outcome);
        // Looking up a name the report lacks yields an empty string, which differs from each
        // expected action, so a missing component fails here as well.
        for (const auto& [name, action] : c.actions)
            EXPECT_EQ(written.actions[name], action) << name;
    }
};

TEST_F(DryRun, SaysWhatTheRunWouldDoAndChangesNothing)
{
    // One component still to install is enough for would_change. In partlyInstalled the real run
    // installs Orvex and the dry run asks for Orvex and Documentation: the first is unchanged, the
    // second would_install, and the outcome follows the second. The reinstall case turns an
    // installed component back into would_install.
    const DryRunCase cases[] = {
        {"emptyHost", nullptr, nullptr, {}, 0,
         {"Would install Orvex Editor\n", "Would install Linux Build Support\n", "Would install Documentation\n"},
         {"is already installed", "Beginning unattended installation"}, "would_change",
         {{"Orvex", "would_install"}, {"LinuxSupport", "would_install"}, {"Documentation", "would_install"}}},
        {"installedHost", "Orvex,Documentation", nullptr, {"--components", "Orvex,Documentation"}, 0,
         {"Orvex Editor is already installed\n", "Documentation is already installed\n"}, {"Would install"},
         "unchanged", {{"Orvex", "unchanged"}, {"Documentation", "unchanged"}}},
        {"partlyInstalled", "Orvex", nullptr, {"--components", "Orvex,Documentation"}, 0,
         {"Orvex Editor is already installed\n", "Would install Documentation\n"}, {"Would install Orvex"},
         "would_change", {{"Orvex", "unchanged"}, {"Documentation", "would_install"}}},
        {"reinstall", "Orvex", nullptr, {"--components", "Orvex", "--reinstall"}, 0, {"Would install Orvex Editor\n"},
         {"is already installed"}, "would_change", {{"Orvex", "would_install"}}},
        {"installLocationIsAFile", nullptr,
         [](const std::string& target) {
             // The parent has to be made first, since no earlier run has made hosts. The target
             // itself then becomes a regular file, which no installation can use as its folder.
             g_autofree char* parent = g_path_get_dirname(target.c_str());
             ASSERT_EQ(g_mkdir_with_parents(parent, 0755), 0);
             WriteFile(target, "not a folder\n");
         },
         {"--components", "Orvex"}, 1, {"Unable to write to install location '"}, {"Would install"}, "failed",
         {{"Orvex", "skipped"}}},
    };
    for (const DryRunCase& c : cases)
        Check(c);
}

// The walk that makes nothing still refuses another user's link on the way.
TEST_F(DryRun, RefusesALinkOfAnotherUserOnTheWay)
{
    // The effective user is what the system checks when the owner of a link is changed, so that is
    // the one asked for here.
    if (geteuid() != 0)
        GTEST_SKIP() << "a link of another user needs root to make";
    Check({"linkOfAnotherUser", nullptr,
           [](const std::string& target) {
               // For a target of work/hosts/Orvex the first step up gives work/hosts, which
               // becomes the link, and the second gives work, where the folder it points to is
               // made.
               g_autofree char* hosts = g_path_get_dirname(target.c_str());
               g_autofree char* work = g_path_get_dirname(hosts);
               const std::string elsewhere = std::string(work) + "/elsewhere";
               // The link leads to a real folder, so the run cannot fail merely because the link
               // is broken; what is left to object to is its owner.
               ASSERT_EQ(g_mkdir(elsewhere.c_str(), 0755), 0);
               ASSERT_EQ(symlink(elsewhere.c_str(), hosts), 0);
               // lchown changes the link itself. chown would follow it and hand over the folder
               // elsewhere, leaving the link with the user who runs the test.
               ASSERT_EQ(lchown(hosts, 65534, 65534), 0);
           },
           {"--components", "Orvex"}, 1, {"', a symbolic link of another user, aborting\n"}, {"Would install"},
           "failed", {{"Orvex", "skipped"}}});
}

// Combinations that would change something, or open a window, are refused
// before the list is asked for.
TEST_F(DryRun, RefusesWhatWouldChangeSomething)
{
    // The message is the entire expected output, so a refusal that printed anything before or
    // after it would fail.
    struct Case {
        const char* name;
        std::vector<std::string> arguments;
        const char* message;
    } cases[] = {
        {"withoutUnattended", {"--dry-run"}, "Error: --dry-run is only for unattended runs (--unattended)\n"},
        {"downloadOnly", {"--unattended", "--dry-run", "--download-only", "--download-location", "packages"},
         "Error: --dry-run downloads nothing; leave out --download-only\n"},
        {"savedList", {"--unattended", "--dry-run", "--install-location", "Orvex", "--save-component-list", "list.ini"},
         "Error: --dry-run writes nothing but the report; leave out --save-component-list\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string work = MakeTempFolder(c.name);
        ProgramRun run;
        run.arguments = c.arguments;
        run.arguments.insert(run.arguments.end(), {"--inifile", settings});
        // The paths in the cases, such as packages and list.ini, are relative. Run from a new
        // folder, they would leave their files there, where the check for an empty folder finds
        // them.
        run.workingDirectory = work;
        ProgramResult result = RunOrvexSetup(run);
        EXPECT_EQ(result.exitStatus, 1);
        EXPECT_EQ(result.out, c.message);
        EXPECT_TRUE(ListFolder(work).empty());
        // This counts requests of every kind, for the component list as well as for packages. Zero
        // holds across all the cases because none of them may get as far as asking.
        EXPECT_EQ(server.TotalRequests(), 0u);
    }
}

} // namespace
