// The input side of a run: the free-format reader shared by the console and data.txt,
// the free-format line of the prompts and messages, the console with its line control,
// the dialogue and the sample reader, and the checks made on the input at the door.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "classic/console_sample.h"

namespace sptrend {

// A free-format line under construction: 80 columns, the first a pending blank.
class FreeFormatRecord {
public:
    static constexpr int line_width = 80;

    FreeFormatRecord();
    void add_text(std::string_view text);
    void add_integer(int32_t value);
    // The finished lines (without line ends); the record starts afresh.
    std::vector<std::string> finish();

private:
    void end_line();
    std::vector<std::string> lines_;
    std::string line_;
    bool last_was_integer_ = false;
};

// The longest value the free-format reader takes, far above any number's length: a longer
// run of characters without a separator ends the read as a damaged file does.
inline constexpr size_t longest_value = 4096;

// A source of input lines without their line ends (LF or CR LF).
class LineSource {
public:
    virtual ~LineSource() = default;
    // The next line, or false at the end of the input. The view stays valid until the next call.
    virtual bool next_line(std::string_view& line) = 0;
};

// Lines read from a file descriptor in large blocks. `name` is the file's name in
// error reports; a line longer than `line_limit` (0 for none) is a read error.
class DescriptorLines : public LineSource {
public:
    DescriptorLines(int fd, std::string name, size_t line_limit = 0);
    bool next_line(std::string_view& line) override;

private:
    bool fill();
    int fd_;
    std::string name_;
    size_t line_limit_;
    std::string buffer_;
    size_t start_ = 0;
    size_t block_ = size_t{1} << 12;  // bytes asked of the next read
    bool at_end_ = false;
    size_t value_run_ = 0;  // characters since the last that ends a value, in the line being found
};

// Lines held in memory (tests and the in-process run).
class TextLines : public LineSource {
public:
    explicit TextLines(std::string text) : text_(std::move(text)) {}
    bool next_line(std::string_view& line) override;

private:
    std::string text_;
    size_t position_ = 0;
};

// One item of a free-format read.
struct FreeFormatItem {
    enum class Kind { value, null, slash };
    Kind kind = Kind::null;
    std::string_view text;  // the value's characters (kind value only)
};

// Splits the input into free-format items: separators, commas, null values, repeat
// counts and the slash. One reader serves all reads of one input.
class FreeFormatReader {
public:
    FreeFormatReader(LineSource& source, std::string name);
    // Starts a read: a comma before any value of the read is a null value.
    void start_read();
    // The next item; the end of the input is the end-of-file error.
    FreeFormatItem next_item();
    // Drops the rest of the current line (the console discards it after each answer).
    void discard_line();
    const std::string& name() const { return name_; }

private:
    LineSource& source_;
    std::string name_;
    std::string_view rest_;
    bool have_line_ = false;
    bool after_value_ = false;
    int64_t repeat_left_ = 0;
    FreeFormatItem repeated_;
};

// Value syntax of the free-format rules. `what` names the item in error messages.
int32_t parse_integer(std::string_view text, const std::string& file, const std::string& what);
double parse_real(std::string_view text, const std::string& file, const std::string& what);

// The console: prompts on standard output with first-character line control, answers
// read from standard input.
class Console {
public:
    Console(int input_fd, int output_fd);
    // Shows a line whose first character is line control (a blank: new line).
    void show_line(std::string_view line);
    // Shows every line of a finished free-format record.
    void show_record(FreeFormatRecord& record);
    // Writes a pending line end; safe to call at any end of the run.
    void close_line();
    // As close_line, but never fails (used while the run is already ending).
    void close_line_quietly() noexcept;
    // Closes the pending line and writes "Stop - Program terminated." with its line end.
    void write_stop_message();
    // One answer: the first value of the input as a 4-byte integer; the rest of its line
    // is dropped. A null value or a slash leaves `value` unchanged.
    void read_answer(int32_t& value);
    bool line_open() const { return line_open_; }
    bool interactive() const { return interactive_; }

private:
    void write_all(std::string_view text);
    int output_fd_;
    bool interactive_;
    bool line_open_ = false;
    DescriptorLines lines_;
    FreeFormatReader reader_;
};

// The first two prompts: N and G, each checked at once to be at least 1.
void ask_counts(Console& console, ConsoleSample& sample);
// The group prompts for g = 1..G; each size must not be negative and they must add up to N.
void ask_group_sizes(Console& console, ConsoleSample& sample);
// Reads the 4N values of the sample; a null value or a slash that leaves one unset is an error.
void read_sample(FreeFormatReader& reader, ConsoleSample& sample);
// The checks after the read: every status 0 or 1, group numbers within 1..G (the first
// observation at fault is named; on one observation the status, read first, before its
// group), then counts equal to the typed sizes.
void check_sample(const ConsoleSample& sample);

// Layout notes on data the program accepts but a user rarely means, one line each
// (without a line end), empty when the layout is the expected one.
std::vector<std::string> layout_warnings(const ConsoleSample& sample);

}  // namespace sptrend
