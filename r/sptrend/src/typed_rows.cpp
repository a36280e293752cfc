#include "typed_rows.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <utility>

#include "numeric/row_blocks.h"
#include "precise/sorted_sample.h"

namespace sptrend::rpackage {

namespace {

bool is_missing(int x) { return x == NA_INTEGER; }
bool is_missing(double x) { return std::isnan(x); }

std::string number_text(double x) {
    char text[32];
    std::snprintf(text, sizeof text, "%.15g", x);
    return text;
}

// fn(begin, end, piece) over the pieces of `rows` rows: side by side on the arena's threads,
// or in order on the calling thread without one.
template <typename Fn>
void for_pieces(size_t rows, tbb::task_arena* arena, const Fn& fn) {
    if (arena != nullptr)
        arena->execute([&] { for_row_pieces(rows, true, fn); });
    else
        for_row_pieces(rows, false, fn);
}

// The slot of a value among value_slots: the top bits of its bit pattern, folded, times an odd
// constant.
constexpr int value_slot_bits = 6;
constexpr size_t value_slots = size_t{1} << value_slot_bits;
size_t value_slot(double v) {
    uint64_t bits = 0;
    std::memcpy(&bits, &v, sizeof bits);
    bits ^= bits >> 31;  // the high bits (of whole numbers, all the bits that differ) reach the low ones
    return static_cast<size_t>((bits * 0x9e3779b97f4a7c15u) >> (64 - value_slot_bits));
}

// The distinct values met in a piece of rows. A few values are the rule: each value met is
// kept in its slot, and a row whose value is in its slot costs one comparison; any other
// value takes the slot and is gathered (a value may be gathered more than once), and the
// gathered values are sorted once.
class ValueSet {
public:
    ValueSet() { std::fill(slot_, slot_ + value_slots, std::numeric_limits<double>::quiet_NaN()); }
    void add(double v) {
        double& slot = slot_[value_slot(v)];
        if (slot == v) return;
        slot = v;
        gathered_.push_back(v);
    }
    // The values ascending, each once.
    std::vector<double> sorted() {
        std::sort(gathered_.begin(), gathered_.end());
        gathered_.erase(std::unique(gathered_.begin(), gathered_.end()), gathered_.end());
        return std::move(gathered_);
    }

private:
    double slot_[value_slots];  // NaN, which equals nothing, while free
    std::vector<double> gathered_;
};

// Status values by bit: 0, 1 and 2 each a bit of their own, every other value the fourth.
constexpr unsigned status_zero = 1, status_one = 2, status_two = 4, status_other = 8;

template <typename T>
unsigned status_bit(T x) {
    const unsigned zero = x == T(0), one = x == T(1), two = x == T(2);
    return zero * status_zero | one * status_one | two * status_two | (1u - (zero | one | two)) * status_other;
}

// What the first pass finds in one piece of rows.
struct PieceCounts {
    size_t missing_time = 0, missing_status = 0, missing_group = 0, missing_stratum = 0, missing = 0;
    unsigned status_seen = 0;          // the status_bit of every status present
    bool group_not_finite = false;     // numbers: a value that is infinite
    bool code_outside = false;         // codes: a code outside 1..L (of the group or the stratum)
    size_t first_bad_time = SIZE_MAX;  // the first complete row whose time is not finite and >= 0
    std::vector<double> values;        // numbers: the distinct values of the complete rows, ascending
};

// A factor's levels that hold complete rows, marked by the pieces side by side: a level is
// only ever marked, so the order in which the pieces mark it cannot matter.
class UsedLevels {
public:
    explicit UsedLevels(size_t levels) : used_(levels + 1) {}
    bool holds(int code) const { return code >= 1 && static_cast<size_t>(code) < used_.size(); }
    void mark(int code) {
        std::atomic<unsigned char>& used = used_[static_cast<size_t>(code)];
        if (used.load(std::memory_order_relaxed) == 0) used.store(1, std::memory_order_relaxed);
    }
    // Each code's number among the used levels (1, 2, ...; 0 for an unused level), and the
    // used levels' places (code - 1).
    std::vector<int32_t> numbers(std::vector<size_t>& used_places) const {
        std::vector<int32_t> number(used_.size(), 0);
        int32_t next = 0;
        for (size_t code = 1; code < used_.size(); ++code) {
            if (used_[code].load(std::memory_order_relaxed) == 0) continue;
            number[code] = ++next;
            used_places.push_back(code - 1);
        }
        return number;
    }

private:
    std::vector<std::atomic<unsigned char>> used_;
};

// The columns of one call as plain arrays, the group's type and kind fixed.
template <typename Time, typename Status, typename Group>
struct Source {
    const Time* time;
    const Status* status;
    const Group* group;
    const int* stratum;  // null without strata
    int code_offset;     // codes: added to a group's value to give its code (1 for a logical)
    UsedLevels* used_groups;
    UsedLevels* used_strata;
};

template <typename Time>
bool valid_time(Time t) {
    if constexpr (std::is_same_v<Time, int>)
        return t >= 0;
    else
        return std::isfinite(t) && t >= 0.0;
}

// The first pass over rows [begin, end): the missing values by column, the status values
// present, and the groups and strata of the complete rows. The counts are kept in locals
// while the rows are read (the pieces' counts lie side by side, and a store to them per row
// would be shared among the threads' caches), then stored.
template <bool Numbers, typename Time, typename Status, typename Group>
void count_piece(const Source<Time, Status, Group>& source, size_t begin, size_t end, PieceCounts& counts) {
    ValueSet values;
    size_t missing_time = 0, missing_status = 0, missing_group = 0, missing_stratum = 0, missing = 0;
    unsigned status_seen = 0;
    bool not_finite = false, outside = false;
    size_t first_bad_time = SIZE_MAX;
    for (size_t i = begin; i < end; ++i) {
        const bool no_time = is_missing(source.time[i]);
        const bool no_status = is_missing(source.status[i]);
        const bool no_group = is_missing(source.group[i]);
        const bool no_stratum = source.stratum != nullptr && source.stratum[i] == NA_INTEGER;
        if (!no_status) status_seen |= status_bit(source.status[i]);
        missing_time += no_time;
        missing_status += no_status;
        missing_group += no_group;
        missing_stratum += no_stratum;
        if constexpr (Numbers)
            not_finite |= !no_group && !std::isfinite(static_cast<double>(source.group[i]));
        else
            outside |= !no_group && !source.used_groups->holds(source.group[i] + source.code_offset);
        if (source.stratum != nullptr) outside |= !no_stratum && !source.used_strata->holds(source.stratum[i]);
        if (no_time || no_status || no_group || no_stratum) {
            ++missing;
            continue;
        }
        if (!valid_time(source.time[i])) first_bad_time = std::min(first_bad_time, i);
        if (outside || not_finite) continue;  // an error: the groups are of no use
        if constexpr (Numbers)
            values.add(static_cast<double>(source.group[i]) + 0.0);  // -0 is 0
        else
            source.used_groups->mark(source.group[i] + source.code_offset);
        if (source.stratum != nullptr) source.used_strata->mark(source.stratum[i]);
    }
    counts.missing_time = missing_time;
    counts.missing_status = missing_status;
    counts.missing_group = missing_group;
    counts.missing_stratum = missing_stratum;
    counts.missing = missing;
    counts.status_seen = status_seen;
    counts.group_not_finite = not_finite;
    counts.code_outside = outside;
    counts.first_bad_time = first_bad_time;
    if constexpr (Numbers) counts.values = values.sorted();
}

// How the second pass writes a complete row.
struct Coding {
    int event_status = 1;  // the status of an event: 1, or 2 for a 1/2 status
    int32_t G = 0;
    std::vector<int32_t> group_of;  // codes: each code's group (1..G)
    std::vector<double> values;     // numbers: the groups' values ascending
    // numbers: a group's value and group in the value's slot (NaN in a slot of none; of values
    // that share a slot, the last)
    double slot_value[value_slots] = {};
    int32_t slot_group[value_slots] = {};
    std::vector<int32_t> stratum_of;
};

// A value's group among the groups' values (it is one of them): found in its slot, or by a
// binary search among the values.
int32_t group_of_value(const Coding& coding, double v) {
    const size_t slot = value_slot(v);
    if (coding.slot_value[slot] == v) return coding.slot_group[slot];
    return static_cast<int32_t>(std::lower_bound(coding.values.begin(), coding.values.end(), v) -
                                coding.values.begin()) +
           1;
}

// The second pass: the complete rows of [begin, end) written from row `to` of `rows` on;
// `Complete`: every row of them is complete.
template <bool Numbers, bool Complete, typename Time, typename Status, typename Group>
void write_piece(const Source<Time, Status, Group>& source, size_t begin, size_t end, size_t to, const Coding& coding,
                 RowsLayout layout, Rows& rows) {
    for (size_t i = begin; i < end; ++i) {
        if (!Complete && (is_missing(source.time[i]) || is_missing(source.status[i]) || is_missing(source.group[i]) ||
                          (source.stratum != nullptr && source.stratum[i] == NA_INTEGER)))
            continue;
        const bool event = source.status[i] == static_cast<Status>(coding.event_status);
        int32_t g = 0;
        if constexpr (Numbers)
            g = group_of_value(coding, static_cast<double>(source.group[i]) + 0.0);
        else
            g = coding.group_of[static_cast<size_t>(source.group[i]) + static_cast<size_t>(source.code_offset)];
        rows.time[to] = static_cast<double>(source.time[i]) + 0.0;  // -0 sorts as 0
        if (layout == RowsLayout::sort_keys) {
            rows.key[to] = sorted_sample_key(event, g, coding.G);
        } else {
            rows.event[to] = event ? 1 : 0;
            rows.group[to] = g;
            if (source.stratum != nullptr)
                rows.stratum[to] = coding.stratum_of[static_cast<size_t>(source.stratum[i])] - 1;
        }
        ++to;
    }
}

// The message of a status column that holds a value no coding reads: the first 8 distinct
// values found, ascending.
template <typename Status>
std::string bad_status_message(const Status* status, size_t n) {
    std::vector<double> found;
    for (size_t i = 0; i < n && found.size() < 8; ++i) {
        if (is_missing(status[i])) continue;
        const auto x = static_cast<double>(status[i]);
        if (std::find(found.begin(), found.end(), x) == found.end()) found.push_back(x);
    }
    std::sort(found.begin(), found.end());
    std::string list;
    for (double x : found) list += (list.empty() ? "" : ", ") + number_text(x);
    return "the status holds a value that is not a status code (found " + list +
           "; expected 0/1, 1/2 or TRUE/FALSE, or a condition such as status == \"dead\")";
}

// The pieces' counts added up; a problem of the columns is an R error here, on the calling thread.
template <typename Time, typename Status, typename Group>
void add_counts(const Source<Time, Status, Group>& source, const TypedColumns& columns,
                const std::vector<PieceCounts>& pieces, Rows& rows, unsigned& status_seen) {
    bool not_finite = false, outside = false;
    size_t first_bad_time = SIZE_MAX;
    for (const PieceCounts& piece : pieces) {
        not_finite = not_finite || piece.group_not_finite;
        outside = outside || piece.code_outside;
        status_seen |= piece.status_seen;
        first_bad_time = std::min(first_bad_time, piece.first_bad_time);
        rows.dropped.missing_time += piece.missing_time;
        rows.dropped.missing_status += piece.missing_status;
        rows.dropped.missing_group += piece.missing_group;
        rows.dropped.missing += piece.missing;
        rows.missing_stratum += piece.missing_stratum;
    }
    if (not_finite) Rcpp::stop("the group " + columns.group_name + " holds a value that is not finite");
    if (outside) Rcpp::stop("the group " + columns.group_name + " or the stratum holds a code outside its levels");
    const bool one_two = (status_seen & status_two) != 0;
    if ((status_seen & status_other) != 0 || (one_two && (status_seen & status_zero) != 0))
        Rcpp::stop(bad_status_message(source.status, rows.rows_read));
    if (first_bad_time != SIZE_MAX) {
        Rcpp::stop("row " + std::to_string(first_bad_time + 1) + ": the time " +
                   number_text(static_cast<double>(source.time[first_bad_time])) + " is not a finite number >= 0");
    }
    rows.kept = rows.rows_read - rows.dropped.missing;
    if (rows.kept == 0) Rcpp::stop("no row has a time, a status and a group");
}

// The groups of the complete rows, numbered in trend order, with their labels and values.
template <bool Numbers>
void number_groups(const TypedColumns& columns, const std::vector<PieceCounts>& pieces, const UsedLevels& used,
                   Coding& coding, Rows& rows) {
    if constexpr (Numbers) {
        std::vector<double> values;
        for (const PieceCounts& piece : pieces) values.insert(values.end(), piece.values.begin(), piece.values.end());
        std::sort(values.begin(), values.end());
        values.erase(std::unique(values.begin(), values.end()), values.end());
        // The labels as R writes the numbers (as.character), each on its own.
        Rcpp::NumericVector numbers(values.begin(), values.end());
        const Rcpp::CharacterVector labels(Rf_coerceVector(numbers, STRSXP));
        for (R_xlen_t k = 0; k < labels.size(); ++k) rows.group_labels.emplace_back(labels[k]);
        rows.group_values = values;
        std::fill(coding.slot_value, coding.slot_value + value_slots, std::numeric_limits<double>::quiet_NaN());
        for (size_t k = 0; k < values.size(); ++k) {
            coding.slot_value[value_slot(values[k])] = values[k];
            coding.slot_group[value_slot(values[k])] = static_cast<int32_t>(k) + 1;
        }
        coding.values = std::move(values);
    } else {
        std::vector<size_t> places;
        coding.group_of = used.numbers(places);
        for (size_t place : places) {
            rows.group_labels.push_back(columns.level_labels.at(place));
            rows.group_values.push_back(columns.level_values.at(place));
        }
    }
    coding.G = static_cast<int32_t>(rows.group_labels.size());
}

template <bool Numbers, typename Time, typename Status, typename Group>
Rows rows_of_source(const Source<Time, Status, Group>& source, const TypedColumns& columns, RowsLayout layout,
                    tbb::task_arena* arena, UsedLevels& used_groups, UsedLevels& used_strata) {
    Rows rows;
    rows.rows_read = static_cast<size_t>(Rf_xlength(columns.time));
    const size_t n = rows.rows_read;
    std::vector<PieceCounts> pieces(blocks_of(n, row_piece));
    for_pieces(n, arena,
               [&](size_t begin, size_t end, size_t p) { count_piece<Numbers>(source, begin, end, pieces[p]); });
    unsigned status_seen = 0;
    add_counts(source, columns, pieces, rows, status_seen);
    Coding coding;
    coding.event_status = (status_seen & status_two) != 0 ? 2 : 1;
    number_groups<Numbers>(columns, pieces, used_groups, coding, rows);
    const bool stratified = source.stratum != nullptr;
    if (stratified) {
        std::vector<size_t> places;
        coding.stratum_of = used_strata.numbers(places);
        for (size_t place : places) rows.stratum_labels.push_back(columns.stratum_level_labels.at(place));
    }
    // Each piece's complete rows follow those of the pieces before it.
    std::vector<size_t> first(pieces.size() + 1, 0);
    for (size_t p = 0; p < pieces.size(); ++p) {
        const size_t piece_rows = std::min(n, (p + 1) * row_piece) - p * row_piece;
        first[p + 1] = first[p] + piece_rows - pieces[p].missing;
    }
    const bool parallel = arena != nullptr;
    auto allocate = [&] {
        rows.time = unwritten_rows<double>(rows.kept, parallel);
        if (layout == RowsLayout::sort_keys) {
            rows.key = unwritten_rows<int32_t>(rows.kept, parallel);
            return;
        }
        rows.event = unwritten_rows<char>(rows.kept, parallel);
        rows.group = unwritten_rows<int32_t>(rows.kept, parallel);
        if (stratified) rows.stratum = unwritten_rows<int32_t>(rows.kept, parallel);
    };
    if (arena != nullptr)
        arena->execute(allocate);
    else
        allocate();
    for_pieces(n, arena, [&](size_t begin, size_t end, size_t p) {
        if (pieces[p].missing == 0)
            write_piece<Numbers, true>(source, begin, end, first[p], coding, layout, rows);
        else
            write_piece<Numbers, false>(source, begin, end, first[p], coding, layout, rows);
    });
    return rows;
}

template <typename Time, typename Status, typename Group>
Rows rows_of_arrays(const Time* time, const Status* status, const Group* group, const TypedColumns& columns,
                    RowsLayout layout, tbb::task_arena* arena) {
    const bool stratified = columns.stratum != R_NilValue;
    UsedLevels used_groups(columns.group_kind == GroupKind::numbers ? 0 : columns.level_labels.size());
    UsedLevels used_strata(stratified ? columns.stratum_level_labels.size() : 0);
    const Source<Time, Status, Group> source{time,
                                             status,
                                             group,
                                             stratified ? INTEGER(columns.stratum) : nullptr,
                                             columns.group_kind == GroupKind::logical ? 1 : 0,
                                             &used_groups,
                                             &used_strata};
    if (columns.group_kind == GroupKind::numbers)
        return rows_of_source<true>(source, columns, layout, arena, used_groups, used_strata);
    if constexpr (std::is_same_v<Group, int>)
        return rows_of_source<false>(source, columns, layout, arena, used_groups, used_strata);
    Rcpp::stop("the group " + columns.group_name + " of levels must be held as integer codes");
}

// The column's values as integers (integer or logical) or doubles; `what` names it in an error.
bool held_as_doubles(SEXP column, const char* what, bool logical_allowed) {
    if (TYPEOF(column) == REALSXP) return true;
    if (TYPEOF(column) == INTSXP || (logical_allowed && TYPEOF(column) == LGLSXP)) return false;
    Rcpp::stop(std::string("the ") + what + " must be numeric" + (logical_allowed ? " or logical" : ""));
}

template <typename Time, typename Status>
Rows rows_of_group(const Time* time, const Status* status, const TypedColumns& columns, RowsLayout layout,
                   tbb::task_arena* arena) {
    const bool logical = columns.group_kind == GroupKind::logical;
    if (held_as_doubles(columns.group, "group", logical))
        return rows_of_arrays(time, status, REAL(columns.group), columns, layout, arena);
    const int* group = TYPEOF(columns.group) == LGLSXP ? LOGICAL(columns.group) : INTEGER(columns.group);
    return rows_of_arrays(time, status, group, columns, layout, arena);
}

template <typename Time>
Rows rows_of_status(const Time* time, const TypedColumns& columns, RowsLayout layout, tbb::task_arena* arena) {
    if (held_as_doubles(columns.status, "status", true))
        return rows_of_group(time, REAL(columns.status), columns, layout, arena);
    const int* status = TYPEOF(columns.status) == LGLSXP ? LOGICAL(columns.status) : INTEGER(columns.status);
    return rows_of_group(time, status, columns, layout, arena);
}

}  // namespace

Rows typed_rows(const TypedColumns& columns, RowsLayout layout, tbb::task_arena* arena) {
    const R_xlen_t n = Rf_xlength(columns.time);
    if (n > std::numeric_limits<int32_t>::max() - 1) Rcpp::stop("more than 2^31 - 2 rows");
    if (Rf_xlength(columns.status) != n || Rf_xlength(columns.group) != n ||
        (columns.stratum != R_NilValue && Rf_xlength(columns.stratum) != n))
        Rcpp::stop("the formula's variables differ in length");
    if (columns.stratum != R_NilValue && TYPEOF(columns.stratum) != INTSXP)
        Rcpp::stop("the strata must be held as a factor's codes");
    if (held_as_doubles(columns.time, "time", false)) return rows_of_status(REAL(columns.time), columns, layout, arena);
    return rows_of_status(INTEGER(columns.time), columns, layout, arena);
}

}  // namespace sptrend::rpackage
