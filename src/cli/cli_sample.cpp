#include "cli/cli_sample.h"

#include <sys/stat.h>
#include <tbb/parallel_for.h>
#include <tbb/parallel_invoke.h>
#include <tbb/task_arena.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstring>
#include <deque>
#include <exception>
#include <limits>
#include <memory>
#include <optional>
#include <span>
#include <system_error>
#include <unordered_map>

#include "analysis/analysis.h"
#include "cli/data_error.h"
#include "numeric/large_arrays.h"
#include "numeric/row_blocks.h"
#include "precise/sorted_sample.h"

namespace sptrend::cli {

namespace {

// At most this many distinct values are listed in a message.
constexpr size_t listed_values = 12;

// A number as the data file writes it: the whole field, in the syntax of std::from_chars
// (decimal or scientific) with an optional leading '+'. Infinities and NaN are numbers
// here; the callers decide whether they accept them.
bool parse_number(std::string_view field, double& value) {
    if (field.size() > 1 && field[0] == '+' && field[1] != '-') field.remove_prefix(1);
    if (field.empty()) return false;
    const char* end = field.data() + field.size();
    const auto result = std::from_chars(field.data(), end, value, std::chars_format::general);
    return result.ec == std::errc() && result.ptr == end;
}

bool equal_ignoring_case(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        const char x = a[i] >= 'a' && a[i] <= 'z' ? static_cast<char>(a[i] - 'a' + 'A') : a[i];
        if (x != b[i]) return false;
    }
    return true;
}

std::string quoted(std::string_view text) { return "\"" + std::string(text) + "\""; }

// What a status field says, before the coding of the whole column is known.
enum class StatusClass : uint8_t { zero, one, two, true_value, false_value, other, event, not_event };

// Which codings the status values seen so far still allow.
struct StatusValuesSeen {
    bool zero = false, one = false, two = false, true_value = false, false_value = false, other = false;

    void add(StatusClass c) {
        switch (c) {
            case StatusClass::zero:
                zero = true;
                break;
            case StatusClass::one:
                one = true;
                break;
            case StatusClass::two:
                two = true;
                break;
            case StatusClass::true_value:
                true_value = true;
                break;
            case StatusClass::false_value:
                false_value = true;
                break;
            default:
                other = true;
                break;
        }
    }
    void add_all(const StatusValuesSeen& o) {
        zero = zero || o.zero;
        one = one || o.one;
        two = two || o.two;
        true_value = true_value || o.true_value;
        false_value = false_value || o.false_value;
        other = other || o.other;
    }
    // Some coding reads every value: 0/1, 1/2 or the logical one, never a mixture. A set of
    // values that is readable stays so without any of them.
    bool readable() const {
        const bool numeric = zero || one || two;
        const bool logical = true_value || false_value;
        if (other || (numeric && logical)) return false;
        return !(zero && two);
    }
    StatusCoding coding() const {
        if (true_value || false_value) return StatusCoding::logical;
        // Only 1s read as 0/1 (every row an event): a file of events alone is more often
        // written 0/1 than 1/2 with no censored row, and R's Surv reads it the same way.
        // The values 1 and 2, or 2 alone, read as R's convention.
        if (two) return StatusCoding::one_two;
        return StatusCoding::zero_one;
    }
};

StatusClass classify_status(std::string_view field, const std::optional<std::string>& event, bool event_numeric,
                            double event_number) {
    if (!event && field.size() == 1 && field[0] >= '0' && field[0] <= '2') {
        return static_cast<StatusClass>(field[0] - '0');  // the common codes, without a number parse
    }
    double value = 0.0;
    const bool numeric = parse_number(field, value);
    if (event) {
        if (event_numeric && numeric) return value == event_number ? StatusClass::event : StatusClass::not_event;
        return field == *event ? StatusClass::event : StatusClass::not_event;
    }
    if (numeric) {
        if (value == 0.0) return StatusClass::zero;
        if (value == 1.0) return StatusClass::one;
        if (value == 2.0) return StatusClass::two;
        return StatusClass::other;
    }
    if (equal_ignoring_case(field, "TRUE") || equal_ignoring_case(field, "T")) return StatusClass::true_value;
    if (equal_ignoring_case(field, "FALSE") || equal_ignoring_case(field, "F")) return StatusClass::false_value;
    return StatusClass::other;
}

bool is_event(StatusClass c, StatusCoding coding) {
    switch (coding) {
        case StatusCoding::zero_one:
            return c == StatusClass::one;
        case StatusCoding::one_two:
            return c == StatusClass::two;
        case StatusCoding::logical:
            return c == StatusClass::true_value;
        case StatusCoding::event_value:
            return c == StatusClass::event;
    }
    return false;
}

// Distinct values of a column, kept for a message: numbers first in ascending order, then
// text in byte order; at most `listed_values` of them, with a count of the rest.
class DistinctValues {
public:
    void add(std::string_view value) {
        if (std::find(values_.begin(), values_.end(), value) != values_.end()) return;
        if (values_.size() < listed_values)
            values_.emplace_back(value);
        else
            more_ = true;
    }
    // Adds the values of `later`, seen after these, in the order they were seen.
    void add_all(const DistinctValues& later) {
        for (const auto& value : later.values_) add(value);
        more_ = more_ || later.more_;
    }
    std::string list() const {
        std::vector<std::string> sorted = values_;
        std::sort(sorted.begin(), sorted.end(), [](const std::string& a, const std::string& b) {
            double x = 0.0, y = 0.0;
            const bool nx = parse_number(a, x), ny = parse_number(b, y);
            if (nx != ny) return nx;
            if (nx && x != y) return x < y;
            return a < b;
        });
        std::string text;
        for (const auto& value : sorted) text += (text.empty() ? "" : ", ") + value;
        if (more_) text += ", ...";
        return text;
    }

private:
    std::vector<std::string> values_;
    bool more_ = false;
};

std::string labels_list(const std::vector<std::string>& labels) {
    std::string text;
    for (size_t i = 0; i < labels.size(); ++i) {
        if (i == listed_values) return text + ", ... (" + std::to_string(labels.size()) + " groups)";
        text += (i == 0 ? "" : ", ") + labels[i];
    }
    return text;
}

// The rows of a file read in ranges of lines, in arrays that the ranges' builders share:
// each builder has its room there, the rows of its range at most, so that the ranges' rows
// need no arrays of their own and no copy to be joined.
struct SharedRows {
    RowVector<double> times;
    RowVector<int32_t> keys;
    RowVector<StatusClass> statuses;
};

// A builder's room among the shared rows.
struct RowRoom {
    size_t first = 0;  // its first row
    size_t rows = 0;   // its rows
};

class SampleBuilder {
public:
    explicit SampleBuilder(const SampleOptions& options) : options_(options) {
        event_numeric_ = options_.event && parse_number(*options_.event, event_number_);
    }

