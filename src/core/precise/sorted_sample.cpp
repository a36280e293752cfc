#include "precise/sorted_sample.h"

#include <tbb/parallel_for.h>
#include <tbb/parallel_invoke.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstring>
#include <utility>

#include "numeric/row_blocks.h"

namespace sptrend {

namespace {

// The rows while they are sorted, as the two columns that become the sample's time and
// group columns: the times and the sort keys.
struct SortedColumns {
    double* time;
    int32_t* key;
};

// The rows sort by the 12-byte number (time, key): the times are finite and >= 0 with no
// negative zero, so their bit patterns read as unsigned integers are in the order of the
// times. Byte 11 is the most significant byte of the time, byte 0 the least of the key.
uint64_t time_bits(double time) {
    uint64_t bits = 0;
    std::memcpy(&bits, &time, sizeof bits);
    return bits;
}

size_t sort_digit(double time, int32_t key, int byte) {
    constexpr int key_bytes = 4;
    if (byte < key_bytes) return (static_cast<uint32_t>(key) >> (8 * byte)) & 0xffu;
    return static_cast<size_t>(time_bits(time) >> (8 * (byte - key_bytes))) & 0xffu;
}

// Rows from which a sort on several threads shares its work among them.
constexpr size_t sort_parallel_rows = size_t{1} << 16;

// Sorts rows[0, n), which agree on every byte above bytes[0], by bytes[0], bytes[1], ...
// (`count_bytes` of them, from the most significant; the bytes all rows share are left
// out): a most significant digit radix sort that moves the rows in place (American flag
// sort), so that it needs no second copy of the rows, whose fresh pages would cost more
// than the sort. It is not stable, and need not be: rows equal in time and key are the
// same row of the sample. Small buckets are finished by insertion.
void sort_rows_from(SortedColumns rows, size_t n, const int* bytes, int count_bytes, bool parallel) {
    constexpr size_t few = 32;
    if (n <= few) {
        for (size_t i = 1; i < n; ++i) {
            const double time = rows.time[i];
            const int32_t key = rows.key[i];
            const uint64_t bits = time_bits(time);
            size_t j = i;
            for (; j > 0; --j) {
                const uint64_t before = time_bits(rows.time[j - 1]);
                if (before < bits || (before == bits && rows.key[j - 1] <= key)) break;
                rows.time[j] = rows.time[j - 1];
                rows.key[j] = rows.key[j - 1];
            }
            rows.time[j] = time;
            rows.key[j] = key;
        }
        return;
    }
    for (; count_bytes > 0; ++bytes, --count_bytes) {
        const int byte = *bytes;
        std::array<size_t, 256> count{};
        for (size_t i = 0; i < n; ++i) ++count[sort_digit(rows.time[i], rows.key[i], byte)];
        if (count[sort_digit(rows.time[0], rows.key[0], byte)] == n) continue;  // a byte these rows share
        std::array<size_t, 256> next{}, end{};
        size_t offset = 0;
        for (size_t d = 0; d < 256; ++d) {
            next[d] = offset;
            offset += count[d];
            end[d] = offset;
        }
        // Each row goes straight to the next free place of its bucket; the row found
        // there moves on in turn, until a row of this bucket fills it.
        for (size_t d = 0; d < 256; ++d) {
            while (next[d] < end[d]) {
                double time = rows.time[next[d]];
                int32_t key = rows.key[next[d]];
                size_t to = sort_digit(time, key, byte);
                while (to != d) {
                    const size_t place = next[to]++;
                    std::swap(time, rows.time[place]);
                    std::swap(key, rows.key[place]);
                    to = sort_digit(time, key, byte);
                }
                rows.time[next[d]] = time;
                rows.key[next[d]] = key;
                ++next[d];
            }
        }
        // The buckets are sorted apart; those of a large range side by side on oneTBB's
        // threads. The sorted order is the only one there is, so the threads cannot change it.
        std::array<size_t, 257> start{};
        for (size_t d = 0; d < 256; ++d) start[d + 1] = start[d] + count[d];
        auto sort_bucket = [&](size_t d) {
            if (count[d] > 1) {
                sort_rows_from({rows.time + start[d], rows.key + start[d]}, count[d], bytes + 1, count_bytes - 1,
                               parallel);
            }
        };
        if (parallel && n >= sort_parallel_rows) {
            tbb::parallel_for(size_t{0}, size_t{256}, sort_bucket);
        } else {
            for (size_t d = 0; d < 256; ++d) sort_bucket(d);
        }
        return;
    }
}

// The bytes of (time, key) in which the rows differ, from the most significant (byte 11, the
// top of the time) down; the number of them. One pass, in pieces side by side when `parallel`.
int differing_bytes(const RowVector<double>& time, const RowVector<int32_t>& key, bool parallel, int (&bytes)[12]) {
    const size_t n = time.size();
    const uint64_t first_time = time_bits(time[0]);
    const int32_t first_key = key[0];
    const size_t blocks = blocks_of(n, row_piece);
    std::vector<uint64_t> block_time_differs(blocks, 0);
    std::vector<uint32_t> block_key_differs(blocks, 0);
    for_row_pieces(n, parallel, [&](size_t begin, size_t end, size_t b) {
        uint64_t time_differs = 0;
        uint32_t key_differs = 0;
        for (size_t i = begin; i < end; ++i) {
            time_differs |= time_bits(time[i]) ^ first_time;
            key_differs |= static_cast<uint32_t>(key[i] ^ first_key);
        }
        block_time_differs[b] = time_differs;
        block_key_differs[b] = key_differs;
    });
    uint64_t time_differs = 0;
    uint32_t key_differs = 0;
    for (size_t b = 0; b < blocks; ++b) {
        time_differs |= block_time_differs[b];
        key_differs |= block_key_differs[b];
    }
    int count_bytes = 0;
    for (int byte = 11; byte >= 0; --byte) {
        const uint64_t differs = byte >= 4 ? time_differs >> (8 * (byte - 4)) : key_differs >> (8 * byte);
        if ((differs & 0xffu) != 0) bytes[count_bytes++] = byte;
    }
    return count_bytes;
}

// The rows as the sort orders them: the time's bits, then the key.
struct RowKey {
    uint64_t time;
    uint32_t key;
};

bool before(const RowKey& a, const RowKey& b) { return a.time < b.time || (a.time == b.time && a.key < b.key); }

constexpr size_t buckets = 256;

// Each row's bucket among 256 of about equal size, cut by 255 splitters from a sample of
// evenly spaced rows (however the times spread over their bits), and, per piece of rows,
// each bucket's first place in the rows moved to their buckets.
RowVector<uint8_t> bucket_rows(const RowVector<double>& time, const RowVector<int32_t>& key,
                               std::vector<std::array<size_t, buckets>>& place,
                               std::array<size_t, buckets + 1>& bucket_start) {
    const size_t n = time.size();
    auto row_key = [&](size_t i) { return RowKey{time_bits(time[i]), static_cast<uint32_t>(key[i])}; };
    constexpr size_t oversampling = 16;
    std::vector<RowKey> sample(buckets * oversampling);
    for (size_t k = 0; k < sample.size(); ++k) sample[k] = row_key(k * (n / sample.size()));
    std::sort(sample.begin(), sample.end(), before);
    std::array<RowKey, buckets - 1> splitter{};
    for (size_t s = 0; s + 1 < buckets; ++s) splitter[s] = sample[(s + 1) * oversampling];
    // A row's bucket: the splitters not after it, by a binary search without branches.
    auto bucket_of = [&](size_t i) {
        const RowKey row = row_key(i);
        size_t at = 0;
        for (size_t step = buckets / 2; step > 0; step /= 2) at += before(row, splitter[at + step - 1]) ? 0 : step;
        return at;
    };
    // Each row's bucket is found once, kept for the move.
    const size_t blocks = blocks_of(n, row_piece);
    place.assign(blocks, {});  // each block's count, then its next place, per bucket
    RowVector<uint8_t> bucket = unwritten_rows<uint8_t>(n);
    for_row_pieces(n, true, [&](size_t begin, size_t end, size_t b) {
        std::array<size_t, buckets> count{};
        for (size_t i = begin; i < end; ++i) {
            const size_t d = bucket_of(i);
            bucket[i] = static_cast<uint8_t>(d);
            ++count[d];
        }
        place[b] = count;
    });
    bucket_start[0] = 0;
    for (size_t d = 0; d < buckets; ++d) {
        size_t at = bucket_start[d];
        for (size_t b = 0; b < blocks; ++b) {
            const size_t count = place[b][d];
            place[b][d] = at;
            at += count;
        }
        bucket_start[d + 1] = at;
    }
    return bucket;
}

// Sorts the rows by time, then by key, ascending. One pass finds the bytes that all rows
// share (the low bytes of whole-number times, the high bytes of the key), which the sort
// then never looks at. A large sample on several threads is first cut into buckets of
// about equal size between splitters taken from a sample of its rows: each piece of rows
// counts its rows of each bucket, and then moves them to their bucket's places in new
// columns, side by side, which the sort of the buckets in place then finishes; the sorted
// rows are the same, there being only one order.
void sort_rows(RowVector<double>& time, RowVector<int32_t>& key, bool parallel) {
    const size_t n = time.size();
    if (n < 2) return;
    const bool side_by_side = parallel && n >= sort_parallel_rows;
    int bytes[12];
    const int count_bytes = differing_bytes(time, key, side_by_side, bytes);
    if (!side_by_side || count_bytes == 0) {
        sort_rows_from({time.data(), key.data()}, n, bytes, count_bytes, parallel);
        return;
    }
    std::vector<std::array<size_t, buckets>> place;
    std::array<size_t, buckets + 1> bucket_start{};
    RowVector<uint8_t> bucket = bucket_rows(time, key, place, bucket_start);
    // Every row is moved to its place in them, so the new columns start unwritten.
    RowVector<double> sorted_time;
    RowVector<int32_t> sorted_key;
    tbb::parallel_invoke([&] { sorted_time = unwritten_rows<double>(n, true); },
                         [&] { sorted_key = unwritten_rows<int32_t>(n, true); });
    for_row_pieces(n, true, [&](size_t begin, size_t end, size_t b) {
        std::array<size_t, buckets> next = place[b];
        for (size_t i = begin; i < end; ++i) {
            const size_t to = next[bucket[i]]++;
            sorted_time[to] = time[i];
            sorted_key[to] = key[i];
        }
    });
    RowVector<uint8_t>().swap(bucket);
    time.swap(sorted_time);
    key.swap(sorted_key);
    RowVector<double>().swap(sorted_time);  // the rows' first columns go before the buckets are sorted
    RowVector<int32_t>().swap(sorted_key);
    tbb::parallel_for(size_t{0}, buckets, [&](size_t d) {
        const size_t count = bucket_start[d + 1] - bucket_start[d];
        if (count > 1) {
            sort_rows_from({time.data() + bucket_start[d], key.data() + bucket_start[d]}, count, bytes, count_bytes,
                           true);
        }
    });
}

// Turns the sorted keys into groups and statuses, and counts each group's rows and events.
// Each block of rows counts apart; the counts are whole numbers, so their sum is the same in
// any order.
void count_groups(SortedSample& sample, bool parallel) {
    const size_t N = sample.time.size();
    const int32_t G = sample.G;
    const size_t blocks = blocks_of(N, row_block);
    std::vector<int32_t> block_size(blocks * static_cast<size_t>(G), 0);
    std::vector<int32_t> block_events(blocks * static_cast<size_t>(G), 0);
    for_row_blocks(N, parallel, [&](size_t begin, size_t end, size_t block) {
        // Counted here, then stored: blocks' counts side by side would share cache lines.
        std::vector<int32_t> size(static_cast<size_t>(G), 0), events(static_cast<size_t>(G), 0);
        for (size_t i = begin; i < end; ++i) {
            const bool event = sample.group[i] < G;
            const int32_t g = (event ? sample.group[i] : sample.group[i] - G) + 1;
            sample.status[i] = event ? 1.0 : 0.0;
            sample.group[i] = g;
            ++size[static_cast<size_t>(g - 1)];
            events[static_cast<size_t>(g - 1)] += event ? 1 : 0;
        }
        std::copy(size.begin(), size.end(), block_size.begin() + static_cast<ptrdiff_t>(block) * G);
        std::copy(events.begin(), events.end(), block_events.begin() + static_cast<ptrdiff_t>(block) * G);
    });
    sample.group_size.assign(static_cast<size_t>(G), 0);
    sample.group_events.assign(static_cast<size_t>(G), 0);
    for (size_t b = 0; b < blocks; ++b) {
        for (size_t g = 0; g < static_cast<size_t>(G); ++g) {
            sample.group_size[g] += block_size[b * static_cast<size_t>(G) + g];
            sample.group_events[g] += block_events[b * static_cast<size_t>(G) + g];
        }
    }
}

}  // namespace

SortedSample build_sorted_sample(RowVector<double> time, RowVector<int32_t> key, int32_t G, bool parallel) {
    SortedSample sample;
    const size_t N = time.size();
    // The status column is given its memory beside the sort, whose first pass over the rows
    // is one thread's work.
    if (parallel) {
        tbb::parallel_invoke([&] { sort_rows(time, key, true); },
                             [&] { sample.status = unwritten_rows<double>(N, true); });
    } else {
        sort_rows(time, key, false);
        sample.status = unwritten_rows<double>(N);
    }
    sample.N = static_cast<int32_t>(N);
    sample.G = G;
    sample.time = std::move(time);
    sample.group = std::move(key);
    count_groups(sample, parallel);
    return sample;
}

SortedSample build_sorted_sample(std::span<const double> time, std::span<const char> event,
                                 std::span<const int32_t> group, int32_t G, bool parallel) {
    const size_t N = time.size();
    RowVector<double> times = unwritten_rows<double>(N);
    RowVector<int32_t> keys = unwritten_rows<int32_t>(N);
    for (size_t i = 0; i < N; ++i) {
        times[i] = time[i];
        keys[i] = sorted_sample_key(event[i] != 0, group[i], G);
    }
    return build_sorted_sample(std::move(times), std::move(keys), G, parallel);
}

namespace {

// The columns of the rows placed stratum by stratum.
struct StratumRows {
    std::span<const double> time;
    std::span<const char> event;
    std::span<const int32_t> group, stratum;
    int32_t G;

