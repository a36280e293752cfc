// The bounds of a stratified U from support_bounds_of_strata, pinned to the bit on strata of
// every kind the matched-pairs path meets (two rows with none, one or both events, in one
// group or two, runs in order or not, tied scores) mixed with strata of one and of several
// rows, under ascending and under unordered trend scores with negative entries.
#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <vector>

#include "model/square_matrix.h"
#include "model/support_bounds.h"

namespace sptrend {
namespace {

struct StrataRuns {
    std::vector<double> runs;
    std::vector<int32_t> start{0};
    std::vector<size_t> event_rows;
    std::vector<int32_t> group_size;
};

// S strata from a fixed integer generator, G groups: mostly of two rows, every 7th of one row
// and every 11th of five (or only pairs); scores on a coarse grid (ties) with signs, laid out as the two runs
// would be but not always in order.
StrataRuns make_strata(int32_t S, int32_t G, bool pairs_only) {
    StrataRuns r;
    uint64_t state = 0x2545f4914f6cdd1dULL;
    auto next = [&state]() {
        state = state * 6364136223846793005ULL + 1442695040888963407ULL;
        return static_cast<uint32_t>(state >> 33);
    };
    for (int32_t s = 0; s < S; ++s) {
        const int32_t n = pairs_only ? 2 : s % 11 == 0 ? 5 : s % 7 == 0 ? 1 : 2;
        for (int32_t i = 0; i < n; ++i) r.runs.push_back(static_cast<double>(next() % 9) * 0.37 - 1.1);
        r.start.push_back(static_cast<int32_t>(r.runs.size()));
        r.event_rows.push_back(next() % static_cast<uint32_t>(n + 1));
        std::vector<int32_t> size(static_cast<size_t>(G), 0);
        for (int32_t i = 0; i < n; ++i) ++size[next() % static_cast<uint32_t>(G)];
        r.group_size.insert(r.group_size.end(), size.begin(), size.end());
    }
    return r;
}

uint64_t bits(double x) { return std::bit_cast<uint64_t>(x); }

TEST(SupportBoundsOfStrata, PinnedToTheBitOnPairsAndMixedStrata) {
    struct Case {
        int32_t G;
        bool pairs_only;
        std::vector<double> trend;
        uint64_t lower, upper, tolerance;
    };
    const std::vector<Case> cases = {
        {2, false, {0.0, 1.0}, 0x406fb570a3d70a29ULL, 0x40a8126b851eb850ULL, 0x3e5693571dc2b112ULL},
        {3, false, {0.0, 1.0, 2.0}, 0x408daf47ae147ad7ULL, 0x40b63cf0a3d70a3cULL, 0x3e6693ccc0a3f8c1ULL},
        {3, false, {1.5, -0.5, 0.25}, 0xc08ec43d70a3d70eULL, 0x40adc3dc28f5c28eULL, 0x3e60eed9907afa90ULL},
        {2, true, {0.0, 1.0}, 0x4074f4f5c28f5c20ULL, 0x40a4bb75c28f5c28ULL, 0x3e53de4c50001c6cULL},
        {3, true, {1.5, -0.5, 0.25}, 0xc085108000000004ULL, 0x40a950b47ae147adULL, 0x3e5dce152999c43eULL},
    };
    for (const Case& c : cases) {
        const StrataRuns r = make_strata(4001, c.G, c.pairs_only);
        SquareMatrix trend(c.G);
        for (int32_t g = 1; g <= c.G; ++g) trend(g, 1) = c.trend[static_cast<size_t>(g - 1)];
        const SupportBounds b = support_bounds_of_strata(r.runs, r.start, r.event_rows, r.group_size, trend);
        EXPECT_LE(b.support_lower, b.support_upper);
        EXPECT_EQ(bits(b.support_lower), c.lower) << "G " << c.G << " pairs only " << c.pairs_only;
        EXPECT_EQ(bits(b.support_upper), c.upper) << "G " << c.G << " pairs only " << c.pairs_only;
        EXPECT_EQ(bits(b.bound_tolerance), c.tolerance) << "G " << c.G << " pairs only " << c.pairs_only;
    }
}

}  // namespace
}  // namespace sptrend
