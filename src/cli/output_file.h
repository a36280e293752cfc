// Writing the command-line mode's outputs: a file is replaced whole (io::replace_file), so
// a failed run never leaves a half-written file or destroys an older one.
#pragma once

#include <functional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace sptrend::cli {

// A failure to write an output, with a message naming the file.
class OutputError : public std::runtime_error {
public:
    explicit OutputError(const std::string& message) : std::runtime_error(message) {}
};

// Replaces the file at `path` by `contents`; a failure is an OutputError naming the file.
void write_output_file(const std::string& path, std::string_view contents);

// The same with the contents written by `write(fd)` as they are formed (io::replace_file_by).
void write_output_file_by(const std::string& path, const std::function<int(int fd)>& write);

// Writes `contents` to standard output; a failed write is an OutputError.
void write_standard_output(std::string_view contents);

}  // namespace sptrend::cli
