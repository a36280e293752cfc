/*
 * Forms the Kaplan-Meier CSV tables in one reused text buffer, so that only about a block of the
 * text is held here at a time. The row former adds rows and hands the buffer to a flush callback
 * once it reaches km_table_block. Rows added after the last flush stay in the buffer, and each
 * public writer must write them itself. The curves of the strata are computed beforehand, and the
 * stratified writer takes them as they are.
 */
#include "cli/km_table.h"

#include <charconv>

#include "cli/csv_text.h"

namespace sptrend {

namespace {

// Appends the table's text to `text`, calling `flush(text)` whenever it holds a block or
// more; `flush` empties it, or returns false to stop the table there.
// Each row starts with `prefix` (a stratum's label and its comma, or nothing).
template <typename Flush>
bool form_km_rows(std::string& text, std::span<const KaplanMeierCurve> curves, std::span<const std::string> labels,
                  const std::string& prefix, Flush flush) {
    for (const KaplanMeierCurve& curve : curves) {
        // Built once per curve, as its rows share it. Groups count from 1: group 1 reads
        // labels[0], and a group of 0 would wrap to a huge index.
        const std::string label = prefix + csv_field(labels[static_cast<size_t>(curve.group - 1)]);
        for (const KaplanMeierRow& row : curve.rows) {
            text += label;
            append_shortest_number(text += ',', row.time);
            for (int64_t count : {row.n_risk, row.n_event, row.n_censor}) {
                // An int64_t takes at most 20 characters, a sign and 19 digits, so to_chars has
                // room; it writes no terminator, and ptr marks the end of the digits.
                char digits[24];
                text += ',';
                text.append(digits, std::to_chars(digits, digits + sizeof digits, count).ptr);
            }
            for (double x : {row.survival, row.std_err, row.lower, row.upper}) append_shortest_number(text += ',', x);
            text += '\n';
            // Tested after the line end, so a block holds whole rows and can run past
            // km_table_block by part of a row.
            if (text.size() >= km_table_block && !flush(text)) return false;
        }
    }
    return true;
}

template <typename Flush>
bool form_km_table(std::string& text, std::span<const KaplanMeierCurve> curves, std::span<const std::string> labels,
                   Flush flush) {
    text += km_table_header;
    text += '\n';
    return form_km_rows(text, curves, labels, "", flush);
}

}  // namespace

std::vector<KaplanMeierStratum> kaplan_meier_by_stratum(const SortedSample& sample,
                                                        std::span<const std::string> labels) {
    std::vector<KaplanMeierStratum> strata;
    const std::span<const double> time = sample.time, status = sample.status;
    const std::span<const int32_t> group = sample.group;
    // A sample of one stratum has no stratum starts: its rows are all the sample's.
    const bool whole = sample.stratum_start.empty();
    for (size_t s = 0; s < labels.size(); ++s) {
        // Stratum s ends where the next one starts, so stratum_start needs one entry more than
        // there are labels: with starts 0, 40 and 100, stratum 1 has first 40 and 60 rows.
        const auto first = whole ? size_t{0} : static_cast<size_t>(sample.stratum_start[s]);
        const auto rows = (whole ? time.size() : static_cast<size_t>(sample.stratum_start[s + 1])) - first;
        strata.push_back({labels[s], kaplan_meier(time.subspan(first, rows), status.subspan(first, rows),
                                                  group.subspan(first, rows), sample.G)});
    }
    return strata;
}

void write_stratified_km_table(std::span<const KaplanMeierStratum> strata, std::span<const std::string> labels,
                               const std::function<void(std::string_view block)>& write_block) {
    std::string text;
    text.reserve(km_table_block + 1024);
    text += km_table_stratified_header;
    text += '\n';
    const auto flush = [&write_block](std::string& block) {
        write_block(block);
        block.clear();
        return true;
    };
    // The buffer is not flushed between strata, so one block can hold the end of one stratum and
    // the start of the next.
    for (const KaplanMeierStratum& stratum : strata)
        form_km_rows(text, stratum.curves, labels, csv_field(stratum.label) + ",", flush);
    write_block(text);
}

void write_km_table(std::ostream& out, std::span<const KaplanMeierCurve> curves, std::span<const std::string> labels) {
    std::string text;
    form_km_table(text, curves, labels, [&out](std::string& block) {
        out << block;
        block.clear();
        return true;
    });
    out << text;
}

void write_km_table(std::span<const KaplanMeierCurve> curves, std::span<const std::string> labels,
                    const std::function<void(std::string_view block)>& write_block) {
    std::string text;
    text.reserve(km_table_block + 1024);
    form_km_table(text, curves, labels, [&write_block](std::string& block) {
        write_block(block);
        block.clear();
        return true;
    });
    write_block(text);
}

}  // namespace sptrend