    // Takes the file's name and header line for messages and finds the three columns among
    // the table's kept ones.
    void begin(const Table& table) {
        source_ = table.source;
        header_line_ = table.header_line;
        time_ = find_column(table, options_.time_column, "time", "--time");
        status_ = find_column(table, options_.status_column, "status", "--status");
        group_ = find_column(table, options_.group_column, "group", "--group");
    }

    // Room for this many rows, so that the rows are not moved as they grow.
    void reserve(size_t rows) {
        reserve_large(times_, rows);
        reserve_large(keys_, rows);
        reserve_large(statuses_, rows);
    }

    // Puts the rows from now on in `room` of `shared`, which holds them (and is not resized)
    // until they are joined.
    void place_rows_in(SharedRows& shared, RowRoom room) {
        room_ = room;
        placed_ = 0;
        room_time_ = shared.times.data() + room.first;
        room_key_ = shared.keys.data() + room.first;
        room_status_ = shared.statuses.data() + room.first;
    }

    // Reads one data row: `fields` are the table's kept fields of the row, which starts on
    // `line`.
    void add_row(std::span<const std::string_view> fields, uint32_t line) {
        ++result_.rows_read;
        const std::string_view time_field = fields[time_];
        const std::string_view status_field = fields[status_];
        const std::string_view group_field = fields[group_];
        const bool time_missing = is_missing_value(time_field);
        const bool status_missing = is_missing_value(status_field);
        const bool group_missing = is_missing_value(group_field);
        const bool error_on_missing = options_.missing == MissingRule::error;
        double time = 0.0;
        if (time_missing) {
            if (error_on_missing) missing_value(line, options_.time_column, time_field);
        } else if (!parse_number(time_field, time) || !std::isfinite(time) || time < 0.0) {
            throw DataError(at_line(line) + "column " + quoted(options_.time_column) + ": " + quoted(time_field) +
                            " is not a time (a finite number >= 0 is expected)");
        }
        if (status_missing && error_on_missing) missing_value(line, options_.status_column, status_field);
        if (group_missing && error_on_missing) missing_value(line, options_.group_column, group_field);
        if (time_missing || status_missing || group_missing) {
            result_.dropped.missing_time += time_missing;
            result_.dropped.missing_status += status_missing;
            result_.dropped.missing_group += group_missing;
            ++result_.dropped.missing;
            return;
        }
        const StatusClass status = classify_status(status_field, options_.event, event_numeric_, event_number_);
        // A one-byte value already seen is already listed (or the list is full): skip the search.
        if (status_field.size() != 1 || !status_byte_seen_[static_cast<unsigned char>(status_field[0])]) {
            if (status_field.size() == 1) status_byte_seen_[static_cast<unsigned char>(status_field[0])] = true;
            status_values_.add(status_field);
        }
        status_seen_.add(status);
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
            room_key_[placed_] = static_cast<int32_t>(spelling);
            room_status_[placed_] = status;
            ++placed_;
            return;
        }
        times_.push_back(time + 0.0);
        keys_.push_back(static_cast<int32_t>(spelling));
        statuses_.push_back(status);
    }

