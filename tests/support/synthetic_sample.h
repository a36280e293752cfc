// Seeded synthetic survival samples: the splitmix64 stream they are drawn from (the same
// numbers on every platform), the layout data.txt wants (sorted, ties counted), the
// benchmark's design of a sample, and a sample's data.txt and console answers as text.
// Shared by the tests and the benchmark's generator, so it uses nothing but the standard
// library.
#pragma once

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

namespace sptrend::test_support {

// splitmix64: small, fast, and the same stream on every platform (unlike the standard
// library's distributions, whose algorithms each library chooses).
class SplitMix64 {
public:
    explicit SplitMix64(uint64_t seed) : state_(seed) {}
    // The next 64 random bits.
    uint64_t next() {
        uint64_t z = (state_ += 0x9E3779B97F4A7C15ULL);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
        return z ^ (z >> 31);
    }
    // Uniform on [0, 1), from the top 53 bits.
    double uniform() { return static_cast<double>(next() >> 11) * 0x1.0p-53; }
    // A whole number in 0..n-1 (with the slight bias of a remainder, which no use here minds).
    uint64_t below(uint64_t n) { return next() % n; }
    // Exponential with the given rate, by inversion.
    double exponential(double rate) { return -std::log1p(-uniform()) / rate; }

private:
    uint64_t state_;
};

// How a synthetic sample is drawn. Each row's group is uniform on 1..G, except that the
// first G rows take the groups 1..G so that none is empty; group g's survival hazard is
// exp(log_hazard_step (g - 1)) per unit of time and its censoring hazard censoring_ratio
// times that, so that a share censoring_ratio / (1 + censoring_ratio) of the rows is
// censored; the observed time is the smaller of the two, rounded up to whole ticks,
// which ties many times.
struct SyntheticDesign {
    int64_t N = 1;
    int32_t G = 1;
    double log_hazard_step = 0.0;
    double censoring_ratio = 0.3 / 0.7;  // about 30% censored
    double ticks_per_unit = 365.0;       // days of a year
};

// A row as data.txt holds it: the time in ticks, the status (1 event, 0 censored), the
// group, and the ties value (the number of events at the time on the first row of the
// time, 0 on its other rows, 1 on a row whose time is its own).
struct SyntheticRow {
    int64_t time;
    int32_t status;
    int32_t group;
    int64_t ties;
};

struct SyntheticSample {
    int32_t G = 1;
    std::vector<SyntheticRow> rows;   // sorted by time, events before censorings at a time
    std::vector<int64_t> group_size;  // n_1..n_G
};

// The observed time of a row in whole ticks: the smaller of its survival and censoring
// times, rounded up.
inline int64_t observed_ticks(double survival, double censoring, double ticks_per_unit) {
    return static_cast<int64_t>(std::ceil(std::min(survival, censoring) * ticks_per_unit));
}

// Lays the rows out as data.txt wants them: sorted by time, events before censorings at
// a time, and the ties values filled in.
inline void lay_out(std::vector<SyntheticRow>& rows) {
    // std::sort, not a stable sort: the order it leaves rows of equal time and status in
    // is part of the benchmark's samples, which must stay the same for a seed.
    std::sort(rows.begin(), rows.end(), [](const SyntheticRow& a, const SyntheticRow& b) {
        if (a.time != b.time) return a.time < b.time;
        return a.status > b.status;
    });
    for (size_t first = 0; first < rows.size();) {
        size_t last = first;
        int64_t events = 0;
        while (last < rows.size() && rows[last].time == rows[first].time) events += rows[last++].status;
        for (size_t i = first; i < last; ++i) rows[i].ties = last - first == 1 ? 1 : (i == first ? events : 0);
        first = last;
    }
}

// The sample of `design` drawn from `seed`: all the groups first, then per row its
// survival and censoring times; laid out.
inline SyntheticSample synthetic_sample(const SyntheticDesign& design, uint64_t seed) {
    SplitMix64 random(seed * 0x2545F4914F6CDD1DULL + 1);
    SyntheticSample sample;
    sample.G = design.G;
    sample.group_size.assign(static_cast<size_t>(design.G), 0);
    const size_t N = static_cast<size_t>(design.N);
    const size_t G = static_cast<size_t>(design.G);
    std::vector<int32_t> group(N);
    for (size_t i = 0; i < N; ++i) {
        group[i] = static_cast<int32_t>(i < G ? i : random.below(G)) + 1;
        ++sample.group_size[static_cast<size_t>(group[i] - 1)];
    }
    sample.rows.resize(N);
    for (size_t i = 0; i < N; ++i) {
        const double rate = std::exp(design.log_hazard_step * (group[i] - 1));
        const double survival = random.exponential(rate);
        const double censoring = random.exponential(design.censoring_ratio * rate);
        sample.rows[i] = {observed_ticks(survival, censoring, design.ticks_per_unit), survival <= censoring ? 1 : 0,
                          group[i], 0};
    }
    lay_out(sample.rows);
    return sample;
}

namespace detail {

inline void append_integer(std::string& out, int64_t value) {
    char buffer[24];
    const auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
    out.append(buffer, result.ptr);
}

}  // namespace detail

// data.txt of the sample: "time status group ties", one row a line.
inline std::string data_text(const SyntheticSample& sample) {
    std::string data;
    data.reserve(sample.rows.size() * 16);
    for (const SyntheticRow& row : sample.rows) {
        for (int64_t value : {row.time, int64_t{row.status}, int64_t{row.group}}) {
            detail::append_integer(data, value);
            data += ' ';
        }
        detail::append_integer(data, row.ties);
        data += '\n';
    }
    return data;
}

// The console answers for the sample: N, G and n_1..n_G, one a line.
inline std::string answers_text(const SyntheticSample& sample) {
    std::string answers;
    detail::append_integer(answers, static_cast<int64_t>(sample.rows.size()));
    answers += '\n';
    detail::append_integer(answers, sample.G);
    answers += '\n';
    for (int64_t n_g : sample.group_size) {
        detail::append_integer(answers, n_g);
        answers += '\n';
    }
    return answers;
}

}  // namespace sptrend::test_support
