// The run-time errors that end a run with exit status 1: a failed open, read, write or
// allocation, and input the program rejects at the door. Each has a number and a
// description; the driver writes them in the run-time error report.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <string>

namespace sptrend {

enum class RunTimeFault {
    open_failed,
    write_failed,
    read_failed,
    end_of_file,
    invalid_integer,
    integer_out_of_range,
    invalid_real,
    real_out_of_range,
    text_where_number_expected,
    invalid_repeat_count,
    line_too_long,
    out_of_memory,
    count_below_one,
    negative_group_size,
    group_sizes_not_n,
    group_outside_range,
    group_size_mismatch,
    value_left_unset,
    status_not_event_indicator,
};

struct RunTimeErrorEntry {
    RunTimeFault fault;
    int number;               // shown as F<number>
    const char* description;  // the start of the description line
};

// Every run-time error the program can report, with its number and the start of its
// description; the details (the value, the observation, the system's reason) follow. The
// entry of a fault is the one at its enumerator's value.
inline constexpr auto run_time_error_table = std::to_array<RunTimeErrorEntry>({
    {RunTimeFault::open_failed, 6101, "cannot open file"},
    {RunTimeFault::write_failed, 6102, "cannot write to file"},
    {RunTimeFault::read_failed, 6103, "cannot read file"},
    {RunTimeFault::end_of_file, 6501, "end of file encountered"},
    {RunTimeFault::invalid_integer, 6502, "integer value expected"},
    {RunTimeFault::integer_out_of_range, 6503, "integer value out of range"},
    {RunTimeFault::invalid_real, 6504, "real value expected"},
    {RunTimeFault::real_out_of_range, 6505, "real value too large"},
    {RunTimeFault::text_where_number_expected, 6506, "number expected, text or pair found"},
    {RunTimeFault::invalid_repeat_count, 6507, "invalid repeat count"},
    {RunTimeFault::line_too_long, 6508, "input line longer than 130 characters"},
    {RunTimeFault::out_of_memory, 6104, "not enough memory"},
    {RunTimeFault::count_below_one, 6601, "count must be at least 1"},
    {RunTimeFault::negative_group_size, 6602, "group size must not be negative"},
    {RunTimeFault::group_sizes_not_n, 6603, "group sizes do not add up to the total # of points"},
    {RunTimeFault::group_outside_range, 6604, "group number outside the groups"},
    {RunTimeFault::group_size_mismatch, 6605, "group size differs from data.txt"},
    {RunTimeFault::value_left_unset, 6606, "value left unset"},
    {RunTimeFault::status_not_event_indicator, 6607, "status other than 0 or 1"},
});

// One entry for each fault, status_not_event_indicator the last, at its enumerator's value,
// with a four-digit number of its own.
static_assert(run_time_error_table.size() == static_cast<size_t>(RunTimeFault::status_not_event_indicator) + 1);
constexpr bool run_time_error_table_is_indexed() {
    for (size_t k = 0; k < run_time_error_table.size(); ++k) {
        const RunTimeErrorEntry& entry = run_time_error_table[k];
        if (static_cast<size_t>(entry.fault) != k || entry.number < 1000 || entry.number > 9999) return false;
        for (size_t j = 0; j < k; ++j) {
            if (run_time_error_table[j].number == entry.number) return false;
        }
    }
    return true;
}
static_assert(run_time_error_table_is_indexed());

// The entry of `fault`.
constexpr const RunTimeErrorEntry& run_time_error_entry(RunTimeFault fault) {
    return run_time_error_table[static_cast<size_t>(fault)];
}

// The operation that failed, as the report names it: READ(data.txt), OPEN(reslt.txt),
// WRITE(CON), or ALLOCATE(...) for storage the machine cannot give.
enum class FileOperation { read, open, write, allocate };

// Thrown to end the run with the run-time error report.
class RunTimeError : public std::exception {
public:
    // `detail` follows the table's description after ": " (empty for none).
    RunTimeError(RunTimeFault fault, FileOperation operation, std::string file, std::string detail = {});

    RunTimeFault fault() const { return fault_; }
    int number() const;
    // The report's second line without its "- ": the description and its details.
    std::string description() const;
    // The three lines of the report, each ending in CR LF.
    std::string report() const;
    const char* what() const noexcept override { return detail_.c_str(); }

private:
    RunTimeFault fault_;
    FileOperation operation_;
    std::string file_;
    std::string detail_;
};

// Refuses storage of more than half the machine's memory with the out-of-memory error
// naming `what`, so that a runaway size ends the run cleanly instead of being killed
// by the system.
void require_memory(uint64_t bytes, const std::string& what);

// Opens `name` in `directory_fd` with `flags` (and `mode` when it is created); -1 with
// errno set when it fails, EISDIR for a directory where a file is wanted.
int open_file_at(int directory_fd, const char* name, int flags, unsigned mode = 0666);
// The same, with a failure thrown as the open error naming the file.
int open_run_file(int directory_fd, const char* name, int flags, unsigned mode = 0666);

// The file the sample is read from and the report written to, in the run's directory.
inline constexpr const char* data_file_name = "data.txt";
inline constexpr const char* report_file_name = "reslt.txt";

// The console's name in the report.
inline constexpr const char* console_name = "CON";

}  // namespace sptrend