    // Takes over the rows of `parts`, the builders of the ranges of lines that follow this
    // builder's in the file (in that order), as if this builder had read them: the counts
    // add up, the values seen are seen in that order, and each part's group spellings are
    // renumbered as this builder numbers them (side by side on the calling arena's threads).
    // All their rows lie in their rooms of `shared`, this builder's first, and become this
    // builder's rows, the rooms' unused rows left out. Returns false, and the merged builder
    // is of no use, when the rows hold a status value that no coding reads: which row first
    // made it so, and the message that names it, are for a single pass over the file to find.
    bool join(std::span<SampleBuilder* const> parts, SharedRows& shared) {
        std::vector<std::vector<int32_t>> spelling_map(parts.size());
        bool unreadable = unreadable_line_.has_value();
        for (size_t k = 0; k < parts.size(); ++k) {
            SampleBuilder& part = *parts[k];
            result_.rows_read += part.result_.rows_read;
            result_.dropped.missing_time += part.result_.dropped.missing_time;
            result_.dropped.missing_status += part.result_.dropped.missing_status;
            result_.dropped.missing_group += part.result_.dropped.missing_group;
            result_.dropped.missing += part.result_.dropped.missing;
            status_values_.add_all(part.status_values_);
            status_seen_.add_all(part.status_seen_);
            unreadable = unreadable || part.unreadable_line_.has_value();
            any_event_value_ = any_event_value_ || part.any_event_value_;
            for (const std::string& spelling : part.spellings_) {
                spelling_map[k].push_back(static_cast<int32_t>(find_spelling(spelling)));
            }
        }
        // With --event every value is read, and the codings are never asked.
        if (!options_.event && (unreadable || !status_seen_.readable())) return false;
        tbb::parallel_for(size_t{0}, parts.size(), [&](size_t k) {
            const SampleBuilder& part = *parts[k];
            const std::vector<int32_t>& map = spelling_map[k];
            int32_t* const key = shared.keys.data() + part.room_.first;
            for (size_t i = 0; i < part.placed_; ++i) key[i] = map[static_cast<size_t>(key[i])];
        });
        // The rooms' rows close up in the file's order. A room is full unless rows of its
        // range were dropped or its lines were not all rows, so mostly nothing moves.
        size_t rows = 0;
        auto close_up = [&](const SampleBuilder& builder) {
            const size_t from = builder.room_.first;
            const size_t count = builder.placed_;
            if (from != rows) {
                const auto at = static_cast<ptrdiff_t>(from), to = static_cast<ptrdiff_t>(rows);
                const auto end = static_cast<ptrdiff_t>(from + count);
                std::copy(shared.times.begin() + at, shared.times.begin() + end, shared.times.begin() + to);
                std::copy(shared.keys.begin() + at, shared.keys.begin() + end, shared.keys.begin() + to);
                std::copy(shared.statuses.begin() + at, shared.statuses.begin() + end, shared.statuses.begin() + to);
            }
            rows += count;
        };
        close_up(*this);
        for (const SampleBuilder* part : parts) close_up(*part);
        shared.times.resize(rows);
        shared.keys.resize(rows);
        shared.statuses.resize(rows);
        times_ = std::move(shared.times);
        keys_ = std::move(shared.keys);
        statuses_ = std::move(shared.statuses);
        room_time_ = nullptr;
        return true;
    }

    // The sample of the rows read; `parallel` sorts a large sample on the calling arena's threads.
    PreparedSample finish(bool parallel = true) {
        parallel_ = parallel;
        if (times_.empty()) {
            throw DataError(at_header() + "no row has a time, a status and a group (" +
                            std::to_string(result_.rows_read) + " rows read, " +
                            std::to_string(result_.dropped.missing) + " with a missing value)");
        }
        decide_status_coding();
        number_groups();
        // The spellings are not needed past here; nor is their index.
        spelling_index_.clear();
        spellings_.clear();
        choose_scores();
        form_sample();
        return std::move(result_);
    }

private:
    std::string at_header() const { return source_ + ":" + std::to_string(header_line_) + ": "; }
    std::string at_line(uint32_t line) const { return source_ + ":" + std::to_string(line) + ": "; }

    // The place of the column `name` among the table's kept columns.
    size_t find_column(const Table& table, const std::string& name, std::string_view role, std::string_view option) {
        const TextColumn* column = table.column(name);
        if (column) return static_cast<size_t>(column - table.columns.data());
        std::string names;
        for (const auto& n : table.header) names += (names.empty() ? "" : ", ") + quoted(n);
        throw DataError(at_header() + "there is no column " + quoted(name) + " for the " + std::string(role) +
                        " (the columns are " + names + "); use " + std::string(option) + " to name it");
    }

    [[noreturn]] void missing_value(uint32_t line, const std::string& column, std::string_view field) {
        throw DataError(at_line(line) + "column " + quoted(column) + ": the value is missing (" + quoted(field) +
                        ") and --missing error is set; use --missing drop to leave such rows out");
    }

    // The index of a group spelling, added when new. A few groups are the rule: up to
    // `few` spellings are found by comparing them all, cheaper than a hash per row, and
    // a one-byte spelling once seen is found by its byte.
    uint32_t spelling_of(std::string_view field) {
        if (field.size() == 1 && spelling_of_byte_[static_cast<unsigned char>(field[0])] != 0) {
            return spelling_of_byte_[static_cast<unsigned char>(field[0])] - 1;
        }
        const uint32_t spelling = find_spelling(field);
        if (field.size() == 1) spelling_of_byte_[static_cast<unsigned char>(field[0])] = spelling + 1;
        return spelling;
    }

