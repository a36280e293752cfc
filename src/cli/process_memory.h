// The memory the process can have: the bound the command line holds its estimates to.
#pragma once

#include <limits>

namespace sptrend::cli {

// The memory the process can have, and what sets it: the machine's physical memory, or the
// limit of its address space when that is lower; infinity when neither is known.
struct ProcessMemory {
    double bytes = std::numeric_limits<double>::infinity();
    const char* limit = "the machine's memory";
};
ProcessMemory process_memory();

}  // namespace sptrend::cli
