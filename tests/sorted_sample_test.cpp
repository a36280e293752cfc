// The core's sorted sample from (time, event, group) columns: the order (time, then events
// first, then group), the counts of each group, each time's events counted from the sorted
// rows, and the same sample whether the sort and the counts run side by side or not.
#include "precise/sorted_sample.h"

#include <gtest/gtest.h>
#include <tbb/task_arena.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <tuple>
#include <vector>

namespace sptrend {
namespace {

TEST(SortedSample, OrderCountsAndEventsAtEachTime) {
    const std::vector<double> time = {3, 1, 2, 1, 3, 1, 0};
    const std::vector<char> event = {1, 0, 1, 1, 1, 1, 0};
    const std::vector<int32_t> group = {2, 1, 2, 2, 1, 1, 3};
    const SortedSample s = build_sorted_sample(time, event, group, 3);
    EXPECT_EQ(s.N, 7);
    EXPECT_EQ(s.time, (RowVector<double>{0, 1, 1, 1, 2, 3, 3}));
    EXPECT_EQ(s.status, (RowVector<double>{0, 1, 1, 0, 1, 1, 1}));
    EXPECT_EQ(s.group, (RowVector<int32_t>{3, 1, 2, 1, 2, 1, 2}));
    EXPECT_EQ(s.group_size, (std::vector<int32_t>{3, 3, 1}));
    EXPECT_EQ(s.group_events, (std::vector<int32_t>{2, 3, 0}));
    std::vector<double> events;
    for (size_t i = 0; i < s.time.size(); ++i) events.push_back(events_at_time(s, i));
    // The first row of each time holds its events (a time whose first row is censored has none).
    EXPECT_EQ(events, (std::vector<double>{0, 2, 0, 0, 1, 2, 0}));
}

TEST(SortedSample, SideBySideGivesTheSampleOfAPlainSort) {
    std::mt19937_64 random(3);
    const int32_t G = 7;
    std::vector<double> time;
    std::vector<char> event;
    std::vector<int32_t> group;
    for (int i = 0; i < 300000; ++i) {
        time.push_back(static_cast<double>(random() % 5000) * 0.25);
        event.push_back(random() % 3 != 0 ? 1 : 0);
        group.push_back(1 + static_cast<int32_t>(random() % G));
    }
    std::vector<std::tuple<double, int, int32_t>> rows;
    for (size_t i = 0; i < time.size(); ++i) rows.emplace_back(time[i], event[i] ? 0 : 1, group[i]);
    std::sort(rows.begin(), rows.end());
    tbb::task_arena arena(4);
    const SortedSample side_by_side = arena.execute([&] { return build_sorted_sample(time, event, group, G, true); });
    const SortedSample in_order = build_sorted_sample(time, event, group, G, false);
    size_t wrong = 0;
    for (size_t i = 0; i < rows.size(); ++i) {
        const auto& [t, censored, g] = rows[i];
        wrong +=
            side_by_side.time[i] != t || side_by_side.status[i] != (censored ? 0.0 : 1.0) || side_by_side.group[i] != g;
    }
    EXPECT_EQ(wrong, 0u);
    EXPECT_EQ(side_by_side.time, in_order.time);
    EXPECT_EQ(side_by_side.status, in_order.status);
    EXPECT_EQ(side_by_side.group, in_order.group);
    EXPECT_EQ(side_by_side.group_size, in_order.group_size);
    EXPECT_EQ(side_by_side.group_events, in_order.group_events);
}

// A stratified sample holds each stratum's rows together, in stratum order, each sorted as
// the sample of its rows alone is; one stratum is the unstratified sample.
TEST(SortedSample, StrataAreSortedEachOnItsOwn) {
    const std::vector<double> time = {3, 1, 2, 1, 3, 1, 0, 5, 0.5};
    const std::vector<char> event = {1, 0, 1, 1, 1, 1, 0, 1, 0};
    const std::vector<int32_t> group = {2, 1, 2, 2, 1, 1, 3, 3, 1};
    const std::vector<int32_t> stratum = {1, 0, 1, 2, 0, 1, 1, 0, 2};
    for (const bool parallel : {false, true}) {
        const SortedSample s = build_stratified_sample(time, event, group, stratum, 3, 3, parallel);
        EXPECT_EQ(s.strata(), 3);
        EXPECT_EQ(s.stratum_start, (std::vector<int32_t>{0, 3, 7, 9}));
        EXPECT_EQ(s.time, (RowVector<double>{1, 3, 5, 0, 1, 2, 3, 0.5, 1}));
        EXPECT_EQ(s.status, (RowVector<double>{0, 1, 1, 0, 1, 1, 1, 0, 1}));
        EXPECT_EQ(s.group, (RowVector<int32_t>{1, 1, 3, 3, 1, 2, 2, 1, 2}));
        EXPECT_EQ(s.group_size, (std::vector<int32_t>{4, 3, 2}));
        EXPECT_EQ(s.group_events, (std::vector<int32_t>{2, 3, 1}));
    }
    const std::vector<int32_t> one(time.size(), 0);
    const SortedSample single = build_stratified_sample(time, event, group, one, 3, 1);
    const SortedSample plain = build_sorted_sample(time, event, group, 3);
    EXPECT_TRUE(single.stratum_start.empty());
    EXPECT_EQ(single.time, plain.time);
    EXPECT_EQ(single.group, plain.group);
    EXPECT_EQ(single.status, plain.status);
}

// Side by side the rows are placed by blocks (few strata) or by one counter per stratum (many
// strata, in no fixed order); with times tied on a coarse grid, so that many rows of a
// stratum are alike, both give the sample built on one thread, bit for bit.
TEST(SortedSample, StrataPlacedSideBySideAsInTurn) {
    const size_t N = 300000;
    std::mt19937_64 random(24);
    std::vector<double> time(N);
    std::vector<char> event(N);
    std::vector<int32_t> group(N);
    for (size_t i = 0; i < N; ++i) {
        time[i] = static_cast<double>(random() % 50) / 4.0;
        event[i] = static_cast<char>(random() % 3 != 0);
        group[i] = static_cast<int32_t>(random() % 3) + 1;
    }
    tbb::task_arena arena(8);
    for (const int32_t S : {10, 150000}) {
        std::vector<int32_t> stratum(N);
        for (size_t i = 0; i < N; ++i)
            stratum[i] = S == 10 ? static_cast<int32_t>(random() % 10) : static_cast<int32_t>(i / 2 % 150000);
        const SortedSample in_turn = build_stratified_sample(time, event, group, stratum, 3, S, false);
        const SortedSample side_by_side =
            arena.execute([&] { return build_stratified_sample(time, event, group, stratum, 3, S, true); });
        EXPECT_EQ(side_by_side.stratum_start, in_turn.stratum_start) << S;
        EXPECT_EQ(side_by_side.time, in_turn.time) << S;
        EXPECT_EQ(side_by_side.status, in_turn.status) << S;
        EXPECT_EQ(side_by_side.group, in_turn.group) << S;
        EXPECT_EQ(side_by_side.group_events, in_turn.group_events) << S;
    }
}

}  // namespace
}  // namespace sptrend
