// Writing the command-line mode's outputs: a file is written through a temporary file in
// the same folder and renamed over the target, so a failed run never leaves a half-written
// file or destroys an older one.
#pragma once

#include <stdexcept>
#include <string>
#include <string_view>

namespace sptrend::cli {

// A failure to write an output, with a message naming the file.
class OutputError : public std::runtime_error {
public:
    explicit OutputError(const std::string& message) : std::runtime_error(message) {}
};

// Replaces `path` by `contents` through a temporary file and a rename.
void replace_file(const std::string& path, std::string_view contents);

// Writes `contents` to standard output; a failed write is an OutputError.
void write_standard_output(std::string_view contents);

}  // namespace sptrend::cli
