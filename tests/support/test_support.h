// Helpers shared by the in-process unit tests.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "console/run_errors.h"
#include "console/sample_input.h"
#include "numeric/numerical_kernels.h"

namespace sptrend::test_support {

// A fixture whose tests start from clear floating-point exception flags, whatever ran
// before in this process: the checked arithmetic reads them, so a flag left by another
// test would end a computation with a math error it did not make.
class CleanFlagsTest : public ::testing::Test {
protected:
    void SetUp() override { clear_arithmetic_faults(); }
};

// The library's messages of a test: the warnings the routines add, and the message of a
// library stop that `run` sees pass.
struct CapturedLibraryMessages {
    LibraryMessages lines;
    void run(const std::function<void()>& action) {
        try {
            action();
        } catch (const LibraryStop& stop) {
            lines.push_back(stop.message());
            throw;
        }
    }
};

// The run-time error that `action` throws, if any.
inline std::optional<RunTimeError> error_of(const std::function<void()>& action) {
    try {
        action();
    } catch (const RunTimeError& error) {
        return error;
    }
    return std::nullopt;
}

// A sample from its columns, with group sizes counted from the group column. Every row is
// in group 1 when `group` is empty; G = 0 takes the largest group number.
inline ConsoleSample make_sample(std::vector<double> time, std::vector<double> status, std::vector<double> ties,
                                 std::vector<int32_t> group = {}, int32_t G = 0) {
    ConsoleSample sample;
    sample.N = static_cast<int32_t>(time.size());
    if (group.empty()) group.assign(time.size(), 1);
    if (G == 0) {
        G = 1;
        for (int32_t g : group) G = std::max(G, g);
    }
    sample.G = G;
    sample.group_size.assign(static_cast<size_t>(G), 0);
    for (int32_t g : group) ++sample.group_size[static_cast<size_t>(g - 1)];
    sample.time.assign(time.begin(), time.end());
    sample.status.assign(status.begin(), status.end());
    sample.ties.assign(ties.begin(), ties.end());
    sample.group.assign(group.begin(), group.end());
    return sample;
}

}  // namespace sptrend::test_support
