// Builds samples the way the README lays out data.txt: rows sorted by time, events before
// censorings at a time, and the number of events of a time in the ties column of its
// first row (0 on its other rows, 1 on a row whose time is its own).
#pragma once

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <numeric>
#include <sstream>
#include <string>
#include <vector>

#include "classic/console_sample.h"

namespace sptrend::test_support {

inline ConsoleSample laid_out_sample(const std::vector<double>& time, const std::vector<double>& event,
                                     const std::vector<int32_t>& group, int32_t G) {
    std::vector<size_t> order(time.size());
    std::iota(order.begin(), order.end(), size_t{0});
    std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) {
        if (time[a] != time[b]) return time[a] < time[b];
        return event[a] > event[b];
    });
    ConsoleSample sample;
    sample.N = static_cast<int32_t>(time.size());
    sample.G = G;
    sample.group_size.assign(static_cast<size_t>(G), 0);
    for (size_t k = 0; k < order.size(); ++k) {
        const size_t i = order[k];
        sample.time.push_back(time[i]);
        sample.status.push_back(event[i]);
        sample.group.push_back(group[i]);
        ++sample.group_size[static_cast<size_t>(group[i] - 1)];
        double ties = 0.0;
        if (k == 0 || time[order[k - 1]] != time[i]) {
            size_t end = k;
            double events = 0.0;
            while (end < order.size() && time[order[end]] == time[i]) events += event[order[end++]];
            ties = end - k == 1 ? 1.0 : events;
        }
        sample.ties.push_back(ties);
    }
    return sample;
}

// A sample from a CSV file with the header time,event,group (1-based groups).
inline ConsoleSample read_laid_out_sample(const std::string& path, int32_t G) {
    std::ifstream in(path);
    std::string line;
    std::getline(in, line);
    std::vector<double> time, event;
    std::vector<int32_t> group;
    while (std::getline(in, line)) {
        if (line.empty()) continue;
        std::replace(line.begin(), line.end(), ',', ' ');
        std::istringstream fields(line);
        double t = 0, e = 0;
        int32_t g = 0;
        fields >> t >> e >> g;
        time.push_back(t);
        event.push_back(e);
        group.push_back(g);
    }
    return laid_out_sample(time, event, group, G);
}

}  // namespace sptrend::test_support
