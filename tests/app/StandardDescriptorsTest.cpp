// Runs started with standard descriptors closed, as a shell's `<&-` or a
// daemon's start leaves them: the real executable against the sample release
// on loopback, its descriptors closed by a real shell.
#include <gtest/gtest.h>

#include <json-glib/json-glib.h>

#include <string>
#include <vector>

#include "support/Folders.h"
#include "support/ServedRelease.h"
#include "support/TestSupport.h"

using namespace testing_support;

namespace {

const char* const kRejected = "License agreement rejected, quitting";

// What a report says of the run's end.
struct ReportEnd {
    std::string outcome;
    long long exitStatus = -1;
    std::string message;
};

ReportEnd ReadReportEnd(const std::string& path)
{
    ReportEnd end;
    g_autoptr(JsonParser) parser = json_parser_new();
    if (!json_parser_load_from_file(parser, path.c_str(), nullptr))
        return end;
    JsonObject* root = json_node_get_object(json_parser_get_root(parser));
    end.outcome = json_object_get_string_member_with_default(root, "outcome", "");
    end.exitStatus = json_object_get_int_member_with_default(root, "exit_status", -1);
    end.message = json_object_get_string_member_with_default(root, "message", "");
    return end;
}

class StandardDescriptors : public ServedReleaseTest {};

} // namespace

// A closed input reads as an empty one: the license is rejected, not read from
// whatever the run opened next. Closed output goes nowhere, and the run, its
// files and its report are what they would be with it.
TEST_F(StandardDescriptors, ClosedOnesAreOpenedOnTheNullDevice)
{
    const std::string installed = "Installation succeeded! Run 'cd ";
    struct Case {
        const char* name;
        const char* redirections; // for the shell that starts the run
        bool acceptOnCommandLine;
        int exitStatus;
        const char* outcome;
        std::string lastLine; // the report's message, and the output's last line while there is one
        bool outputShown;
    } cases[] = {
        {"input closed", "<&-", false, 1, "rejected", kRejected, true},
        {"input at its end", "</dev/null", false, 1, "rejected", kRejected, true},
        {"output closed", ">&-", true, 0, "installed", installed, false},
        {"output and error closed", ">&- 2>&-", true, 0, "installed", installed, false},
        {"all three closed, license asked", "<&- >&- 2>&-", false, 1, "rejected", kRejected, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string folder = MakeTempFolder("descriptors");
        const std::string target = folder + "/Orvex";
        const std::string report = folder + "/report.json";
        std::vector<std::string> argv = {"sh", "-c", std::string("exec \"$0\" \"$@\" ") + c.redirections,
                                         ORVEX_SETUP_EXECUTABLE, "--unattended", "--inifile", settings,
                                         "--install-location", target, "--report", report};
        if (c.acceptOnCommandLine)
            argv.push_back("--accept-license");
        ProgramRun run;
        run.timeoutSeconds = 60;
        const ProgramResult result = RunProgram(argv, run);
        ASSERT_FALSE(result.timedOut) << result.out;
        EXPECT_EQ(result.exitStatus, c.exitStatus) << result.out << result.err;
        const ReportEnd end = ReadReportEnd(report);
        EXPECT_EQ(end.outcome, c.outcome);
        EXPECT_EQ(end.exitStatus, c.exitStatus);
        EXPECT_EQ(end.message.rfind(c.lastLine, 0), 0u) << end.message;
        if (c.outputShown) {
            const std::vector<std::string> lines = SplitLines(result.out);
            ASSERT_FALSE(lines.empty());
            EXPECT_EQ(lines.back(), c.lastLine);
        } else {
            EXPECT_EQ(result.out, "");
        }
        if (c.exitStatus == 0)
            EXPECT_EQ(FilesBelow(target).count("Editor/Orvex"), 1u);
        else
            EXPECT_FALSE(PathExists(target));
    }
}
