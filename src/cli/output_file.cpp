#include "cli/output_file.h"

#include <unistd.h>

#include <cstring>

#include "io/file_io.h"

namespace sptrend::cli {

void write_output_file(const std::string& path, std::string_view contents) {
    try {
        io::replace_file(path, contents);
    } catch (const io::ReplaceError& error) {
        throw OutputError("cannot write " + path + ": " + error.what());
    }
}

void write_output_file_by(const std::string& path, const std::function<int(int fd)>& write) {
    try {
        io::replace_file_by(path, write);
    } catch (const io::ReplaceError& error) {
        throw OutputError("cannot write " + path + ": " + error.what());
    }
}

void write_standard_output(std::string_view contents) {
    if (const int error = io::write_fully(STDOUT_FILENO, contents)) {
        throw OutputError("cannot write standard output: " + std::string(std::strerror(error)));
    }
}

}  // namespace sptrend::cli
