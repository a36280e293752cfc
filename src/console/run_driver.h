// The console run: the dialogue and the data file, the analysis, the report records in
// their fixed order, the elapsed-time record and the stop message, and the one place
// where every end of the run is turned into its messages and exit status.
#pragma once

#include <fcntl.h>

#include <cstdint>

#include "analysis/analysis.h"

namespace sptrend {

// The wall clock (UTC, milliseconds): the first reading starts it and returns 0, every
// later one the seconds since then.
class ElapsedClock {
public:
    double elapsed_clock();

private:
    bool started_ = false;
    int64_t start_ms_ = 0;
};

// What a run reads and writes: the console's descriptors and the directory that holds
// data.txt and reslt.txt.
struct RunIo {
    int input_fd = 0;
    int output_fd = 1;
    int error_fd = 2;
    int directory_fd = AT_FDCWD;
};

// The program: reads the process's standard streams and the working directory, and
// returns the exit status.
int run();
// The same run on the given descriptors and directory. When `analysis` is given it
// receives the results of the schemes the run computed (for the benchmark).
int run(const RunIo& io, Analysis* analysis = nullptr);

}  // namespace sptrend
