// The last step of the command line's sample: the core sorts the complete rows by time,
// events first, and counts each group's rows and events; the sorted columns become the
// sample's time and group. With --strata each row also has a stratum, a combination of the
// --strata columns' values, and the core sorts each stratum's rows on their own.
#include "cli/cli_sample.h"

#include <tbb/parallel_for.h>
#include <tbb/parallel_sort.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <deque>
#include <limits>
#include <numeric>
#include <optional>
#include <string_view>
#include <utility>

#include "cli/data_error.h"
#include "cli/sample_builder.h"
#include "numeric/large_arrays.h"
#include "numeric/row_blocks.h"
#include "precise/sorted_sample.h"

namespace sptrend::cli {

namespace {

// A stratum's key: each of its values after its length in four bytes, so that no value's
// bytes can make two strata one.
void append_key_value(std::string& key, std::string_view value) {
    const auto length = static_cast<uint32_t>(value.size());
    key.append(reinterpret_cast<const char*>(&length), sizeof length).append(value);
}

// The value of a plain non-negative integer below `bound` (digits only, no leading zero but
// for 0 itself); none for any other text.
std::optional<uint32_t> plain_integer(std::string_view field, uint32_t bound) {
    if (field.empty() || field.size() > 9 || (field[0] == '0' && field.size() > 1)) return std::nullopt;
    uint32_t value = 0;
    for (const char c : field) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + static_cast<uint32_t>(c - '0');
    }
    if (value >= bound) return std::nullopt;
    return value;
}

// The plain integers below this are read as numbers without parse_number (which reads each
// of them as the same number).
constexpr uint32_t integer_key_bound = uint32_t{1} << 30;

// The values of a stratum's key, in the columns' order.
void key_values(std::string_view key, std::vector<std::string_view>& values) {
    values.clear();
    while (key.size() >= sizeof(uint32_t)) {
        uint32_t length = 0;
        std::memcpy(&length, key.data(), sizeof length);
        values.push_back(key.substr(sizeof length, length));
        key.remove_prefix(sizeof length + length);
    }
}

// The strata's sort keys: each value of each stratum (stratum s, column k at s * columns + k),
// and as a number where it is one, read once rather than at every comparison of the sort.
struct StratumSortKeys {
    size_t columns = 0;
    std::vector<std::string_view> value;
    std::vector<double> number;
    std::vector<char> is_number;

    // Stratum a before stratum b: column by column, numbers first in ascending order, then
    // text in byte order (as the messages list a column's values).
    bool before(size_t a, size_t b) const {
        for (size_t k = 0; k < columns; ++k) {
            const size_t x = a * columns + k, y = b * columns + k;
            if (is_number[x] != is_number[y]) return is_number[x] != 0;
            if (is_number[x] && number[x] != number[y]) return number[x] < number[y];
            if (value[x] != value[y]) return value[x] < value[y];
        }
        return false;
    }
};

// The strata's sort keys, each stratum's apart from the others' (side by side when
// `parallel`). A value that reads as NaN sorts as text, so that no two strata are equivalent
// and the sorted order is the only one.
StratumSortKeys sort_keys(const std::deque<std::string>& strata, size_t columns, bool parallel) {
    const size_t values = strata.size() * columns;
    StratumSortKeys keys{columns, std::vector<std::string_view>(values), std::vector<double>(values),
                         std::vector<char>(values)};
    for_row_pieces(strata.size(), parallel, [&](size_t begin, size_t end, size_t) {
        std::vector<std::string_view> stratum_values;
        for (size_t s = begin; s < end; ++s) {
            key_values(strata[s], stratum_values);
            for (size_t k = 0; k < columns; ++k) {
                // A plain integer (a matched design's pair number) is its number as it reads.
                const std::optional<uint32_t> integer = plain_integer(stratum_values[k], integer_key_bound);
                double x = integer ? static_cast<double>(*integer) : 0.0;
                keys.value[s * columns + k] = stratum_values[k];
                keys.is_number[s * columns + k] =
                    integer || (parse_number(stratum_values[k], x) && !std::isnan(x)) ? 1 : 0;
                keys.number[s * columns + k] = x;
            }
        }
    });
    return keys;
}

}  // namespace