    uint32_t find_spelling(std::string_view field) {
        constexpr size_t few = 8;
        if (spellings_.size() <= few) {
            for (size_t s = 0; s < spellings_.size(); ++s) {
                if (spellings_[s] == field) return static_cast<uint32_t>(s);
            }
            if (spellings_.size() < few) {
                spellings_.emplace_back(field);
                return static_cast<uint32_t>(spellings_.size() - 1);
            }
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

    void decide_status_coding() {
        const std::string column = "column " + quoted(options_.status_column) + ": ";
        if (options_.event) {
            result_.status_coding = StatusCoding::event_value;
            if (!any_event_value_) {
                throw DataError(at_header() + column + "no row has the event value " + quoted(*options_.event) +
                                " (found " + status_values_.list() + "); use --event to name the event value");
            }
            return;
        }
        if (unreadable_line_) {
            throw DataError(at_line(*unreadable_line_) + column + quoted(unreadable_value_) +
                            " is not a status code (found " + status_values_.list() +
                            "; expected 0/1, 1/2 or TRUE/FALSE); use --event to name the event value");
        }
        result_.status_coding = status_seen_.coding();
    }

    void number_groups() {
        const std::string column = "column " + quoted(options_.group_column) + ": ";
        // Every spelling a number: the groups are numbers, one group per value.
        std::vector<double> values(spellings_.size());
        bool numeric = true;
        for (size_t s = 0; s < spellings_.size() && numeric; ++s) {
            numeric = parse_number(spellings_[s], values[s]) && std::isfinite(values[s]);
        }
        result_.numeric_groups = numeric;
        group_of_spelling_.assign(spellings_.size(), 0);

        // The groups found, each with its spellings; a group's label is its shortest
        // spelling (the first in byte order among equals), so that it does not depend on
        // which row comes first.
        struct Found {
            double value;
            std::string_view label;
        };
        std::vector<uint32_t> by_group(spellings_.size());
        for (uint32_t s = 0; s < by_group.size(); ++s) by_group[s] = s;
        std::sort(by_group.begin(), by_group.end(), [&](uint32_t a, uint32_t b) {
            if (numeric && values[a] != values[b]) return values[a] < values[b];
            if (spellings_[a].size() != spellings_[b].size()) return spellings_[a].size() < spellings_[b].size();
            return spellings_[a] < spellings_[b];
        });
        std::vector<Found> found;
        std::vector<uint32_t> found_of_spelling(spellings_.size());
        for (uint32_t s : by_group) {
            if (!found.empty() && numeric && found.back().value == values[s]) {
                result_.warnings.push_back(column + quoted(spellings_[s]) + " and " + quoted(found.back().label) +
                                           " are one group, labelled " + quoted(found.back().label));
            } else {
                found.push_back(Found{numeric ? values[s] : 0.0, spellings_[s]});
            }
            found_of_spelling[s] = static_cast<uint32_t>(found.size() - 1);
        }
        std::vector<std::string> found_labels;
        found_labels.reserve(found.size());
        for (const auto& f : found) found_labels.emplace_back(f.label);
        if (!numeric) std::sort(found_labels.begin(), found_labels.end());

        // The groups used, in trend order: the order given, or the numbers ascending.
        std::vector<uint32_t> chosen;  // indices into found
        if (options_.order) {
            std::vector<int32_t> number_of_found(found.size(), 0);
            for (const auto& label : *options_.order) {
                size_t f = found.size();
                double value = 0.0;
                if (numeric) {
                    if (parse_number(label, value)) {
                        for (size_t k = 0; k < found.size(); ++k) {
                            if (found[k].value == value) f = k;
                        }
                    }
                } else {
                    for (size_t k = 0; k < found.size(); ++k) {
                        if (found[k].label == label) f = k;
                    }
                }
                if (f == found.size()) {
                    throw DataError(at_header() + column + "no row is in group " + quoted(label) +
                                    ", which --order lists (the groups are " + labels_list(found_labels) + ")");
                }
                if (number_of_found[f] != 0) {
                    throw DataError(at_header() + column + "--order lists group " + quoted(found[f].label) + " twice");
                }
                chosen.push_back(static_cast<uint32_t>(f));
                number_of_found[f] = static_cast<int32_t>(chosen.size());
            }
            for (size_t s = 0; s < spellings_.size(); ++s) {
                group_of_spelling_[s] = number_of_found[found_of_spelling[s]];
            }
        } else {
            if (!numeric) {
                throw DataError(at_header() + column + "the groups are text (" + labels_list(found_labels) +
                                "), which have no order of their own; use --order to list them in trend order");
            }
            for (uint32_t f = 0; f < found.size(); ++f) chosen.push_back(f);
            for (size_t s = 0; s < spellings_.size(); ++s) {
                group_of_spelling_[s] = static_cast<int32_t>(found_of_spelling[s]) + 1;
            }
        }
        if (chosen.size() < 2) {
            throw DataError(at_header() + column + "only one group (" + quoted(found[chosen.front()].label) +
                            ") is used; a trend test needs two or more" +
                            (options_.order ? "; list more with --order" : ""));
        }
        if (chosen.size() > static_cast<size_t>(std::numeric_limits<int32_t>::max() / 2)) {
            throw DataError(at_header() + column + "too many groups (" + std::to_string(chosen.size()) + ")");
        }
        for (uint32_t f : chosen) {
            result_.group_labels.emplace_back(found[f].label);
            group_values_.push_back(found[f].value);
        }
    }

    void choose_scores() {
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
                if (options_.score_list.size() != G) {
                    throw DataError(source_ + ": --scores gives " + std::to_string(options_.score_list.size()) +
                                    " score" + (options_.score_list.size() == 1 ? "" : "s") + " for " +
                                    std::to_string(G) + " groups (" + labels_list(result_.group_labels) + ")");
                }
                for (double score : options_.score_list) {
                    if (!std::isfinite(score)) throw DataError(source_ + ": --scores gives a score that is not finite");
                }
                result_.group_scores = options_.score_list;
                break;
        }
    }

    void form_sample() {
        const int32_t G = static_cast<int32_t>(result_.group_labels.size());
        const StatusCoding coding = result_.status_coding;
        // Rows of unlisted groups leave; the others get their sort key. Events sort before
        // censorings at the same time, then rows by group: rows equal in all three are
        // interchangeable, so the sorted sample is the same whatever the rows' order. The
        // key numbers (censored, group) densely, so that up to 128 groups it is one byte
        // and the sort makes one pass for it.
        const size_t n = times_.size();
        size_t kept = 0;
        auto key_of = [&](size_t i, int32_t g) { return sorted_sample_key(is_event(statuses_[i], coding), g, G); };
        if (std::find(group_of_spelling_.begin(), group_of_spelling_.end(), 0) == group_of_spelling_.end()) {
            // Every row stays: the keys are formed in place, each row apart from the others.
            for_row_pieces(n, parallel_, [&](size_t begin, size_t end, size_t) {
                for (size_t i = begin; i < end; ++i) {
                    keys_[i] = key_of(i, group_of_spelling_[static_cast<uint32_t>(keys_[i])]);
                }
            });
            kept = n;
        } else {
            for (size_t i = 0; i < n; ++i) {
                const int32_t g = group_of_spelling_[static_cast<uint32_t>(keys_[i])];
                if (g == 0) {
                    ++result_.dropped.not_in_order;
                    continue;
                }
                times_[kept] = times_[i];
                keys_[kept] = key_of(i, g);
                ++kept;
            }
        }
        RowVector<StatusClass>().swap(statuses_);
        // Room reserved and never written costs no memory; the rows left behind do.
        if (kept < n) {
            times_.resize(kept);
            times_.shrink_to_fit();
            keys_.resize(kept);
            keys_.shrink_to_fit();
        }
        if (kept > static_cast<size_t>(std::numeric_limits<int32_t>::max())) {
            throw DataError(at_header() + "too many rows (" + std::to_string(kept) + ")");
        }
        // The core sorts the rows and counts each group's rows and events; the sorted
        // columns become the sample's time and group.
        result_.sample = build_sorted_sample(std::move(times_), std::move(keys_), G, parallel_);
        result_.group_events = result_.sample.group_events;
        result_.rows_used = kept;
        int64_t events = 0;
        for (int32_t e : result_.group_events) events += e;
        if (events == 0) result_.warnings.push_back("no row of the sample is an event; every statistic is zero");
    }

    const SampleOptions& options_;
    bool parallel_ = true;        // the sort and the blocks of rows may use the arena's threads
    bool event_numeric_ = false;  // the --event value is a number
    double event_number_ = 0.0;   // that number
    std::string source_;
    uint32_t header_line_ = 1;
    size_t time_ = 0, status_ = 0, group_ = 0;  // the columns' places among the kept fields
    PreparedSample result_;

    RowVector<double> times_;          // the complete rows' times, later the sample's
    RowVector<int32_t> keys_;          // their spellings, later sort keys, then the sample's groups
    RowVector<StatusClass> statuses_;  // their status classes
    RowRoom room_;                     // the room for the rows among shared ones, if any
    size_t placed_ = 0;                // the rows put in it
    double* room_time_ = nullptr;      // the room's start in each shared array, null for none
    int32_t* room_key_ = nullptr;
    StatusClass* room_status_ = nullptr;
    std::deque<std::string> spellings_;  // the group spellings found, in order of appearance
    std::unordered_map<std::string_view, uint32_t> spelling_index_;  // used once there are many
    uint32_t spelling_of_byte_[256] = {};                            // a one-byte spelling's index + 1, 0 while unseen
    std::vector<int32_t> group_of_spelling_;                         // each spelling's group number, 0 for none
    std::vector<double> group_values_;                               // each group's number (numeric groups)
    DistinctValues status_values_;
    bool status_byte_seen_[256] = {};  // the one-byte status values given to status_values_
    StatusValuesSeen status_seen_;
    std::optional<uint32_t>
        unreadable_line_;  // the line of the first row whose status no coding of the rows so far reads
    std::string unreadable_value_;
    bool any_event_value_ = false;
};

}  // namespace