    void place(size_t i, size_t to, RowVector<double>& times, RowVector<int32_t>& keys) const {
        times[to] = time[i];
        keys[to] = sorted_sample_key(event[i] != 0, group[i], G);
    }
};

// Row i's stratum as an index.
size_t stratum_index(const StratumRows& rows, size_t i) { return static_cast<size_t>(rows.stratum[i]); }

// The strata's offsets `start` from their counts in start[s + 1].
void offsets_of_counts(std::vector<int32_t>& start) {
    for (size_t s = 1; s < start.size(); ++s) start[s] += start[s - 1];
}

// The rows placed one after another, each stratum's in the rows' order.
void place_rows_in_turn(const StratumRows& rows, std::vector<int32_t>& start, RowVector<double>& times,
                        RowVector<int32_t>& keys) {
    const size_t N = rows.time.size();
    for (size_t i = 0; i < N; ++i) ++start[stratum_index(rows, i) + 1];
    offsets_of_counts(start);
    std::vector<int32_t> next(start.begin(), start.end() - 1);
    for (size_t i = 0; i < N; ++i) rows.place(i, static_cast<size_t>(next[stratum_index(rows, i)]++), times, keys);
}

// Few strata: each block of rows counts its rows per stratum and places them from offsets of
// its own, so that each stratum's rows keep the rows' order, as placed in turn.
void place_rows_by_blocks(const StratumRows& rows, std::vector<int32_t>& start, RowVector<double>& times,
                          RowVector<int32_t>& keys) {
    const size_t N = rows.time.size(), S = start.size() - 1, blocks = blocks_of(N, row_block);
    std::vector<int32_t> at(blocks * S, 0);  // block b's rows in stratum s, then its first place
    for_row_blocks(N, true, [&](size_t begin, size_t end, size_t b) {
        for (size_t i = begin; i < end; ++i) ++at[b * S + stratum_index(rows, i)];
    });
    for (size_t s = 0; s < S; ++s) {
        for (size_t b = 0; b < blocks; ++b) start[s + 1] += at[b * S + s];
    }
    offsets_of_counts(start);
    for (size_t s = 0; s < S; ++s) {
        int32_t place = start[s];
        for (size_t b = 0; b < blocks; ++b) place += std::exchange(at[b * S + s], place);
    }
    for_row_blocks(N, true, [&](size_t begin, size_t end, size_t b) {
        int32_t* next = at.data() + b * S;
        for (size_t i = begin; i < end; ++i)
            rows.place(i, static_cast<size_t>(next[stratum_index(rows, i)]++), times, keys);
    });
}

// Many strata (matched pairs): the rows counted and placed by one counter per stratum, in
// whatever order the threads reach them. Each stratum is then sorted on its rows' (time, key),
// in which rows that tie are alike, so the sorted strata are those placed in turn would give.
void place_rows_by_counters(const StratumRows& rows, std::vector<int32_t>& start, RowVector<double>& times,
                            RowVector<int32_t>& keys) {
    const size_t N = rows.time.size();
    for_row_pieces(N, true, [&](size_t begin, size_t end, size_t) {
        for (size_t i = begin; i < end; ++i)
            std::atomic_ref<int32_t>(start[stratum_index(rows, i) + 1]).fetch_add(1, std::memory_order_relaxed);
    });
    offsets_of_counts(start);
    std::vector<int32_t> next(start.begin(), start.end() - 1);
    for_row_pieces(N, true, [&](size_t begin, size_t end, size_t) {
        for (size_t i = begin; i < end; ++i) {
            std::atomic_ref<int32_t> counter(next[stratum_index(rows, i)]);
            rows.place(i, static_cast<size_t>(counter.fetch_add(1, std::memory_order_relaxed)), times, keys);
        }
    });
}

}  // namespace

SortedSample build_stratified_sample(std::span<const double> time, std::span<const char> event,
                                     std::span<const int32_t> group, std::span<const int32_t> stratum, int32_t G,
                                     int32_t S, bool parallel) {
    if (S <= 1) return build_sorted_sample(time, event, group, G, parallel);
    const size_t N = time.size();
    // The rows of each stratum are placed together in stratum order (a counting sort), then
    // each stratum's rows are sorted by (time, key) on their own.
    std::vector<int32_t> start(static_cast<size_t>(S) + 1, 0);
    RowVector<double> times = unwritten_rows<double>(N, parallel);
    RowVector<int32_t> keys = unwritten_rows<int32_t>(N, parallel);
    const StratumRows rows{time, event, group, stratum, G};
    const size_t blocks = blocks_of(N, row_block);
    if (!parallel || N < sort_parallel_rows) {
        place_rows_in_turn(rows, start, times, keys);
    } else if (static_cast<size_t>(S) * blocks <= N / 8) {
        place_rows_by_blocks(rows, start, times, keys);
    } else {
        place_rows_by_counters(rows, start, times, keys);
    }
    // Only the bytes in which some rows differ are sorted on (one pass finds them, as for one
    // stratum): the rows of a stratum share at least the bytes that all rows share.
    int bytes[12];
    const int count_bytes = N > 0 ? differing_bytes(times, keys, parallel && N >= sort_parallel_rows, bytes) : 0;
    const auto sort_stratum = [&](size_t s) {
        const auto begin = static_cast<size_t>(start[s]);
        const size_t n = static_cast<size_t>(start[s + 1]) - begin;
        // A large stratum sorts its buckets side by side too (the strata may be fewer than the threads).
        if (n > 1) sort_rows_from({times.data() + begin, keys.data() + begin}, n, bytes, count_bytes, parallel);
    };
    if (parallel) {
        tbb::parallel_for(size_t{0}, static_cast<size_t>(S), sort_stratum);
    } else {
        for (size_t s = 0; s < static_cast<size_t>(S); ++s) sort_stratum(s);
    }
    SortedSample sample;
    sample.status = unwritten_rows<double>(N);
    sample.N = static_cast<int32_t>(N);
    sample.G = G;
    sample.time = std::move(times);
    sample.group = std::move(keys);
    sample.stratum_start = std::move(start);
    count_groups(sample, parallel);
    return sample;
}

std::vector<int32_t> stratum_group_sizes(const SortedSample& sample, bool parallel) {
    const auto G = static_cast<size_t>(sample.G);
    if (sample.stratum_start.empty()) return sample.group_size;
    const auto S = static_cast<size_t>(sample.strata());
    std::vector<int32_t> sizes(S * G, 0);
    // Counts, so the pieces of strata give the same wherever they are counted.
    for_row_pieces(S, parallel, [&](size_t from, size_t to, size_t) {
        for (size_t s = from; s < to; ++s) {
            int32_t* size = sizes.data() + s * G;
            for (auto i = static_cast<size_t>(sample.stratum_start[s]);
                 i < static_cast<size_t>(sample.stratum_start[s + 1]); ++i)
                ++size[static_cast<size_t>(sample.group[i] - 1)];
        }
    });
    return sizes;
}

}  // namespace sptrend