StratumLabels::StratumLabels(std::vector<std::string> columns, std::deque<std::string> keys,
                             std::vector<int32_t> key_of)
    : columns_(std::move(columns)), keys_(std::move(keys)), key_of_(std::move(key_of)) {}

std::string StratumLabels::operator[](size_t s) const {
    std::vector<std::string_view> values;
    key_values(keys_[static_cast<size_t>(key_of_[s])], values);
    std::string label;
    for (size_t k = 0; k < columns_.size() && k < values.size(); ++k)
        label.append(k ? ", " : "").append(columns_[k]).append("=").append(values[k]);
    return label;
}

std::vector<std::string> StratumLabels::all() const {
    std::vector<std::string> labels;
    labels.reserve(size());
    for (size_t s = 0; s < size(); ++s) labels.push_back((*this)[s]);
    return labels;
}

bool SampleBuilder::strata_missing(std::span<const std::string_view> fields, uint32_t line) {
    bool missing = false;
    for (size_t k = 0; k < strata_.size(); ++k) {
        const std::string_view field = fields[strata_[k]];
        if (!is_missing_value(field)) continue;
        if (options_.missing == MissingRule::error) missing_value(line, options_.strata_columns[k], field);
        ++result_.dropped.missing_stratum[k];
        missing = true;
    }
    return missing;
}

int32_t SampleBuilder::stratum_of(std::span<const std::string_view> fields, uint32_t line) {
    if (strata_.size() == 1 && fields[strata_[0]].size() <= sizeof(uint64_t)) {
        const std::string_view field = fields[strata_[0]];
        uint64_t value = 0;
        std::memcpy(&value, field.data(), field.size());
        const size_t slot = static_cast<size_t>(((value + field.size()) * 0x9E3779B97F4A7C15u) >> 58);
        static_assert(stratum_cache_size == 64);
        const auto length = static_cast<uint8_t>(field.size() + 1);
        if (cached_length_[slot] == length && cached_value_[slot] == value) return cached_stratum_[slot];
        const std::optional<uint32_t> integer = plain_integer(field, integer_strata_bound);
        const int32_t stratum = integer ? integer_stratum_of(field, *integer, line) : stratum_of_key(fields, line);
        cached_value_[slot] = value;
        cached_length_[slot] = length;
        cached_stratum_[slot] = stratum;
        return stratum;
    }
    return stratum_of_key(fields, line);
}

void SampleBuilder::widen_integer_strata(uint32_t value) {
    // The table grows to take in `value`, at least doubling on that side, so that the values
    // of a range of lines (a matched design's pair numbers, all near each other) need a table
    // of their own span rather than one from 0.
    const size_t size = integer_stratum_.size();
    if (size == 0) {
        integer_base_ = value;
        integer_stratum_.assign(1, -1);
        return;
    }
    size_t low = integer_base_, high = integer_base_ + size;
    if (value < low) low = std::min<size_t>(value, low - std::min(low, size));
    if (value >= high) high = std::max<size_t>(value + size_t{1}, high + size);
    std::vector<int32_t> table(high - low, -1);
    std::copy(integer_stratum_.begin(), integer_stratum_.end(),
              table.begin() + static_cast<ptrdiff_t>(integer_base_ - low));
    integer_stratum_.swap(table);
    integer_base_ = static_cast<uint32_t>(low);
}

int32_t SampleBuilder::integer_stratum_of(std::string_view field, uint32_t value, uint32_t line) {
    if (value < integer_base_ || value - integer_base_ >= integer_stratum_.size()) widen_integer_strata(value);
    int32_t& stratum = integer_stratum_[value - integer_base_];
    if (stratum < 0) {
        stratum_key_.clear();
        append_key_value(stratum_key_, field);
        stratum = new_stratum(line);
    }
    return stratum;
}

