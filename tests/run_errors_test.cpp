// Tests of the run-time error report: its exact three-line form and the storage guard.
// The table of numbers and descriptions is checked where it is declared, by the compiler.
#include "console/run_errors.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

namespace sptrend {
namespace {

// One row is one error: the first four fields go to the RunTimeError constructor in this order,
// and report holds the whole expected text. An empty detail must leave the description line
// without the ": " that otherwise joins the two.
struct ReportCase {
    RunTimeFault fault;
    FileOperation operation;
    const char* file;
    const char* detail;
    const char* report;
};

const ReportCase report_cases[] = {
    {RunTimeFault::end_of_file, FileOperation::read, "data.txt", "",
     "\r\nrun-time error F6501: READ(data.txt)\r\n- end of file encountered\r\n"},
    {RunTimeFault::invalid_integer, FileOperation::read, "CON", "'x' for the answer",
     "\r\nrun-time error F6502: READ(CON)\r\n- integer value expected: 'x' for the answer\r\n"},
    {RunTimeFault::open_failed, FileOperation::open, "data.txt", "Permission denied",
     "\r\nrun-time error F6101: OPEN(data.txt)\r\n- cannot open file: Permission denied\r\n"},
    {RunTimeFault::write_failed, FileOperation::write, "reslt.txt", "No space left on device",
     "\r\nrun-time error F6102: WRITE(reslt.txt)\r\n- cannot write to file: No space left on device\r\n"},
    {RunTimeFault::out_of_memory, FileOperation::allocate, "sample", "",
     "\r\nrun-time error F6104: ALLOCATE(sample)\r\n- not enough memory\r\n"},
    {RunTimeFault::group_size_mismatch, FileOperation::read, "data.txt",
     "group 1 was given size 1, 2 observations of it found",
     "\r\nrun-time error F6605: READ(data.txt)\r\n- group size differs from data.txt: group 1 was given size 1, 2 "
     "observations of it found\r\n"},
};

TEST(RunTimeError, ReportIsAnEmptyLineTheErrorLineAndTheDescription) {
    for (const auto& c : report_cases) {
        SCOPED_TRACE(c.report);
        RunTimeError error(c.fault, c.operation, c.file, c.detail);
        EXPECT_EQ(error.report(), c.report);
        EXPECT_EQ(error.fault(), c.fault);
    }
}

// A request for 1 MiB passes, and one for UINT64_MAX / 2 bytes, about 9.2e18, is refused. If the
// second call returns, ADD_FAILURE reports it; an exception of another type leaves the try block
// and fails the test too.
TEST(RequireMemory, RefusesOnlyStorageBeyondTheMachine) {
    EXPECT_NO_THROW(require_memory(1 << 20, "sample"));
    try {
        require_memory(UINT64_MAX / 2, "sample");
        ADD_FAILURE() << "no run-time error";
    } catch (const RunTimeError& error) {
        EXPECT_EQ(error.fault(), RunTimeFault::out_of_memory);
        // The report is cut before the CR LF and dash that open its last line, so this compares
        // the empty line and the error line exactly but leaves the description open.
        EXPECT_EQ(error.report().substr(0, error.report().find("\r\n- ")),
                  "\r\nrun-time error F6104: ALLOCATE(sample)");
    }
}

}  // namespace
}  // namespace sptrend