bool is_missing_value(std::string_view field) {
    // By length first: most fields are short numbers, and this runs for three fields a row.
    switch (field.size()) {
        case 0:
            return true;
        case 1:
            return field[0] == '.';
        case 2:
            return field[0] == 'N' && field[1] == 'A';
        case 3:
            return field == "NaN";
        default:
            return false;
    }
}

std::string status_coding_name(StatusCoding coding, const std::optional<std::string>& event) {
    switch (coding) {
        case StatusCoding::zero_one:
            return "0/1 (1 = event)";
        case StatusCoding::one_two:
            return "1/2 (2 = event)";
        case StatusCoding::logical:
            return "TRUE/FALSE (TRUE = event)";
        case StatusCoding::event_value:
            return quoted(event.value_or("")) + " = event, other values censored";
    }
    return "";
}

std::vector<std::string> sample_columns(const SampleOptions& options) {
    return {options.time_column, options.status_column, options.group_column};
}

PreparedSample prepare_sample(const Table& table, const SampleOptions& options) {
    SampleBuilder builder(options);
    builder.begin(table);
    builder.reserve(table.rows());
    std::vector<std::string_view> fields(table.columns.size());
    for (size_t row = 0; row < table.rows(); ++row) {
        for (size_t k = 0; k < fields.size(); ++k) fields[k] = table.columns[k].field(row);
        builder.add_row(fields, table.line[row]);
    }
    return builder.finish();
}

