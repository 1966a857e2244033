// The license question of unattended mode, asked by the real executable, and the
// license text it shows.
#include <gtest/gtest.h>

#include <glib.h>

#include <cstring>
#include <string>

#include "common/Resources.h"
#include "support/TestSupport.h"

namespace {

// Compared byte for byte with the program's output, line breaks included, so a change of wording
// there has to be made here too.
const char* const kQuestion = "\n\nDo you accept the terms of the License Agreement? (y/n)\n";
const char* const kRejected = "License agreement rejected, quitting\n";

struct PromptCase {
    const char* name;
    std::string input;
    bool accepted;
};

// The first byte of the first line decides, in either case: "Yes" accepts, " y" does not, since
// blanks are not skipped. The long line has 100001 characters and must still count as one answer,
// and input that ends at once is a refusal.
const PromptCase kPromptCases[] = {
    {"LowerY", "y\n", true},
    {"WordYes", "Yes\n", true},
    {"UpperYWithoutLineBreak", "Y", true},
    {"OnlyTheFirstLineCounts", "yes\nno\n", true},
    {"LongLine", "y" + std::string(100000, 'x') + "\n", true},
    {"LowerN", "n\n", false},
    {"EmptyLine", "\n", false},
    {"BlankBeforeY", " y\n", false},
    {"OtherWord", "ok\n", false},
    {"LaterLineDoesNotCount", "n\ny\n", false},
    {"EmptyInput", "", false},
};

} // namespace

TEST(LicensePrompt, AcceptsOnlyALineBeginningWithY)
{
    const std::string folder = testing_support::MakeTempFolder("prompt");
    const std::string list = folder + "/components.ini";
    // Nothing is selected by default, so an accepted run stops before any download.
    testing_support::WriteFile(list, "[Editor]\ntitle=Orvex Editor\nurl=Editor.tar.xz\ninstall=false\n");
    // Searching for text and question as one string proves that the whole license stands directly
    // before the question.
    const std::string prompt = std::string(g_LicenseText) + "\n" + kQuestion;

    for (const PromptCase& entry : kPromptCases) {
        SCOPED_TRACE(entry.name);
        testing_support::ProgramRun run;
        run.arguments = {"-u", "-l", folder + "/install", "--use-component-list", list, "-d", folder + "/downloads"};
        run.input = entry.input;
        // Ends a run that goes on waiting instead of taking its answer, so the loop cannot hang.
        run.timeoutSeconds = 30;
        auto result = testing_support::RunOrvexSetup(run);
        ASSERT_FALSE(result.timedOut);
        size_t asked = result.out.find(prompt);
        // The output may hold the whole license text, so a failure shows just its first 200
        // characters.
        ASSERT_NE(asked, std::string::npos) << result.out.substr(0, 200);
        std::string after = result.out.substr(asked + prompt.size());
        if (entry.accepted) {
            EXPECT_EQ(after.find("License agreement rejected"), std::string::npos) << after;
        } else {
            // Equality rather than a search: after a refusal the program may print nothing but
            // this line. An accepted run goes on to other messages, so there only the refusal is
            // ruled out.
            EXPECT_EQ(after, kRejected);
            // A declined license installs nothing, and the run says so by its status.
            EXPECT_EQ(result.exitStatus, 1);
        }
    }
}

// Whatever standard input holds, the option accepts without showing the text.
TEST(LicensePrompt, OptionAcceptsWithoutAsking)
{
    const std::string folder = testing_support::MakeTempFolder("accept");
    const std::string list = folder + "/components.ini";
    testing_support::WriteFile(list, "[Editor]\ntitle=Orvex Editor\nurl=Editor.tar.xz\ninstall=false\n");
    // Neither input would be accepted at the question, as the table above shows, so an accepted
    // license can only come from the option.
    for (const char* input : {"", "n\n"}) {
        SCOPED_TRACE(input);
        testing_support::ProgramRun run;
        run.arguments = {"-u", "--accept-license", "-l", folder + "/install", "--use-component-list", list,
                         "-d", folder + "/downloads"};
        run.input = input;
        auto result = testing_support::RunOrvexSetup(run);
        // Searching backwards from position 0 matches at the very start only, so the notice has to
        // be the first output.
        EXPECT_EQ(result.out.rfind("License accepted with --accept-license\n", 0), 0u) << result.out;
        EXPECT_EQ(result.out.find(kQuestion), std::string::npos);
        EXPECT_EQ(result.out.find("END-USER LICENSE AGREEMENT"), std::string::npos);
        EXPECT_EQ(result.out.find(kRejected), std::string::npos);
        // Nothing is selected by default in this list: the run ends there.
        EXPECT_NE(result.out.find("No components selected. See --help.\n"), std::string::npos) << result.out;
        EXPECT_EQ(result.exitStatus, 1);
    }
}

TEST(LicenseText, IsUtf8WithoutByteOrderMarkWithLineFeedsAndTrailingEmptyLines)
{
    const std::string text = g_LicenseText;
    EXPECT_TRUE(g_utf8_validate(text.c_str(), text.size(), nullptr));
    EXPECT_NE(text.compare(0, 3, "\xEF\xBB\xBF"), 0) << "a reader would say the mark";
    EXPECT_EQ(text.find('\r'), std::string::npos);
    // Must hold before the next comparison: for a shorter text, size() - 3 would wrap round to a
    // huge position and compare would throw.
    ASSERT_GT(text.size(), 3u);
    EXPECT_EQ(text.compare(text.size() - 3, 3, "\n\n\n"), 0);
}
