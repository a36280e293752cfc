// The last step of the command line's sample: the core sorts the complete rows by time,
// events first, and counts each group's rows and events; the sorted columns become the
// sample's time and group.
#include "cli/cli_sample.h"

#include <cstdint>
#include <utility>

#include "cli/sample_builder.h"
#include "precise/sorted_sample.h"

namespace sptrend::cli {

void SampleBuilder::form_sample() {
    const auto G = static_cast<int32_t>(result_.group_labels.size());
    const size_t kept = form_keys();
    result_.sample = build_sorted_sample(std::move(times_), std::move(keys_), G, parallel_);
    result_.group_events = result_.sample.group_events;
    result_.rows_used = kept;
    int64_t events = 0;
    for (int32_t e : result_.group_events) events += e;
    if (events == 0) result_.warnings.push_back("no row of the sample is an event; every statistic is zero");
}

}  // namespace sptrend::cli
