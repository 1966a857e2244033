// The main-loop services in this process: event pumping that never waits, and
// ending a console run with its status.
#include <gtest/gtest.h>

#include "app/MainLoop.h"
#include "app/RunOutput.h"
#include "support/EventPump.h"
#include "support/TestSupport.h"

namespace {

class ConsoleMode : public ::testing::Test {
protected:
    void SetUp() override { testing_support::UseConsoleMode(); }
};

} // namespace

TEST_F(ConsoleMode, FlushEventsDispatchesWhatIsReadyAndNeverWaits)
{
    testing_support::ExpectFlushDispatchesReadyWorkOnly();
}

TEST_F(ConsoleMode, QuitEndsTheProcessWithTheStatusOfTheOutcome)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(Quit(true), ::testing::ExitedWithCode(0), "");
    EXPECT_EXIT(Quit(false), ::testing::ExitedWithCode(1), "");
    EXPECT_EXIT(Output().end(RunOutcome::Rejected, nullptr), ::testing::ExitedWithCode(1), "");
}

