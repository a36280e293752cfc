// Writes a seeded synthetic sample for the benchmark into a directory: data.txt in the
// layout the program expects and answers.txt with the console answers (N, G, n_1..n_G).
//
//   bench_generate N G seed directory
//
// Survival times are exponential with a mean of one year and a log-hazard that grows by
// beta per group step; censoring times are exponential with a rate chosen so that about
// 30% of the rows are censored. The observed time is the smaller of the two, in days,
// rounded up to a whole day, which gives tied times. beta is scaled with N and G so that
// the log-rank trend statistic sits near z = 2.5 at every size: the p-values stay in a
// range where both approximations are of interest, and the Newton iteration starts a
// comparable distance from its solution at every N.
//
// Rows are sorted by time, events before censorings at equal times; the ties column holds
// the number of events at a time on the first row of that time, 0 on its other rows, and 1
// on a row whose time is its own.
#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

// splitmix64: small, fast, and the same stream on every platform.
struct Random {
    uint64_t state;
    uint64_t next() {
        uint64_t z = (state += 0x9E3779B97F4A7C15ULL);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
        return z ^ (z >> 31);
    }
    // Uniform on [0, 1).
    double uniform() { return static_cast<double>(next() >> 11) * 0x1.0p-53; }
    // Exponential with the given rate, by inversion.
    double exponential(double rate) { return -std::log1p(-uniform()) / rate; }
};

struct Row {
    int64_t day;
    int status;
    int group;
};

bool write_file(const std::string& path, const std::string& text) {
    std::FILE* file = std::fopen(path.c_str(), "wb");
    if (!file) return false;
    bool ok = std::fwrite(text.data(), 1, text.size(), file) == text.size();
    return std::fclose(file) == 0 && ok;
}

void append_integer(std::string& out, int64_t value) {
    char buffer[24];
    auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
    out.append(buffer, result.ptr);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 5) {
        std::fprintf(stderr, "usage: bench_generate N G seed directory\n");
        return 2;
    }
    const int64_t N = std::atoll(argv[1]);
    const int G = std::atoi(argv[2]);
    const uint64_t seed = std::strtoull(argv[3], nullptr, 10);
    const std::string directory = argv[4];
    if (N < 1 || G < 1 || N < G) {
        std::fprintf(stderr, "bench_generate: need N >= G >= 1\n");
        return 2;
    }

    Random random{seed * 0x2545F4914F6CDD1DULL + 1};
    // Each row's group is drawn uniformly, so the sizes are near N / G but not equal, as
    // in real data; the first G rows take groups 1..G, so that no group is empty (the rows
    // are sorted by time later, so their order here does not matter). (With sizes that make every share n_g / N an
    // exact binary fraction, such as four equal groups, the Gehan scores are whole numbers, the first Newton step
    // leaves the nuisance components exactly 0, and at large N that step is already below
    // the tolerance: the run stops at the zero test.)
    std::vector<int> group(static_cast<size_t>(N));
    std::vector<int64_t> group_size(static_cast<size_t>(G), 0);
    for (size_t i = 0; i < group.size(); ++i) {
        const int g = i < static_cast<size_t>(G) ? static_cast<int>(i) + 1
                                                 : static_cast<int>(random.next() % static_cast<uint64_t>(G)) + 1;
        group[i] = g;
        ++group_size[static_cast<size_t>(g - 1)];
    }

    // The log-rank z is about beta * sd(group score) * sqrt(events), with about 0.7 N
    // events and sd = sqrt((G^2 - 1) / 12) for equal groups.
    const double score_sd = std::sqrt((static_cast<double>(G) * G - 1.0) / 12.0);
    const double beta = G > 1 ? 2.5 / (score_sd * std::sqrt(0.7 * static_cast<double>(N))) : 0.0;
    const double censoring_rate = 0.3 / 0.7;

    std::vector<Row> rows(static_cast<size_t>(N));
    for (int64_t i = 0; i < N; ++i) {
        const int g = group[static_cast<size_t>(i)];
        const double rate = std::exp(beta * (g - 1));
        const double survival = random.exponential(rate);
        const double censoring = random.exponential(censoring_rate * rate);
        const double years = std::min(survival, censoring);
        rows[static_cast<size_t>(i)] = {static_cast<int64_t>(std::ceil(years * 365.0)), survival <= censoring ? 1 : 0,
                                        g};
    }
    std::sort(rows.begin(), rows.end(), [](const Row& a, const Row& b) {
        if (a.day != b.day) return a.day < b.day;
        return a.status > b.status;
    });

    std::string data;
    data.reserve(static_cast<size_t>(N) * 16);
    for (size_t first = 0; first < rows.size();) {
        size_t last = first;
        int64_t events = 0;
        while (last < rows.size() && rows[last].day == rows[first].day) events += rows[last++].status;
        for (size_t i = first; i < last; ++i) {
            const int64_t ties = last - first == 1 ? 1 : (i == first ? events : 0);
            append_integer(data, rows[i].day);
            data += ' ';
            append_integer(data, rows[i].status);
            data += ' ';
            append_integer(data, rows[i].group);
            data += ' ';
            append_integer(data, ties);
            data += '\n';
        }
        first = last;
    }

    std::string answers;
    append_integer(answers, N);
    answers += '\n';
    append_integer(answers, G);
    answers += '\n';
    for (int64_t n_g : group_size) {
        append_integer(answers, n_g);
        answers += '\n';
    }
    if (!write_file(directory + "/data.txt", data) || !write_file(directory + "/answers.txt", answers)) {
        std::fprintf(stderr, "bench_generate: cannot write into %s\n", directory.c_str());
        return 1;
    }
    return 0;
}
