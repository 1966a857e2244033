#include <gtest/gtest.h>

#include "common/RunOutput.h"
#include "support/StdoutCapture.h"
#include "support/TestSupport.h"

using namespace testing_support;

namespace {

// Before main chooses a record, the core may already speak: nothing goes out,
// nothing ends the run (not even a list that cannot be had), and a failure stops the work rather than waiting for
// an answer nobody can give.
TEST(RunOutput, SilentUntilARecordIsChosen)
{
    UseRunOutput(nullptr);
    StdoutCapture capture;
    const RunOutput& output = Output();
    PrintMessage("%s\n", "unheard");
    output.downloadStatus("status");
    output.installStatus("installing", 0.5);
    output.installProgress(0.25);
    output.details("details");
    output.space(SpaceFigure::Required, 1.5);
    output.listReady();
    output.downloadsBegan();
    output.downloadsEnded(true);
    output.installationBegan();
    output.installationEnded();
    output.listUnavailable("why");
    EXPECT_EQ(output.downloadProgress, nullptr);
    for (FailureKind kind : {FailureKind::Download, FailureKind::Installation})
        EXPECT_EQ(output.askAfterFailure(kind, "Package", "cause", true), FailureChoice::Stop);
    EXPECT_EQ(capture.Finish(), "");

    UseConsoleMode();
    StdoutCapture console;
    PrintMessage("%s\n", "heard");
    EXPECT_EQ(console.Finish(), "heard\n");
}

} // namespace
