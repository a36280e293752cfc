// What the command-line mode reports: the run's facts, a table of the groups, and one row
// of named values per weight scheme. The rows are built once from the analysis; each output
// format is a writer over them, and all formats use the same names.
#pragma once

#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <variant>
#include <vector>

#include "analysis/analysis.h"

namespace sptrend::cli {

// A reported value: missing (null), a real, a count or a text.
using Value = std::variant<std::monostate, double, int64_t, std::string>;

struct Field {
    std::string key;
    Value value;
};

// One scheme's values in the order the outputs show them.
using SchemeRow = std::vector<Field>;

struct GroupRow {
    std::string label;
    double score = 0.0;
    int64_t n = 0;
    int64_t events = 0;
    double observed = 0.0;  // log-rank observed events
    double expected = 0.0;  // log-rank expected events under no difference
};

struct CliReport {
    std::string file;
    int64_t rows_read = 0;
    int64_t rows_used = 0;
    int64_t rows_dropped = 0;
    std::string dropped_because;  // why rows were dropped, in words (empty when none were)
    std::string status_coding;    // how the status column was read
    std::vector<GroupRow> groups;
    std::vector<SchemeRow> schemes;  // Lrk, Gwl, Ghn, Twr, Hrf
    std::vector<std::string> notes;  // lines the text output adds below the table
};

// The values of one scheme (without the permutation values, which their own step adds).
SchemeRow scheme_row(const SchemeResult& result);

// The value of `key` in `row`, or null.
const Value& value_of(const SchemeRow& row, std::string_view key);

void write_text_report(const CliReport& report, std::ostream& out);
void write_csv_report(const CliReport& report, std::ostream& out);
void write_json_report(const CliReport& report, std::ostream& out);

// The output formats by the name --format takes: a new format is a writer and a line here.
struct OutputWriter {
    const char* name;
    void (*write)(const CliReport& report, std::ostream& out);
};
inline constexpr OutputWriter output_writers[] = {
    {"text", write_text_report},
    {"csv", write_csv_report},
    {"json", write_json_report},
};

}  // namespace sptrend::cli
