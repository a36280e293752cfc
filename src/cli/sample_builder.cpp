/*
 * Turns the rows of a table into a prepared sample, checking each value as it comes and leaving
 * out rows that lack one. A single pass runs begin, then add_row for each row, then finish, which
 * decides the status coding, numbers the groups, chooses their scores and forms the sorted sample.
 * Ranges of a file can also be read by several builders, each placing rows in its own room of
 * shared arrays. One of them then joins the others: their counts are added, their spelling and
 * stratum numbers translated to its own, and the rows moved together. After that, finish works as
 * after a single pass.
 */
#include "cli/sample_builder.h"

#include <tbb/parallel_for.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <limits>

#include "cli/data_error.h"
#include "cli/group_numbering.h"
#include "numeric/large_arrays.h"
#include "numeric/row_blocks.h"

namespace sptrend::cli {

SampleBuilder::SampleBuilder(const SampleOptions& options) : options_(options) {
    // events_ holds a value exactly when --event was given. Later code relies on this:
    // check_event_roles dereferences it without a test, and the classification gets a null pointer
    // otherwise.
    if (options_.event) events_.emplace(*options_.event);
}

void SampleBuilder::begin(const Table& table) {
    source_ = table.source;
    header_line_ = table.header_line;
    separator_ = table.separator;
    // A decimal comma is looked for only where the comma cannot be the separator.
    decimal_ = options_.decimal != DecimalMark::detect ? options_.decimal
               : separator_ == Separator::semicolon    ? DecimalMark::detect
                                                       : DecimalMark::point;
    if (table.row_names) {
        result_.warnings.push_back(source_ + ": each row has one field more than the header's " +
                                   std::to_string(table.header.size()) +
                                   ": the first field of a row is taken as its row name and not used, as R's "
                                   "read.table(header = TRUE) reads the layout of write.table");
    }
    // The positions found here index the fields of every later row, so begin has to run before the
    // first add_row.
    time_ = find_column(table, options_.time_column, "time", "--time");
    status_ = find_column(table, options_.status_column, "status", "--status");
    group_ = find_column(table, options_.group_column, "group", "--group");
    for (const std::string& column : options_.strata_columns)
        strata_.push_back(find_column(table, column, "strata", "--strata"));
    // One counter per strata column. add_counts_of walks this vector and reads the same positions
    // in a part's, so the builders that are joined must have begun with the same strata columns.
    result_.dropped.missing_stratum.assign(strata_.size(), 0);
}

void SampleBuilder::reserve(size_t rows) {
    reserve_large(times_, rows);
    reserve_large(row_spellings_, rows);
    reserve_large(statuses_, rows);
    if (!options_.strata_columns.empty()) reserve_large(row_strata_, rows);
}

// From here on add_row writes through raw pointers into the shared arrays instead of appending.
// The arrays must therefore already have their full size, and must not be reallocated until the
// rows are joined. A null stratum pointer means that no strata were asked for.
void SampleBuilder::place_rows_in(SharedRows& shared, RowRoom room) {
    room_ = room;
    placed_ = 0;
    room_time_ = shared.times.data() + room.first;
    room_spelling_ = shared.spellings.data() + room.first;
    room_status_ = shared.statuses.data() + room.first;
    room_stratum_ = options_.strata_columns.empty() ? nullptr : shared.strata.data() + room.first;
}

// Checks a row in full before storing anything of it, so a dropped row leaves no status value,
// spelling or time behind, just counts. rows_read includes the dropped rows.
void SampleBuilder::add_row(std::span<const std::string_view> fields, uint32_t line) {
    ++result_.rows_read;
    const std::string_view time_field = fields[time_];
    const std::string_view status_field = fields[status_];
    const std::string_view group_field = fields[group_];
    const bool time_missing = is_missing_value(time_field);
    const bool status_missing = is_missing_value(status_field);
    const bool group_missing = is_missing_value(group_field);
    const bool error_on_missing = options_.missing == MissingRule::error;
    double time = 0.0;
    // A time that is present is checked even when another field of the row is missing, so a
    // malformed time is an error under --missing drop too. The test against 0 lets -0 through.
    if (time_missing) {
        if (error_on_missing) missing_value(line, options_.time_column, time_field);
    } else if (!read_time(time_field, time) || !std::isfinite(time) || time < 0.0) {
        not_a_time(line, time_field);
    }
    if (status_missing && error_on_missing) missing_value(line, options_.status_column, status_field);
    if (group_missing && error_on_missing) missing_value(line, options_.group_column, group_field);
    const bool stratum_missing = !strata_.empty() && strata_missing(fields, line);
    // A row counts once in the total however many values it lacks: one without time and group adds
    // 1 to missing_time, 1 to missing_group and 1 to missing.
    if (time_missing || status_missing || group_missing || stratum_missing) {
        result_.dropped.missing_time += time_missing;
        result_.dropped.missing_status += status_missing;
        result_.dropped.missing_group += group_missing;
        ++result_.dropped.missing;
        return;
    }
    const StatusClass status = classify_status(status_field, events_ ? &*events_ : nullptr);
    status_counts_.add(status_field);
    // A one-byte value already seen is already listed (or the list is full): skip the search.
    if (status_field.size() != 1 || !status_byte_seen_[static_cast<unsigned char>(status_field[0])]) {
        if (status_field.size() == 1) status_byte_seen_[static_cast<unsigned char>(status_field[0])] = true;
        status_values_.add(status_field);
    }
    status_seen_.add(status);
    // Remembers the first line at which the values seen so far stopped fitting a known coding, for
    // the error message in decide_status_coding. The value is copied because the field is just a
    // view.
    if (!status_seen_.readable() && !unreadable_line_) {
        unreadable_line_ = line;
        unreadable_value_ = std::string(status_field);
    }
    if (status == StatusClass::event) any_event_value_ = true;
    const uint32_t spelling = spelling_of(group_field);
    // -0 and 0 are one time; +0 keeps the sample's bits independent of the rows' order.
    if (room_time_ != nullptr) {
        // A row takes a line end, so a range's room holds its rows; were it ever full,
        // the ranges would not serve, and a single pass would read the file.
        if (placed_ == room_.rows) throw DataError(at_line(line) + "more rows than the lines of the range");
        room_time_[placed_] = time + 0.0;
        // The spelling's number is stored, not its group: groups can be numbered only once all
        // spellings are known. In a room this number is the builder's own until join translates
        // it.
        room_spelling_[placed_] = static_cast<int32_t>(spelling);
        room_status_[placed_] = status;
        if (room_stratum_ != nullptr) room_stratum_[placed_] = stratum_of(fields, line);
        ++placed_;
        return;
    }
    times_.push_back(time + 0.0);
    row_spellings_.push_back(static_cast<int32_t>(spelling));
    statuses_.push_back(status);
    if (!strata_.empty()) row_strata_.push_back(stratum_of(fields, line));
}

// The plain reading comes first, so a field counts in comma_times_ only if it needed the comma
// reading; finish warns from that count. With the decimal comma given by option nothing is
// counted, and so no warning follows.
bool SampleBuilder::read_time_with_comma(std::string_view field, double& value) {
    if (decimal_ == DecimalMark::comma) return parse_comma_number(field, value);
    if (parse_number(field, value)) return true;
    if (field.find(',') == std::string_view::npos || !parse_comma_number(field, value)) return false;
    if (comma_times_++ == 0) comma_example_ = std::string(field);
    return true;
}

// Always throws. The field is tried again with the other decimal mark, and the message suggests
// --decimal only if that reading succeeds.
void SampleBuilder::not_a_time(uint32_t line, std::string_view field) {
    double value = 0.0;
    std::string hint;
    if (decimal_ == DecimalMark::comma && parse_number(field, value)) {
        hint = "; --decimal , reads a decimal comma, and --decimal . a point";
    } else if (decimal_ != DecimalMark::comma && field.find(',') != std::string_view::npos &&
               parse_comma_number(field, value)) {
        hint = "; --decimal , reads a decimal comma";
    }
    throw DataError(at_line(line) + "column " + quoted(options_.time_column) + ": " + quoted(field) +
                    " is not a time (a finite number >= 0 is expected)" + hint);
}

void SampleBuilder::add_counts_of(const SampleBuilder& part) {
    // The example has to be taken before the count is added, while zero still means that no
    // earlier row supplied one. With the parts in the file's order, the example kept is the first
    // in the file.
    if (comma_times_ == 0) comma_example_ = part.comma_example_;
    comma_times_ += part.comma_times_;
    result_.rows_read += part.result_.rows_read;
    result_.dropped.missing_time += part.result_.dropped.missing_time;
    result_.dropped.missing_status += part.result_.dropped.missing_status;
    result_.dropped.missing_group += part.result_.dropped.missing_group;
    for (size_t k = 0; k < result_.dropped.missing_stratum.size(); ++k)
        result_.dropped.missing_stratum[k] += part.result_.dropped.missing_stratum[k];
    result_.dropped.missing += part.result_.dropped.missing;
    status_values_.add_all(part.status_values_);
    status_seen_.add_all(part.status_seen_);
    status_counts_.add_all(part.status_counts_);
    any_event_value_ = any_event_value_ || part.any_event_value_;
}

// This builder's own spelling and stratum numbers stand, and the parts' are translated to them.
// Returns false when the strata cannot be joined or the status values fit no coding together. In
// the second case the parts' counts have already been added, so this builder no longer describes
// its own rows alone.
bool SampleBuilder::join(std::span<SampleBuilder* const> parts, SharedRows& shared) {
    std::vector<std::vector<int32_t>> spelling_map(parts.size());
    std::vector<int32_t> stratum_offset(parts.size(), 0);
    bool unreadable = unreadable_line_.has_value();
    if (!strata_.empty() && !join_strata(parts, stratum_offset)) return false;
    for (size_t k = 0; k < parts.size(); ++k) {
        const SampleBuilder& part = *parts[k];
        add_counts_of(part);
        unreadable = unreadable || part.unreadable_line_.has_value();
        // Entry s of a part's map is this builder's number for the part's spelling s. If this
        // builder has A=0 and B=1 and the part has B=0 and C=1, the map is 1, 2: B is found and C
        // is added.
        for (const std::string& spelling : part.spellings_) {
            spelling_map[k].push_back(static_cast<int32_t>(find_spelling(spelling)));
        }
    }
    // With --event every value is read, and the codings are never asked.
    if (!options_.event && (unreadable || !status_seen_.readable())) return false;
    // Each part rewrites only the rows it placed in its own room, and the maps and offsets are
    // complete and merely read by now, so the parts can run at once as long as their rooms do not
    // overlap.
    tbb::parallel_for(size_t{0}, parts.size(), [&](size_t k) {
        const SampleBuilder& part = *parts[k];
        const std::vector<int32_t>& map = spelling_map[k];
        int32_t* const spelling = shared.spellings.data() + part.room_.first;
        for (size_t i = 0; i < part.placed_; ++i) spelling[i] = map[static_cast<size_t>(spelling[i])];
        if (strata_.empty()) return;
        const int32_t offset = stratum_offset[k];
        int32_t* const stratum = shared.strata.data() + part.room_.first;
        for (size_t i = 0; i < part.placed_; ++i) stratum[i] += offset;
    });
    // The rooms' rows close up in the file's order. A room is full unless rows of its
    // range were dropped or its lines were not all rows, so mostly nothing moves.
    size_t rows = 0;
    // Moves a builder's rows down to the end of those already closed up. If the first room starts
    // at 0 with 8 rows placed, and the next at 10 with 10, the second block moves from 10 to 8 and
    // rows becomes 18. The target lies before the source, so a forward copy is right even where
    // they overlap.
    auto close_up = [&](const SampleBuilder& builder) {
        const size_t from = builder.room_.first;
        const size_t count = builder.placed_;
        if (from != rows) {
            const auto at = static_cast<ptrdiff_t>(from), to = static_cast<ptrdiff_t>(rows);
            const auto end = static_cast<ptrdiff_t>(from + count);
            std::copy(shared.times.begin() + at, shared.times.begin() + end, shared.times.begin() + to);
            std::copy(shared.spellings.begin() + at, shared.spellings.begin() + end, shared.spellings.begin() + to);
            std::copy(shared.statuses.begin() + at, shared.statuses.begin() + end, shared.statuses.begin() + to);
            if (!strata_.empty())
                std::copy(shared.strata.begin() + at, shared.strata.begin() + end, shared.strata.begin() + to);
        }
        rows += count;
    };
    // The order of these calls fixes the order of the rows, and each move depends on the count
    // left by the one before, so they run one after another.
    close_up(*this);
    for (const SampleBuilder* part : parts) close_up(*part);
    shared.times.resize(rows);
    shared.spellings.resize(rows);
    shared.statuses.resize(rows);
    // The arrays change owner here, so that finish finds the rows in the same members that a
    // single pass fills.
    times_ = std::move(shared.times);
    row_spellings_ = std::move(shared.spellings);
    statuses_ = std::move(shared.statuses);
    if (!strata_.empty()) {
        shared.strata.resize(rows);
        row_strata_ = std::move(shared.strata);
    }
    // add_row picks its way of storing by room_time_, so clearing it ends placement into a room;
    // the old pointers lead into arrays that this builder now owns and may shrink.
    room_time_ = nullptr;
    room_stratum_ = nullptr;
    return true;
}

// To be called once, after the last row or a successful join: the result is moved out and the
// spellings are cleared. With no complete row there is nothing to analyse, and the error tells how
// many were read and dropped.
PreparedSample SampleBuilder::finish(bool parallel) {
    parallel_ = parallel;
    if (times_.empty()) {
        throw DataError(at_header() + "no row has a time, a status and a group (" + std::to_string(result_.rows_read) +
                        " rows read, " + std::to_string(result_.dropped.missing) + " with a missing value)");
    }
    if (comma_times_ > 0) {
        result_.warnings.push_back(source_ + ": the separator is semicolon and " + std::to_string(comma_times_) +
                                   " time" + (comma_times_ == 1 ? " is" : "s are") +
                                   " written with a decimal comma, such as " + quoted(comma_example_) +
                                   ": read as decimal numbers (--decimal , says so; --decimal . refuses them)");
    }
    // The coding is settled first because the sort keys need it to tell events from censorings.
    // The groups come before the scores, which are given one per group.
    decide_status_coding();
    number_groups();
    // The spellings are not needed past here; nor is their index.
    spelling_index_.clear();
    // The index was cleared first because its keys are views into these strings.
    // group_of_spelling_ stays, since form_keys still maps each row's spelling number through it.
    spellings_.clear();
    choose_scores();
    form_sample();
    return std::move(result_);
}

std::string SampleBuilder::at_header() const { return source_ + ":" + std::to_string(header_line_) + ": "; }

std::string SampleBuilder::at_line(uint32_t line) const { return source_ + ":" + std::to_string(line) + ": "; }

// The column's distance from the start of the table's columns is its position, which add_row uses
// as the position in a row's fields. An unknown name is an error that lists the header's names.
size_t SampleBuilder::find_column(const Table& table, const std::string& name, std::string_view role,
                                  std::string_view option) {
    const TextColumn* column = table.column(name);
    if (column) return static_cast<size_t>(column - table.columns.data());
    std::string names;
    for (const auto& n : table.header) names += (names.empty() ? "" : ", ") + quoted(n);
    // A header of one or two names cannot give time, status and group a column each, so the
    // message then also mentions --skip.
    throw DataError(at_header() + "there is no column " + quoted(name) + " for the " + std::string(role) +
                    " (the columns are " + names + "); use " + std::string(option) + " to name it" +
                    (table.header.size() < 3 ? ", or --skip N to read past N title lines above the header" : ""));
}

void SampleBuilder::missing_value(uint32_t line, const std::string& column, std::string_view field) {
    throw DataError(at_line(line) + "column " + quoted(column) + ": the value is missing (" + quoted(field) +
                    ") and --missing error is set; use --missing drop to leave such rows out");
}

// The index of a group spelling, added when new. A few groups are the rule: up to
// `few` spellings are found by comparing them all, cheaper than a hash per row, and
// a one-byte spelling once seen is found by its byte.
uint32_t SampleBuilder::spelling_of(std::string_view field) {
    // The table stores the spelling's number plus 1, so that 0 can mean a byte not yet seen:
    // spelling 0 is stored as 1. The cast keeps bytes above 127 from becoming negative indexes
    // where char is signed.
    if (field.size() == 1 && spelling_of_byte_[static_cast<unsigned char>(field[0])] != 0) {
        return spelling_of_byte_[static_cast<unsigned char>(field[0])] - 1;
    }
    const uint32_t spelling = find_spelling(field);
    if (field.size() == 1) spelling_of_byte_[static_cast<unsigned char>(field[0])] = spelling + 1;
    return spelling;
}

// Numbers are given in order of first appearance and do not change afterwards, so rows can hold
// them while more spellings arrive.
uint32_t SampleBuilder::find_spelling(std::string_view field) {
    constexpr size_t few = 8;
    if (spellings_.size() <= few) {
        for (size_t s = 0; s < spellings_.size(); ++s) {
            if (spellings_[s] == field) return static_cast<uint32_t>(s);
        }
        if (spellings_.size() < few) {
            spellings_.emplace_back(field);
            return static_cast<uint32_t>(spellings_.size() - 1);
        }
        // Reached with exactly eight spellings, none of them equal to the field. The index is
        // filled with those eight, then the lookup below fails and the field becomes number 8, the
        // ninth. From then on every search goes through the index.
        if (spelling_index_.empty()) {
            for (size_t s = 0; s < spellings_.size(); ++s) {
                spelling_index_.emplace(spellings_[s], static_cast<uint32_t>(s));
            }
        }
    }
    const auto found = spelling_index_.find(field);
    if (found != spelling_index_.end()) return found->second;
    spellings_.emplace_back(field);
    // The key views the stored spelling: a deque never moves its elements.
    spelling_index_.emplace(spellings_.back(), static_cast<uint32_t>(spellings_.size() - 1));
    return static_cast<uint32_t>(spellings_.size() - 1);
}

void SampleBuilder::decide_status_coding() {
    const std::string column = "column " + quoted(options_.status_column) + ": ";
    if (options_.event) {
        result_.status_coding = StatusCoding::event_value;
        // Only rows without a missing value set this flag, so an event value found solely in
        // dropped rows still ends in this error.
        if (!any_event_value_) {
            throw DataError(at_header() + column + "no row has the event value " + quoted(*options_.event) +
                            " (found " + status_values_.list() + "); use --event to name the event value");
        }
        check_event_roles(column);
    } else if (unreadable_line_) {
        throw DataError(at_line(*unreadable_line_) + column + quoted(unreadable_value_) +
                        " is not a status code (found " + status_values_.list() +
                        "; expected 0/1, 1/2 or TRUE/FALSE); use --event to name the event value");
    } else {
        result_.status_coding = status_seen_.coding();
    }
    // The roles depend on the coding, so they are worked out after it is settled. A coding with
    // --event judges values by the event set, the others get a null pointer.
    result_.status_values = status_value_roles(status_counts_, result_.status_coding, events_ ? &*events_ : nullptr);
    result_.status_unlisted_rows = status_counts_.unlisted_rows();
}

// With --event every other value is censored, so a value that is censored only because it
// is spelled differently must be named: with --censored every value is one of the two lists,
// and without it a value that differs from an event value only in case or blanks is an error.
void SampleBuilder::check_event_roles(const std::string& column) {
    const std::vector<StatusValueRole> roles = status_value_roles(status_counts_, StatusCoding::event_value, &*events_);
    if (options_.censored) {
        const std::vector<std::string>& censored = *options_.censored;
        // Each value counted must be on exactly one of the two lists. The first that is on both,
        // or on neither, ends the run with its name.
        for (const StatusValueRole& role : roles) {
            const bool listed = std::find(censored.begin(), censored.end(), role.value) != censored.end();
            if (role.event && listed) {
                throw DataError(at_header() + column + quoted(role.value) + " is both an event value (--event) and " +
                                "censored (--censored)");
            }
            if (!role.event && !listed) {
                throw DataError(at_header() + column + quoted(role.value) + " (" + std::to_string(role.rows) +
                                " rows) is neither an event value (--event " + *options_.event +
                                ") nor censored (--censored); list it with one of them");
            }
        }
        // Rows beyond the limit of distinct values have no value on record to compare with the
        // lists, so their role cannot be confirmed and the run stops. The test follows the loop so
        // that a value which can be named is reported first.
        if (status_counts_.unlisted_rows() > 0) {
            throw DataError(at_header() + column + "more than " + std::to_string(StatusValueCounts::max_values) +
                            " distinct values, not all of them listed by --event or --censored");
        }
        return;
    }
    const auto clash = event_spelling_clash(roles, *events_);
    if (clash) {
        const auto& [value, event] = *clash;
        size_t rows = 0;
        // The clash gives the spelling alone; its number of rows is looked up among the roles for
        // the message.
        for (const StatusValueRole& role : roles) rows += role.value == value ? role.rows : 0;
        throw DataError(at_header() + column + quoted(value) + " (" + std::to_string(rows) +
                        " rows) differs from the event value " + quoted(event) +
                        " only in case or blanks, and would be censored; name both spellings with --event " +
                        *options_.event + "," + value + ", or list the censored values with --censored");
    }
}

void SampleBuilder::number_groups() {
    // The cli:: prefix is needed: without it the name would find this member function instead of
    // the free one. The decimal mark is passed on so that group values may be read with a decimal
    // comma unless the mark is a point.
    GroupNumbering numbering = cli::number_groups(spellings_, options_.order, at_header(), options_.group_column,
                                                  decimal_ != DecimalMark::point, options_.cut);
    // Worked out before the labels and values are moved out of the numbering below, which would
    // leave it without them.
    const std::optional<std::string> many =
        many_groups_warning(numbering, options_.scores == ScoreRule::equal, options_.group_column);
    result_.numeric_groups = numbering.numeric;
    result_.group_labels = std::move(numbering.labels);
    group_values_ = std::move(numbering.values);
    group_of_spelling_ = std::move(numbering.group_of_spelling);
    for (std::string& warning : numbering.warnings) result_.warnings.push_back(std::move(warning));
    if (many) {
        result_.warnings.push_back(*many);
        result_.notes.push_back("warning: " + *many);
    }
}

// Fills group_scores with one score per group, in the order of group_labels. Equal scores are 0,
// 1, 2 for three groups.
void SampleBuilder::choose_scores() {
    const size_t G = result_.group_labels.size();
    switch (options_.scores) {
        case ScoreRule::equal:
            for (size_t g = 0; g < G; ++g) result_.group_scores.push_back(static_cast<double>(g));
            break;
        case ScoreRule::values:
            if (!result_.numeric_groups) {
                throw DataError(at_header() + "column " + quoted(options_.group_column) +
                                ": --scores values needs numeric groups, and these are text; "
                                "use --scores equal or a list of scores");
            }
            result_.group_scores = group_values_;
            break;
        case ScoreRule::list:
            // A list is matched to the groups by position, so its length must equal their number;
            // two scores for three groups are refused, with the labels shown.
            if (options_.score_list.size() != G) {
                throw DataError(source_ + ": --scores gives " + std::to_string(options_.score_list.size()) + " score" +
                                (options_.score_list.size() == 1 ? "" : "s") + " for " + std::to_string(G) +
                                " groups (" + labels_list(result_.group_labels) + ")");
            }
            for (double score : options_.score_list) {
                if (!std::isfinite(score)) throw DataError(source_ + ": --scores gives a score that is not finite");
            }
            result_.group_scores = options_.score_list;
            break;
    }
}

// Replaces each row's spelling number by its sort key and returns how many rows stay. Times, keys
// and strata remain aligned by row throughout.
size_t SampleBuilder::form_keys() {
    const int32_t G = static_cast<int32_t>(result_.group_labels.size());
    const StatusCoding coding = result_.status_coding;
    // Rows of unlisted groups leave; the others get their sort key. Events sort before
    // censorings at the same time, then rows by group: rows equal in all three are
    // interchangeable, so the sorted sample is the same whatever the rows' order. The
    // key numbers (censored, group) densely, so that up to 128 groups it is one byte
    // and the sort makes one pass for it.
    // Each row's key is written over its spelling, in the spellings' memory.
    keys_ = std::move(row_spellings_);
    const size_t n = times_.size();
    size_t kept = 0;
    // The status is read at the row's original index i, even when its key is written further down.
    // That is why the statuses are not moved along with the rest, and are released only after both
    // branches.
    auto key_of = [&](size_t i, int32_t g) { return sorted_sample_key(is_event(statuses_[i], coding), g, G); };
    // Group 0 marks a spelling that is not among the listed groups. One such spelling is enough to
    // need the serial branch, where the place of a row depends on how many before it stayed.
    if (std::find(group_of_spelling_.begin(), group_of_spelling_.end(), 0) == group_of_spelling_.end()) {
        // Every row stays: the keys are formed in place, each row apart from the others.
        for_row_pieces(n, parallel_, [&](size_t begin, size_t end, size_t) {
            for (size_t i = begin; i < end; ++i) {
                keys_[i] = key_of(i, group_of_spelling_[static_cast<uint32_t>(keys_[i])]);
            }
        });
        kept = n;
    } else {
        // Rows move down over the dropped ones. With groups 2, 0, 1 the first stays at 0, the
        // second is dropped and the third moves to 1, so kept ends at 2. As kept never exceeds i,
        // no row is overwritten before it is read.
        for (size_t i = 0; i < n; ++i) {
            const int32_t g = group_of_spelling_[static_cast<uint32_t>(keys_[i])];
            if (g == 0) {
                ++result_.dropped.not_in_order;
                continue;
            }
            times_[kept] = times_[i];
            keys_[kept] = key_of(i, g);
            if (!row_strata_.empty()) row_strata_[kept] = row_strata_[i];
            ++kept;
        }
    }
    // Swapping with an empty vector gives the memory back at once; clear() would keep the
    // capacity.
    RowVector<StatusClass>().swap(statuses_);
    // Room reserved and never written costs no memory; the rows left behind do.
    if (kept < n) {
        times_.resize(kept);
        times_.shrink_to_fit();
        keys_.resize(kept);
        keys_.shrink_to_fit();
        if (!row_strata_.empty()) row_strata_.resize(kept);
    }
    // The number of rows has to fit in int32_t, at most 2147483647. Rows of unlisted groups are
    // already gone and do not count towards it.
    if (kept > static_cast<size_t>(std::numeric_limits<int32_t>::max())) {
        throw DataError(at_header() + "too many rows (" + std::to_string(kept) + ")");
    }
    return kept;
}

}  // namespace sptrend::cli
