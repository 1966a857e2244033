// Paths shown in a command to paste: the form users see, and what a real shell
// reads back from it.
#include <gtest/gtest.h>

#include <glib.h>

#include <string>

#include "console/ShellWord.h"
#include "support/TestSupport.h"

namespace {

// What sh makes of the word, as one argument.
std::string ReadBackByShell(const std::string& shell, const std::string& word)
{
    testing_support::ProgramRun run;
    auto result = testing_support::RunProgram({shell, "-c", "printf '%s|' " + word}, run);
    EXPECT_EQ(result.exitStatus, 0) << word << ": " << result.err;
    return result.out;
}

} // namespace

TEST(ShellWord, QuotesOnlyWhatAShellWouldSplitOrExpand)
{
    struct Case {
        const char* path;
        const char* shown;
        const char* readBack; // with "~" for the home folder; the path itself when null
    } cases[] = {
        {"/opt/Orvex-6.3.1/Editor", "/opt/Orvex-6.3.1/Editor", nullptr},
        {"rel/a_b+c,d:e@f%g^h=i/Editor", "rel/a_b+c,d:e@f%g^h=i/Editor", nullptr},
        {"/srv/Jos\xC3\xA9/Editor", "/srv/Jos\xC3\xA9/Editor", nullptr},
        {"/tmp/a b/Editor", "\"/tmp/a b/Editor\"", nullptr},
        {"/tmp/tab\there", "\"/tmp/tab\there\"", nullptr},
        {"/tmp/$HOME/`id`/a\"b\\c", "\"/tmp/\\$HOME/\\`id\\`/a\\\"b\\\\c\"", nullptr},
        {"/tmp/it's;(x)|y&z<w>*?[a]#{b}", "\"/tmp/it's;(x)|y&z<w>*?[a]#{b}\"", nullptr},
        {"/tmp/bang!/Editor", "\"/tmp/bang\"\\!\"/Editor\"", nullptr},
        {"~/Orvex/Editor", "~/Orvex/Editor", "~/Orvex/Editor"},
        {"~/My Orvex/Editor", "~/\"My Orvex/Editor\"", "~/My Orvex/Editor"},
        {"~root/a b", "~root/\"a b\"", nullptr},
        {"/tmp/~x y", "\"/tmp/~x y\"", nullptr},
    };
    const std::string home = g_get_home_dir();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        g_autofree char* shown = ShellWord(c.path);
        EXPECT_STREQ(shown, c.shown);
        if (std::string(c.path).rfind("~root", 0) == 0)
            continue; // root's home is the machine's, not this test's
        std::string expected = c.readBack ? c.readBack : c.path;
        if (expected[0] == '~')
            expected = home + expected.substr(1);
        for (const char* shell : {"sh", "bash"})
            EXPECT_EQ(ReadBackByShell(shell, shown), expected + "|") << shell;
    }
}