PreparedSample prepare_sample(Table&& table, const SampleOptions& options) {
    SampleBuilder builder(options);
    builder.begin(table);
    builder.reserve(table.rows());
    std::vector<std::string_view> fields(table.columns.size());
    for (size_t row = 0; row < table.rows(); ++row) {
        for (size_t k = 0; k < fields.size(); ++k) fields[k] = table.columns[k].field(row);
        builder.add_row(fields, table.line[row]);
    }
    // Only the file's name and header are used from here on: the fields and their line
    // numbers go before the sample is formed, which lowers the peak of memory.
    std::vector<TextColumn>().swap(table.columns);
    std::vector<uint32_t>().swap(table.line);
    return builder.finish();
}

namespace {

// Prepares the sample row by row as the reader hands the rows over, so that no field is
// stored. The reader's own checks cover the whole file before any check of a value: a
// value's error is held, the rows after it are not read, and it is thrown once the reader
// is through, as prepare_sample over the whole table would throw it.
class SampleSink : public RowSink {
public:
    SampleSink(const SampleOptions& options, size_t bytes) : builder_(options), bytes_(bytes) {}

    void header_read(const Table& table) override {
        try {
            builder_.begin(table);
        } catch (const DataError&) {
            error_ = std::current_exception();
            return;
        }
        // Room for as many rows as the file can hold, each row being its kept fields and
        // a line end at least, with a byte for each separator; the room is virtual memory
        // until rows fill it, so the rows are never moved while they grow.
        if (bytes_ > 0) builder_.reserve(bytes_ / (table.columns.size() + table.header.size()) + 1);
    }

    void row(std::span<const std::string_view> fields, uint32_t line) override {
        if (error_) return;
        try {
            builder_.add_row(fields, line);
        } catch (const DataError&) {
            error_ = std::current_exception();
        }
    }

    PreparedSample finish(bool parallel) {
        if (error_) std::rethrow_exception(error_);
        return builder_.finish(parallel);
    }

    // A value of the rows met an error (held until finish).
    bool failed() const { return error_ != nullptr; }
    SampleBuilder& builder() { return builder_; }

private:
    SampleBuilder builder_;
    size_t bytes_;  // the file's size, 0 when it is not known
    std::exception_ptr error_;
};

ReadOptions sample_read_options(Separator separator, const SampleOptions& options) {
    ReadOptions read_options;
    read_options.separator = separator;
    read_options.columns = sample_columns(options);
    return read_options;
}

}  // namespace

namespace {

// The threads of the arena: as asked, but never more than the process may use (oneTBB
// would refuse the rest with a warning on standard error).
int usable_threads(const LoadThreads& threads) { return std::clamp(threads.threads, 1, available_threads()); }

// The ranges of lines `bytes` bytes of a file are read in, 1 for a single pass: several per
// thread, so that neither a range of longer lines nor a thread held up (a pool thread's first
// ranges wait while the system maps its memory) holds up the rest.
size_t range_count(size_t bytes, const LoadThreads& threads) {
    const auto usable = static_cast<size_t>(usable_threads(threads));
    if (threads.threads < 2 || usable < 2) return 1;
    return std::clamp<size_t>(bytes / std::max<size_t>(threads.range_bytes, 1), 1, 8 * usable);
}

// A sample read in ranges of lines side by side on the calling arena's threads, from one
// or more windows of the file in turn; each range has its own builder, which puts its rows
// in its room of arrays that all share, and the builders are joined in the file's order at
// the end.
class RangedLoad {
public:
    // `expected_bytes`: the size of the file, which sets the room first made for its rows.
    RangedLoad(std::string_view source, Separator separator, const SampleOptions& options, size_t expected_bytes)
        : source_(source),
          options_(options),
          read_options_(sample_read_options(separator, options)),
          expected_bytes_(expected_bytes) {}

    // Reads a window (the header's bytes, then whole lines `skipped_lines` lines after the
    // header's) in `ranges` ranges; false when the ranges do not serve or a row holds an
    // error, which are for a single pass over the file to report.
    bool read_window(std::string_view window, size_t ranges, uint64_t skipped_lines, bool at_end) {
        const size_t first = sinks_.size();
        std::vector<RowSink*> row_sinks;
        for (size_t k = 0; k < ranges; ++k) {
            sinks_.push_back(std::make_unique<SampleSink>(options_, 0));
            row_sinks.push_back(sinks_.back().get());
        }
        const RangePlan plan = [&](std::span<const uint64_t> most_rows) { make_room(window.size(), most_rows, first); };
        if (!stream_table_in_ranges(window, source_, read_options_, row_sinks, skipped_lines, at_end, plan)) {
            return false;
        }
        return std::none_of(sinks_.begin() + static_cast<ptrdiff_t>(first), sinks_.end(),
                            [](const auto& sink) { return sink->failed(); });
    }

