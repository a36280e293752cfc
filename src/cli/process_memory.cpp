/*
 * Multiplies the system's physical page count by its page size in floating point, then lets a
 * lower soft address-space limit replace the result; without either answer the default of infinity
 * stands.
 */
#include "cli/process_memory.h"

#include <sys/resource.h>
#include <unistd.h>

namespace sptrend::cli {

ProcessMemory process_memory() {
    ProcessMemory memory;
    const long pages = ::sysconf(_SC_PHYS_PAGES);
    const long page_size = ::sysconf(_SC_PAGE_SIZE);
    if (pages > 0 && page_size > 0) memory.bytes = static_cast<double>(pages) * static_cast<double>(page_size);
    struct rlimit limit {};
    if (::getrlimit(RLIMIT_AS, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY &&
        static_cast<double>(limit.rlim_cur) < memory.bytes) {
        memory = {static_cast<double>(limit.rlim_cur), "its address-space limit"};
    }
    return memory;
}

}  // namespace sptrend::cli
