// The builder of the command line's sample: reads the time, status and group fields of each
// data row, keeps the complete rows, joins the builders of ranges of lines read side by side,
// and at the end decides the status coding, numbers the groups, chooses their scores and
// forms the sorted sample.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "cli/cli_sample.h"
#include "cli/sample_values.h"
#include "cli/status_coding.h"
#include "cli/table_reader.h"
#include "numeric/large_arrays.h"

namespace sptrend::cli {

// The rows of a file read in ranges of lines, in arrays that the ranges' builders share:
// each builder has its room there, the rows of its range at most, so that the ranges' rows
// need no arrays of their own and no copy to be joined.
struct SharedRows {
    RowVector<double> times;
    RowVector<int32_t> spellings;  // each row's group spelling, as its range's builder numbers them
    RowVector<StatusClass> statuses;
    RowVector<int32_t> strata;  // with --strata, each row's stratum, as its range's builder numbers them
};

// A builder's room among the shared rows.
struct RowRoom {
    size_t first = 0;  // its first row
    size_t rows = 0;   // its rows
};

class SampleBuilder {
public:
    explicit SampleBuilder(const SampleOptions& options);

    // Takes the file's name and header line for messages and finds the three columns among
    // the table's kept ones.
    void begin(const Table& table);

    // Room for this many rows, so that the rows are not moved as they grow.
    void reserve(size_t rows);

    // Puts the rows from now on in `room` of `shared`, which holds them (and is not resized)
    // until they are joined.
    void place_rows_in(SharedRows& shared, RowRoom room);

    // Reads one data row: `fields` are the table's kept fields of the row, which starts on
    // `line`.
    void add_row(std::span<const std::string_view> fields, uint32_t line);

    // Takes over the rows of `parts`, the builders of the ranges of lines that follow this
    // builder's in the file (in that order), as if this builder had read them: the counts
    // add up, the values seen are seen in that order, and each part's group spellings are
    // renumbered as this builder numbers them, and so are their strata (side by side on the
    // calling arena's threads).
    // All their rows lie in their rooms of `shared`, this builder's first, and become this
    // builder's rows, the rooms' unused rows left out. Returns false, and the merged builder
    // is of no use, when the rows hold a status value that no coding reads: which row first
    // made it so, and the message that names it, are for a single pass over the file to find;
    // and so when the rows hold more strata than --max-strata allows.
    bool join(std::span<SampleBuilder* const> parts, SharedRows& shared);

    // The sample of the rows read; `parallel` sorts a large sample on the calling arena's threads.
    PreparedSample finish(bool parallel = true);

private:
    std::string at_header() const;
    std::string at_line(uint32_t line) const;
    // The place of the column `name` among the table's kept columns.
    size_t find_column(const Table& table, const std::string& name, std::string_view role, std::string_view option);
    // A time as the file writes it, with the decimal mark of the run.
    bool read_time(std::string_view field, double& value) {
        return decimal_ == DecimalMark::point ? parse_number(field, value) : read_time_with_comma(field, value);
    }
    bool read_time_with_comma(std::string_view field, double& value);
    [[noreturn]] void not_a_time(uint32_t line, std::string_view field);
    [[noreturn]] void missing_value(uint32_t line, const std::string& column, std::string_view field);
    // The index of a group spelling, added when new.
    uint32_t spelling_of(std::string_view field);
    uint32_t find_spelling(std::string_view field);
    // Adds the counts and the values seen of `part`, read after this builder's rows.
    void add_counts_of(const SampleBuilder& part);
    // Takes over the strata of `parts`: each part's follow this builder's, in the part's order,
    // and its numbers move up by its `offset`. A stratum met in several ranges has a number in
    // each until number_strata gives them one. False when the strata cannot be numbered so.
    bool join_strata(std::span<SampleBuilder* const> parts, std::vector<int32_t>& offset);

    // The steps of finish, in this order.
    void decide_status_coding();
    void check_event_roles(const std::string& column);
    void number_groups();
    void choose_scores();
    // The sort keys of the rows of the groups used (the other rows leave); the rows kept.
    size_t form_keys();
    // The sample: the rows sorted, their groups and events counted and the ties laid out.
    void form_sample();
    // With --strata: whether a --strata field of the row is missing (counted by column).
    bool strata_missing(std::span<const std::string_view> fields, uint32_t line);
    // The stratum of a complete row, numbered in order of first appearance; a new one past
    // --max-strata is a DataError.
    int32_t stratum_of(std::span<const std::string_view> fields, uint32_t line);
    int32_t stratum_of_key(std::span<const std::string_view> fields, uint32_t line);
    // The strata's labels in their sorted order; each stratum's number in that order (-1 for a
    // stratum of no kept row), by its number as read. A DataError when they are more than
    // --max-strata, which only strata joined from ranges can be (the single pass names the line).
    std::vector<int32_t> number_strata();
    // The stratified sample of the kept rows, its strata renumbered in their labels' sorted order.
    void form_stratified_sample();

