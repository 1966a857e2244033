// The main-loop services in this process: event pumping that never waits, and
// ending a console run with its status.
#include <gtest/gtest.h>

#include "common/MainLoop.h"
#include "common/RunOutput.h"
#include "console/ConsoleOutput.h"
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

// A list that cannot be had is news to the console record, not an end: only
// main ends a console run, with the status the shutdown sequence gives it.
TEST_F(ConsoleMode, EndingTheRunGivesTheStatusOfTheOutcomeAndLeavesTheProcessRunning)
{
    Output().listUnavailable("Unable to download any valid component lists, aborting");
    const struct {
        RunOutcome outcome;
        int status;
    } cases[] = {{RunOutcome::Succeeded, 0}, {RunOutcome::Failed, 1}, {RunOutcome::Rejected, 1}};
    for (const auto& c : cases)
        EXPECT_EQ(EndConsoleRun(c.outcome), c.status);
}