int32_t SampleBuilder::stratum_of_key(std::span<const std::string_view> fields, uint32_t line) {
    stratum_key_.clear();
    for (const size_t column : strata_) append_key_value(stratum_key_, fields[column]);
    const auto found = stratum_index_.find(stratum_key_);
    if (found != stratum_index_.end()) return found->second;
    const int32_t stratum = new_stratum(line);
    // The index's key views the stored key: a deque never moves its elements.
    stratum_index_.emplace(stratum_keys_.back(), stratum);
    return stratum;
}

int32_t SampleBuilder::new_stratum(uint32_t line) {
    if (stratum_keys_.size() >= static_cast<size_t>(options_.max_strata)) {
        std::string columns;
        for (const std::string& column : options_.strata_columns)
            columns += (columns.empty() ? "" : ", ") + quoted(column);
        throw DataError(at_line(line) + "the --strata column" + (strata_.size() == 1 ? " " : "s ") + columns +
                        (strata_.size() == 1 ? " gives" : " give") + " more than " +
                        std::to_string(options_.max_strata) + " strata (--max-strata " +
                        std::to_string(options_.max_strata) + "); raise --max-strata if so many are meant");
    }
    const auto stratum = static_cast<int32_t>(stratum_keys_.size());
    stratum_keys_.emplace_back(stratum_key_);
    return stratum;
}

bool SampleBuilder::join_strata(std::span<SampleBuilder* const> parts, std::vector<int32_t>& offset) {
    // The index is of this builder's strata alone, and no row is read after the join.
    stratum_index_.clear();
    std::vector<int32_t>().swap(integer_stratum_);
    integer_base_ = 0;
    size_t total = stratum_keys_.size();
    for (size_t k = 0; k < parts.size(); ++k) {
        if (total > static_cast<size_t>(std::numeric_limits<int32_t>::max())) return false;
        offset[k] = static_cast<int32_t>(total);
        total += parts[k]->stratum_keys_.size();
    }
    if (total > static_cast<size_t>(std::numeric_limits<int32_t>::max())) return false;
    // The keys' places made at once, then each part's keys moved into theirs side by side (a
    // matched design's half a million keys), each part's left empty.
    stratum_keys_.resize(total);
    const auto move_part = [&](size_t k) {
        auto to = stratum_keys_.begin() + offset[k];
        for (std::string& key : parts[k]->stratum_keys_) *to++ = std::move(key);
        std::deque<std::string>().swap(parts[k]->stratum_keys_);
    };
    if (parallel_) {
        tbb::parallel_for(size_t{0}, parts.size(), move_part);
    } else {
        for (size_t k = 0; k < parts.size(); ++k) move_part(k);
    }
    return true;
}

namespace {

// Whether `order` is sorted by `before`: the pieces' neighbours compared side by side.
template <class Before>
bool pieces_in_order(const std::vector<int32_t>& order, const Before& before, bool parallel) {
    std::atomic<bool> in_order{true};
    for_row_pieces(order.size(), parallel, [&](size_t begin, size_t end, size_t) {
        for (size_t k = std::max<size_t>(begin, 1); k < end && in_order.load(std::memory_order_relaxed); ++k) {
            if (before(order[k], order[k - 1])) in_order.store(false, std::memory_order_relaxed);
        }
    });
    return in_order.load();
}

}  // namespace