    const SampleOptions& options_;
    bool parallel_ = true;               // the sort and the blocks of rows may use the arena's threads
    std::optional<EventValues> events_;  // the --event values
    std::string source_;
    uint32_t header_line_ = 1;
    Separator separator_ = Separator::comma;
    DecimalMark decimal_ = DecimalMark::point;  // `detect`: a comma where a point is not read
    size_t comma_times_ = 0;                    // the times read with a decimal comma under `detect`
    std::string comma_example_;                 // the first of them
    size_t time_ = 0, status_ = 0, group_ = 0;  // the columns' places among the kept fields
    PreparedSample result_;
    std::vector<size_t> strata_;  // the --strata columns' places among the kept fields

    RowVector<double> times_;           // the complete rows' times, later the sample's
    RowVector<int32_t> row_spellings_;  // the complete rows' group spellings (indices into spellings_)
    RowVector<StatusClass> statuses_;   // the complete rows' status classes
    RowVector<int32_t> keys_;           // the kept rows' sort keys, formed over their spellings
    RowVector<int32_t> row_strata_;     // with --strata, the complete rows' strata (stratum_of)
    RowRoom room_;                      // the room for the rows among shared ones, if any
    size_t placed_ = 0;                 // the rows put in it
    double* room_time_ = nullptr;       // the room's start in each shared array, null for none
    int32_t* room_spelling_ = nullptr;
    StatusClass* room_status_ = nullptr;
    int32_t* room_stratum_ = nullptr;    // with --strata
    std::deque<std::string> spellings_;  // the group spellings found, in order of appearance
    std::unordered_map<std::string_view, uint32_t> spelling_index_;  // used once there are many
    uint32_t spelling_of_byte_[256] = {};                            // a one-byte spelling's index + 1, 0 while unseen
    std::vector<int32_t> group_of_spelling_;                         // each spelling's group number, 0 for none
    std::vector<double> group_values_;                               // each group's number (numeric groups)
    DistinctValues status_values_;
    bool status_byte_seen_[256] = {};  // the one-byte status values given to status_values_
    StatusValuesSeen status_seen_;
    StatusValueCounts status_counts_;
    // The line of the first row whose status no coding of the rows so far reads.
    std::optional<uint32_t> unreadable_line_;
    std::string unreadable_value_;
    bool any_event_value_ = false;
    // With --strata: each stratum's key (its values, each after its length), in order of first
    // appearance (once joined, each range's in turn), and the index from a key to its stratum.
    std::deque<std::string> stratum_keys_;
    std::unordered_map<std::string_view, int32_t> stratum_index_;
    std::string stratum_key_;  // the key of the row being read
    // With one --strata column, the strata of values of up to 8 bytes met lately, found by
    // their bytes before the index is asked: a few strata recur on every row, and a matched
    // pair's rows follow each other.
    static constexpr size_t stratum_cache_size = 64;
    uint64_t cached_value_[stratum_cache_size] = {};
    uint8_t cached_length_[stratum_cache_size] = {};  // the value's length + 1, 0 for an empty slot
    int32_t cached_stratum_[stratum_cache_size] = {};
    // With one --strata column, the strata whose value is a plain non-negative integer (no
    // sign, no leading zero) below integer_strata_bound, by that integer (-1: none yet): a
    // matched design's pair numbers are found without hashing their text. A value's text
    // decides the path it takes, so one stratum is never found by both.
    static constexpr uint32_t integer_strata_bound = uint32_t{1} << 21;
    // The table holds the values integer_base_ onwards, widened as values outside it come.
    std::vector<int32_t> integer_stratum_;
    uint32_t integer_base_ = 0;
    void widen_integer_strata(uint32_t value);
    int32_t integer_stratum_of(std::string_view field, uint32_t value, uint32_t line);
    int32_t new_stratum(uint32_t line);  // the stratum of the key stratum_key_, met first
};

}  // namespace sptrend::cli
