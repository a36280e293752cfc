// The error of the command-line mode's input: a data file that cannot be read or a sample
// that cannot be prepared from it. The message is complete and in the compiler's form
// ("FILE:LINE: what is wrong; how to fix it"); the front end prints it (fail_at) and
// ends the run with ExitStatus::data.
#pragma once

#include <stdexcept>
#include <string>

namespace sptrend::cli {

class DataError : public std::runtime_error {
public:
    explicit DataError(const std::string& message) : std::runtime_error(message) {}
};

}  // namespace sptrend::cli
