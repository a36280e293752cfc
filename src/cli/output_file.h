// Writing the command-line mode's outputs. Every file output (-o, --km, --plot) is opened
// before the data file is read and written to a temporary file (io::FileReplacement); the
// temporary files are renamed over their targets together, after the last one was written
// and flushed, so that a failed run leaves every older file as it was and no temporary file
// behind. A target that is not a regular file (a device, a FIFO, a terminal, /dev/stdout) is
// written directly.
#pragma once

#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

#include "io/file_io.h"

namespace sptrend::cli {

// A failure to write an output, with a message naming the file.
class OutputError : public std::runtime_error {
public:
    explicit OutputError(const std::string& message) : std::runtime_error(message) {}
};

// One output file of a run, open from its creation: a failure of any step is an OutputError
// that reads "`what` PATH: reason" (what: "cannot write", "cannot write figure"). Destroyed
// before commit_outputs, it leaves the older file as it was.
class OutputFile {
public:
    OutputFile(std::string path, std::string what);

    void write(std::string_view bytes);
    const std::string& path() const { return path_; }

private:
    friend void commit_outputs(std::span<OutputFile* const> files);
    static io::FileReplacement open(const std::string& path, const std::string& what);
    [[noreturn]] void fail(const io::ReplaceError& error) const;

    std::string path_;
    std::string what_;
    io::FileReplacement file_;
};

// Finishes every file (flushed to the disk), then renames every one over its target; the
// null ones are none. A failure to finish one is an OutputError before any is renamed.
void commit_outputs(std::span<OutputFile* const> files);

// Replaces the file at `path` by `contents` at once; a failure is an OutputError naming the file.
void write_output_file(const std::string& path, std::string_view contents);

// Writes `contents` to standard output; a failed write is an OutputError.
void write_standard_output(std::string_view contents);

// The option and the name of a file the run reads or writes ("the data file", "-o", ...).
struct NamedFile {
    std::string option;
    std::string path;
    bool read = false;  // the file the run reads, not an output
};

// The first two of `files` that are one file, as a message naming both options; nothing
// when each is a file of its own. Two names are one file when they lead to the same file
// (device and inode) or, where none is yet, to the same path once the folders' links are
// followed. Two names of one character device (a terminal, /dev/null) do not count: it is
// written and read one line after the other and nothing on it is replaced.
std::optional<std::string> same_file_message(std::span<const NamedFile> files);

}  // namespace sptrend::cli