    size_t ranges() const { return sinks_.size(); }

    // The sample of every window read, or nothing when it would hold an error.
    std::optional<PreparedSample> finish() {
        std::vector<SampleBuilder*> later;
        for (size_t k = 1; k < sinks_.size(); ++k) later.push_back(&sinks_[k]->builder());
        if (!sinks_.front()->builder().join(later, rows_)) return {};
        sinks_.resize(1);
        try {
            return sinks_.front()->finish(true);
        } catch (const DataError&) {
            return {};
        }
    }

private:
    // Room for the rows of a window's ranges, `most_rows` each, after the rows of the windows
    // before; the ranges' sinks from `first_sink` on are given theirs. The arrays are first
    // reserved for the whole file at this window's rows per byte (the memory is only
    // reserved until rows are put there), so that a later window rarely moves the rows.
    void make_room(size_t window_bytes, std::span<const uint64_t> most_rows, size_t first_sink) {
        size_t room = 0;
        for (uint64_t rows : most_rows) room += static_cast<size_t>(rows);
        const size_t old = rows_.times.size();
        if (old + room > rows_.times.capacity()) {
            const double per_byte = static_cast<double>(room) / static_cast<double>(std::max<size_t>(window_bytes, 1));
            const auto whole_file = static_cast<size_t>(per_byte * static_cast<double>(expected_bytes_) * 1.0625);
            const size_t rows = std::max(old + room, whole_file);
            reserve_large(rows_.times, rows);
            reserve_large(rows_.keys, rows);
            reserve_large(rows_.statuses, rows);
        }
        // The new room's pages from the arena's threads; its elements are written as the
        // ranges put their rows there.
        touch_pages_side_by_side(rows_.times.data() + old, room * sizeof(double));
        touch_pages_side_by_side(rows_.keys.data() + old, room * sizeof(int32_t));
        touch_pages_side_by_side(rows_.statuses.data() + old, room * sizeof(StatusClass));
        rows_.times.resize(old + room);
        rows_.keys.resize(old + room);
        rows_.statuses.resize(old + room);
        size_t at = old;
        for (size_t k = 0; k < most_rows.size(); ++k) {
            sinks_[first_sink + k]->builder().place_rows_in(rows_, {at, static_cast<size_t>(most_rows[k])});
            at += static_cast<size_t>(most_rows[k]);
        }
    }

    std::string source_;
    const SampleOptions& options_;
    ReadOptions read_options_;
    size_t expected_bytes_;
    std::vector<std::unique_ptr<SampleSink>> sinks_;
    SharedRows rows_;
};

// Reads from the file at `offset` into [data, data + size) until it is full or the file
// ends; returns the bytes read.
size_t read_at(int fd, std::string_view source, char* data, size_t size, off_t offset) {
    size_t filled = 0;
    while (filled < size) {
        const ssize_t n = ::pread(fd, data + filled, size - filled, offset + static_cast<off_t>(filled));
        if (n < 0) {
            if (errno == EINTR) continue;
            throw DataError(std::string(source) + ": cannot read the file: " + std::strerror(errno));
        }
        if (n == 0) break;
        filled += static_cast<size_t>(n);
    }
    return filled;
}

// The bytes of a window of the file. Its room is not cleared before it is read into, so
// that the pages of each piece read are first written by the thread that reads the piece.
class WindowBytes {
public:
    std::string_view text() const { return {room_.get(), size_}; }
    size_t size() const { return size_; }

    // Reads from the file, the next byte of which is at `offset`, until the window holds
    // `size` bytes or the file ends; true at its end. A large read is split into pieces that
    // the calling arena's threads read side by side, so that the copying from the system's
    // cache and the clearing of new pages both share the threads. The bytes are those of
    // one read in a row.
    bool read_up_to(int fd, std::string_view source, size_t size, off_t& offset) {
        constexpr size_t piece = size_t{1} << 19;
        const size_t filled = size_;
        if (size <= filled) return false;
        reserve(size);
        const size_t pieces = (size - filled + piece - 1) / piece;
        std::vector<size_t> got(pieces, 0);
        tbb::parallel_for(size_t{0}, pieces, [&](size_t k) {
            const size_t at = filled + k * piece;
            const size_t length = std::min(piece, size - at);
            got[k] = read_at(fd, source, room_.get() + at, length, offset + static_cast<off_t>(at - filled));
        });
        // The bytes run to the first piece the file ended in: anything read past it (a file
        // that grew while being read) is not in the file as it was at that end.
        size_t end = filled;
        for (size_t k = 0; k < pieces; ++k) {
            end += got[k];
            if (got[k] < std::min(piece, size - (filled + k * piece))) break;
        }
        size_ = end;
        offset += static_cast<off_t>(end - filled);
        return end < size;
    }