std::vector<int32_t> SampleBuilder::number_strata() {
    stratum_index_.clear();
    std::vector<int32_t>().swap(integer_stratum_);
    integer_base_ = 0;
    // Every stratum read in its values' sorted order, so that the rows' order in the file
    // does not decide theirs; the numbers of one key (met in several ranges) lie together.
    std::vector<int32_t> order(stratum_keys_.size());
    std::iota(order.begin(), order.end(), 0);
    const StratumSortKeys keys = sort_keys(stratum_keys_, strata_.size(), parallel_);
    const auto before = [&keys](int32_t a, int32_t b) {
        return keys.before(static_cast<size_t>(a), static_cast<size_t>(b));
    };
    // Strata met in their sorted order (a matched design's pair numbers, the rows of a file
    // written stratum by stratum) need no sort: one pass finds them so.
    if (pieces_in_order(order, before, parallel_)) {
        // already in order
    } else if (parallel_) {
        tbb::parallel_sort(order.begin(), order.end(), before);
    } else {
        std::sort(order.begin(), order.end(), before);
    }
    // The strata of the kept rows (a stratum of rows all left out by --order is none) are
    // numbered; the count of every stratum is --max-strata's.
    // Both marks are formed side by side: a stratum is used once any of its rows is kept (every
    // row stores the same 1), and in the sorted order a key begins where it follows the one
    // before it (the keys equivalent to a first one are those equivalent to their neighbour).
    std::vector<char> used(stratum_keys_.size(), 0);
    for_row_pieces(row_strata_.size(), parallel_, [&](size_t begin, size_t end, size_t) {
        for (size_t i = begin; i < end; ++i)
            std::atomic_ref<char>(used[static_cast<size_t>(row_strata_[i])]).store(1, std::memory_order_relaxed);
    });
    std::vector<char> begins(order.size(), 1);
    for_row_pieces(order.size(), parallel_, [&](size_t begin, size_t end, size_t) {
        for (size_t k = std::max<size_t>(begin, 1); k < end; ++k) begins[k] = before(order[k - 1], order[k]) ? 1 : 0;
    });
    std::vector<int32_t> number(stratum_keys_.size(), -1);
    std::vector<int32_t> labelled;  // a number of each stratum numbered, in their order
    size_t strata = 0;
    for (size_t first = 0, end = 0; first < order.size(); first = end) {
        bool kept = false;
        for (end = first; end < order.size() && (end == first || begins[end] == 0); ++end)
            kept = kept || used[static_cast<size_t>(order[end])];
        ++strata;
        if (!kept) continue;
        for (size_t k = first; k < end; ++k)
            number[static_cast<size_t>(order[k])] = static_cast<int32_t>(labelled.size());
        labelled.push_back(order[first]);
    }
    if (strata > static_cast<size_t>(options_.max_strata))
        throw DataError(at_header() + "more than " + std::to_string(options_.max_strata) + " strata (--max-strata)");
    // The labels are formed from the keys when they are asked for.
    result_.stratum_labels = StratumLabels(options_.strata_columns, std::move(stratum_keys_), std::move(labelled));
    stratum_keys_.clear();
    return number;
}

void SampleBuilder::form_stratified_sample() {
    const auto G = static_cast<int32_t>(result_.group_labels.size());
    const std::vector<int32_t> number = number_strata();
    // The rows' columns from their sort keys (sorted_sample_key): an event below G, the group after it.
    const size_t n = times_.size();
    RowVector<char> event = unwritten_rows<char>(n, parallel_);
    RowVector<int32_t> group = unwritten_rows<int32_t>(n, parallel_);
    for_row_pieces(n, parallel_, [&](size_t begin, size_t end, size_t) {
        for (size_t i = begin; i < end; ++i) {
            event[i] = keys_[i] < G ? 1 : 0;
            group[i] = keys_[i] % G + 1;
            row_strata_[i] = number[static_cast<size_t>(row_strata_[i])];
        }
    });
    RowVector<int32_t>().swap(keys_);
    const auto S = static_cast<int32_t>(result_.stratum_labels.size());
    result_.sample = build_stratified_sample(times_, event, group, row_strata_, G, S, parallel_);
    RowVector<double>().swap(times_);
    RowVector<int32_t>().swap(row_strata_);
}

void SampleBuilder::form_sample() {
    const auto G = static_cast<int32_t>(result_.group_labels.size());
    const size_t kept = form_keys();
    if (strata_.empty())
        result_.sample = build_sorted_sample(std::move(times_), std::move(keys_), G, parallel_);
    else
        form_stratified_sample();
    result_.group_events = result_.sample.group_events;
    result_.rows_used = kept;
    int64_t events = 0;
    for (int32_t e : result_.group_events) events += e;
    if (events == 0) result_.warnings.push_back("no row of the sample is an event; every statistic is zero");
}

}  // namespace sptrend::cli
