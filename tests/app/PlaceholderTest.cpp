/*
 * Checks that the real executable, run with --help, exits with 0 and lists --inifile.
 */
#include <gtest/gtest.h>

#include "support/TestSupport.h"

TEST(Executable, HelpWorksWithoutDisplay)
{
    testing_support::ProgramRun run;
    run.arguments = {"--help"};
    auto result = testing_support::RunOrvexSetup(run);
    EXPECT_EQ(result.exitStatus, 0);
    EXPECT_NE(result.out.find("--inifile"), std::string::npos);
}