    // Drops `count` bytes from `at` on; the bytes after them move up.
    void erase(size_t at, size_t count) {
        std::memmove(room_.get() + at, room_.get() + at + count, size_ - at - count);
        size_ -= count;
    }

private:
    void reserve(size_t capacity) {
        if (capacity <= capacity_) return;
        std::unique_ptr<char[]> room(new char[capacity]);  // left uncleared
        if (size_ > 0) std::memcpy(room.get(), room_.get(), size_);
        room_ = std::move(room);
        capacity_ = capacity;
    }

    std::unique_ptr<char[]> room_;
    size_t size_ = 0;
    size_t capacity_ = 0;
};

// The sample of a regular file, from `offset` on, read in windows of about
// threads.window_bytes at a time (so that a large file is never held whole), each window's
// lines in ranges side by side; nothing when the ranges do not serve, and the caller reads
// the file in one pass instead.
std::optional<PreparedSample> load_file_in_ranges(int fd, std::string_view source, Separator separator,
                                                  const SampleOptions& options, const LoadThreads& threads,
                                                  size_t file_bytes, off_t offset) {
    const size_t window = std::max(threads.window_bytes, 2 * threads.range_bytes);
    RangedLoad load(source, separator, options, file_bytes);
    WindowBytes buffer;  // the header's bytes, then those of the window
    size_t head = 0;
    // A file smaller than a window is asked for its size and one byte more, which finds its end.
    size_t wanted = std::min(window, file_bytes + 1);
    uint64_t skipped_lines = 0;
    while (true) {
        const bool at_end = buffer.read_up_to(fd, source, wanted, offset);
        if (head == 0) head = header_end(buffer.text());
        size_t end = buffer.size();
        if (!at_end) {
            const size_t lf = buffer.text().rfind('\n');
            if (head == 0 || lf == std::string_view::npos || lf < head) {
                wanted += window;  // a header or a line longer than the window: read on
                continue;
            }
            end = lf + 1;
        }
        if (head == 0) return {};  // no header line: the single pass says so
        const std::string_view text = buffer.text().substr(0, end);
        if (!load.read_window(text, range_count(end - head, threads), skipped_lines, at_end)) return {};
        if (at_end) break;
        skipped_lines += count_line_ends(text.substr(head));
        buffer.erase(head, end - head);  // the header stays, and the start of the next line
        wanted = head + window;
    }
    if (threads.ranges_read) *threads.ranges_read = load.ranges();
    buffer = WindowBytes();  // the rows are read: the window's memory serves the sample's columns
    return load.finish();
}

// The sample of `bytes` on the calling arena's threads: in `ranges` ranges of lines when
// there are two or more and they serve, else in one pass.
PreparedSample load_on_arena(std::string_view bytes, std::string_view source, Separator separator,
                             const SampleOptions& options, size_t ranges, size_t* ranges_read) {
    if (ranges >= 2) {
        RangedLoad load(source, separator, options, bytes.size());
        if (load.read_window(bytes, ranges, 0, true)) {
            std::optional<PreparedSample> prepared = load.finish();
            if (prepared) {
                if (ranges_read) *ranges_read = ranges;
                return std::move(*prepared);
            }
        }
    }
    SampleSink sink(options, bytes.size());
    stream_table_text(bytes, source, sample_read_options(separator, options), sink);
    return sink.finish(true);
}

}  // namespace

PreparedSample load_sample(int fd, std::string_view source, Separator separator, const SampleOptions& options,
                           const LoadThreads& threads) {
    struct stat status {};
    const size_t bytes = ::fstat(fd, &status) == 0 && S_ISREG(status.st_mode) ? static_cast<size_t>(status.st_size) : 0;
    if (threads.ranges_read) *threads.ranges_read = 1;
    const off_t start = ::lseek(fd, 0, SEEK_CUR);
    if (range_count(bytes, threads) >= 2 && start >= 0) {
        tbb::task_arena arena(usable_threads(threads));
        std::optional<PreparedSample> prepared =
            arena.execute([&] { return load_file_in_ranges(fd, source, separator, options, threads, bytes, start); });
        if (prepared) return std::move(*prepared);
        // The single pass below reads the file again from where it started, and finds what
        // the ranges could not.
        if (threads.ranges_read) *threads.ranges_read = 1;
        if (::lseek(fd, start, SEEK_SET) != start) {
            throw DataError(std::string(source) + ": cannot read the file again: " + std::strerror(errno));
        }
    }
    SampleSink sink(options, bytes);
    stream_table(fd, source, sample_read_options(separator, options), sink);
    if (threads.threads < 2) return sink.finish(false);
    tbb::task_arena arena(usable_threads(threads));
    return arena.execute([&] { return sink.finish(true); });
}

PreparedSample load_sample_text(std::string_view bytes, std::string_view source, Separator separator,
                                const SampleOptions& options, const LoadThreads& threads) {
    const size_t ranges = range_count(bytes.size(), threads);
    if (threads.ranges_read) *threads.ranges_read = 1;
    if (threads.threads < 2) {
        SampleSink sink(options, bytes.size());
        stream_table_text(bytes, source, sample_read_options(separator, options), sink);
        return sink.finish(false);
    }
    tbb::task_arena arena(usable_threads(threads));
    return arena.execute([&] { return load_on_arena(bytes, source, separator, options, ranges, threads.ranges_read); });
}

}  // namespace sptrend::cli
