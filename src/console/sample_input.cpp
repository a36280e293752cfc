#include "console/sample_input.h"

#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>

#include "console/run_errors.h"
#include "io/file_io.h"

namespace sptrend {

namespace {

bool is_blank(char c) { return c == ' ' || c == '\t'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool all_digits(std::string_view text) { return !text.empty() && std::all_of(text.begin(), text.end(), is_digit); }

// A value as it may be shown in a message: printable characters only, and not too long.
std::string shown(std::string_view text) {
    constexpr size_t longest = 40;
    std::string result;
    for (char c : text.substr(0, longest)) result += (c >= ' ' && c <= '~') ? c : '?';
    if (text.size() > longest) result += "...";
    return "'" + result + "'";
}

std::string system_reason(int error) { return std::strerror(error); }

// The characters that end a value of the free-format rules.
bool ends_value(char c) { return is_blank(c) || c == ',' || c == '/' || c == '\n'; }

// The read error of a value longer than any number is written: a damaged file.
RunTimeError value_too_long(const std::string& name) {
    return RunTimeError(RunTimeFault::read_failed, FileOperation::read, name,
                        "a value longer than " + std::to_string(longest_value) + " characters");
}

// The shortest decimal that reads back as `x` ("2", "0.5", "1e-320"), so that a value
// is shown as the user would have written it.
std::string shortest_decimal(double x) {
    char text[32];
    const auto result = std::to_chars(text, text + sizeof text, x);
    return std::string(text, result.ptr);
}

std::string observation_item(const char* column, int64_t observation) {
    return std::string(column) + " of observation " + std::to_string(observation);
}

}  // namespace

// ---------------------------------------------------------------------------------------
// The free-format line

FreeFormatRecord::FreeFormatRecord() : line_(" ") {}

void FreeFormatRecord::end_line() {
    lines_.push_back(line_);
    line_ = " ";
}

void FreeFormatRecord::add_text(std::string_view text) {
    // A text item that does not fit in what is left of the line is cut; one that exactly
    // fills it also ends the line, leaving a new line that holds only its blank.
    for (;;) {
        size_t left = static_cast<size_t>(line_width) - line_.size();
        if (text.size() < left) {
            line_ += text;
            break;
        }
        line_ += text.substr(0, left);
        text.remove_prefix(left);
        end_line();
        if (text.empty()) break;
    }
    last_was_integer_ = false;
}

void FreeFormatRecord::add_integer(int32_t value) {
    // An integer directly after an integer gets one more column to keep them apart.
    auto field = [](int32_t v, size_t width) {
        std::string digits = std::to_string(v);
        return digits.size() < width ? std::string(width - digits.size(), ' ') + digits : digits;
    };
    size_t width = last_was_integer_ ? 12 : 11;
    size_t left = static_cast<size_t>(line_width) - line_.size();
    if (width < left) {
        line_ += field(value, width);
    } else {
        // An integer is never cut: its field starts the next line, with no leading blank.
        lines_.push_back(line_);
        line_ = field(value, 11);
    }
    last_was_integer_ = true;
}

std::vector<std::string> FreeFormatRecord::finish() {
    end_line();
    std::vector<std::string> lines;
    lines.swap(lines_);
    last_was_integer_ = false;
    return lines;
}

// ---------------------------------------------------------------------------------------
// Line sources

DescriptorLines::DescriptorLines(int fd, std::string name, size_t line_limit)
    : fd_(fd), name_(std::move(name)), line_limit_(line_limit) {}

bool DescriptorLines::fill() {
    // Blocks start small (a console answer is a few bytes) and grow with the file.
    const size_t block = block_;
    block_ = std::min(block_ * 2, size_t{1} << 20);
    if (start_ > 0) {
        buffer_.erase(0, start_);
        start_ = 0;
    }
    size_t old_size = buffer_.size();
    buffer_.resize(old_size + block);
    const io::ReadResult read = io::read_some(fd_, std::span<char>(buffer_.data() + old_size, block));
    if (read.error != 0) {
        buffer_.resize(old_size);
        throw RunTimeError(RunTimeFault::read_failed, FileOperation::read, name_, system_reason(read.error));
    }
    buffer_.resize(old_size + read.bytes);
    if (read.bytes == 0) at_end_ = true;
    return read.bytes > 0;
}

bool DescriptorLines::next_line(std::string_view& line) {
    size_t scanned = start_;
    for (;;) {
        size_t end = buffer_.find('\n', scanned);
        if (end != std::string::npos || at_end_) {
            if (end == std::string::npos) {
                if (start_ >= buffer_.size()) return false;
                end = buffer_.size();
            }
            line = std::string_view(buffer_).substr(start_, end - start_);
            start_ = std::min(end + 1, buffer_.size());
            value_run_ = 0;
            if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
            if (line_limit_ > 0 && line.size() > line_limit_) {
                throw RunTimeError(RunTimeFault::line_too_long, FileOperation::read, name_,
                                   std::to_string(line.size()) + " characters typed");
            }
            return true;
        }
        // The line goes on past these bytes. It is held whole until its end, so that a
        // run of characters too long for a value ends the read here, before the line
        // grows without bound (a file of NUL bytes has no line end).
        for (size_t k = scanned; k < buffer_.size(); ++k) {
            value_run_ = ends_value(buffer_[k]) ? 0 : value_run_ + 1;
            if (value_run_ > longest_value) throw value_too_long(name_);
        }
        scanned = buffer_.size() - start_;
        fill();
        // `fill` moved the unread part to the front of the buffer.
    }
}

bool TextLines::next_line(std::string_view& line) {
    if (position_ >= text_.size()) return false;
    size_t end = text_.find('\n', position_);
    if (end == std::string::npos) end = text_.size();
    line = std::string_view(text_).substr(position_, end - position_);
    position_ = end + 1;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    return true;
}

// ---------------------------------------------------------------------------------------
// The free-format reader

FreeFormatReader::FreeFormatReader(LineSource& source, std::string name) : source_(source), name_(std::move(name)) {}

void FreeFormatReader::start_read() {
    after_value_ = false;
    repeat_left_ = 0;
}

void FreeFormatReader::discard_line() {
    have_line_ = false;
    rest_ = {};
    repeat_left_ = 0;
}

FreeFormatItem FreeFormatReader::next_item() {
    if (repeat_left_ > 0) {
        --repeat_left_;
        return repeated_;
    }
    for (;;) {
        if (!have_line_) {
            if (!source_.next_line(rest_)) {
                throw RunTimeError(RunTimeFault::end_of_file, FileOperation::read, name_);
            }
            have_line_ = true;
        }
        size_t skip = 0;
        while (skip < rest_.size() && is_blank(rest_[skip])) ++skip;
        rest_.remove_prefix(skip);
        if (rest_.empty()) {
            // A line end separates values like a blank; a value never continues past it.
            have_line_ = false;
            continue;
        }
        char c = rest_.front();
        if (c == ',') {
            rest_.remove_prefix(1);
            // A comma with no value since the previous comma (or the start of the read)
            // stands for a null value; otherwise it only separates.
            if (!after_value_) return {FreeFormatItem::Kind::null, {}};
            after_value_ = false;
            continue;
        }
        if (c == '/') {
            rest_.remove_prefix(1);
            return {FreeFormatItem::Kind::slash, {}};
        }
        size_t end = 0;
        while (end < rest_.size() && !is_blank(rest_[end]) && rest_[end] != ',' && rest_[end] != '/') ++end;
        std::string_view token = rest_.substr(0, end);
        if (token.size() > longest_value) throw value_too_long(name_);
        rest_.remove_prefix(end);
        after_value_ = true;

        auto reject_text = [this](std::string_view text) {
            if (!text.empty() && (text.front() == '\'' || text.front() == '"' || text.front() == '(')) {
                throw RunTimeError(RunTimeFault::text_where_number_expected, FileOperation::read, name_, shown(text));
            }
        };
        reject_text(token);
        size_t star = token.find('*');
        if (star == std::string_view::npos || !all_digits(token.substr(0, star))) {
            return {FreeFormatItem::Kind::value, token};
        }
        // r*value stands for r copies of the value; r* alone for r null values.
        std::string_view count_text = token.substr(0, star);
        std::string_view value = token.substr(star + 1);
        int64_t count = 0;
        for (char digit : count_text) {
            count = std::min<int64_t>(count * 10 + (digit - '0'), std::numeric_limits<int64_t>::max() / 16);
        }
        if (count == 0) {
            throw RunTimeError(RunTimeFault::invalid_repeat_count, FileOperation::read, name_,
                               "repeat count of 0 in " + shown(token));
        }
        if (value.find('*') != std::string_view::npos) {
            throw RunTimeError(RunTimeFault::invalid_repeat_count, FileOperation::read, name_,
                               "second repeat count in " + shown(token));
        }
        reject_text(value);
        repeated_ = value.empty() ? FreeFormatItem{FreeFormatItem::Kind::null, {}}
                                  : FreeFormatItem{FreeFormatItem::Kind::value, value};
        repeat_left_ = count - 1;
        return repeated_;
    }
}

namespace {

// The value syntax without the error reports, so that a reader of many values builds a
// message only for the value that fails.
enum class ValueFault { none, invalid, out_of_range };

ValueFault read_integer(std::string_view text, int32_t& value) {
    std::string_view digits = text;
    bool negative = false;
    if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
        negative = digits.front() == '-';
        digits.remove_prefix(1);
    }
    if (!all_digits(digits)) return ValueFault::invalid;
    constexpr int64_t beyond = int64_t{1} << 32;
    int64_t magnitude = 0;
    for (char digit : digits) magnitude = std::min(magnitude * 10 + (digit - '0'), beyond);
    const int64_t signed_value = negative ? -magnitude : magnitude;
    if (signed_value < std::numeric_limits<int32_t>::min() || signed_value > std::numeric_limits<int32_t>::max()) {
        return ValueFault::out_of_range;
    }
    value = static_cast<int32_t>(signed_value);
    return ValueFault::none;
}

// Syntax: [sign] digits [. digits] [exponent], at least one mantissa digit; the exponent
// is E, e, D or d with an optionally signed integer, or a sign and an integer directly
// after the mantissa (1.5+3 is 1500). A value too small for an 8-byte real becomes 0 or
// a subnormal number; one too large is out of range.
ValueFault read_real(std::string_view text, double& value) {
    size_t p = 0;
    const bool plus_sign = !text.empty() && text[0] == '+';
    if (!text.empty() && (text[0] == '+' || text[0] == '-')) ++p;
    const size_t mantissa_start = p;
    size_t mantissa_digits = 0;
    while (p < text.size() && is_digit(text[p])) ++p, ++mantissa_digits;
    if (p < text.size() && text[p] == '.') {
        ++p;
        while (p < text.size() && is_digit(text[p])) ++p, ++mantissa_digits;
    }
    if (mantissa_digits == 0) return ValueFault::invalid;
    const size_t mantissa_end = p;
    bool exponent_letter_e = true;  // no exponent, or one written with E or e
    bool negative_exponent = false;
    size_t exponent_digits_start = text.size();
    if (p < text.size()) {
        const char c = text[p];
        if (c == 'E' || c == 'e' || c == 'D' || c == 'd') {
            exponent_letter_e = c == 'E' || c == 'e';
            ++p;
        } else if (c != '+' && c != '-') {
            return ValueFault::invalid;
        } else {
            exponent_letter_e = false;
        }
        if (p < text.size() && (text[p] == '+' || text[p] == '-')) negative_exponent = text[p++] == '-';
        if (!all_digits(text.substr(p))) return ValueFault::invalid;
        exponent_digits_start = p;
    }

    // Plain numbers (no plus sign, no D or sign-only exponent, a short exponent) are
    // converted from their own characters; the others are rewritten in C's form first.
    const bool plain = !plus_sign && exponent_letter_e && text.size() - exponent_digits_start <= 6;
    std::string normal;
    std::string_view convert = text;
    if (!plain) {
        if (!text.empty() && text[0] == '-') normal += '-';
        normal.append(text.substr(mantissa_start, mantissa_end - mantissa_start));
        if (exponent_digits_start < text.size()) {
            // Exponents beyond a few thousand are all alike, 0 or too large, once they exceed
            // what the mantissa's own digits can take back (1 and 150000 zeros with e-150000 is 1).
            const int64_t largest_exponent = static_cast<int64_t>(text.size()) + 100000;
            int64_t exponent = 0;
            for (size_t k = exponent_digits_start; k < text.size(); ++k) {
                exponent = std::min<int64_t>(exponent * 10 + (text[k] - '0'), largest_exponent);
            }
            normal += negative_exponent ? "e-" : "e";
            normal += std::to_string(exponent);
        }
        convert = normal;
    }
    const char* end_of_text = convert.data() + convert.size();
    auto [end, error] = std::from_chars(convert.data(), end_of_text, value);
    if (error == std::errc::result_out_of_range) {
        // Out of range is either too small (0 or a subnormal, accepted) or too large.
        value = std::strtod(std::string(convert).c_str(), nullptr);
        if (std::isinf(value)) return ValueFault::out_of_range;
    } else if (error != std::errc() || end != end_of_text) {
        return ValueFault::invalid;
    }
    return ValueFault::none;
}

[[noreturn]] void throw_value_fault(ValueFault fault, bool integer, std::string_view text, const std::string& file,
                                    const std::string& what) {
    RunTimeFault kind =
        integer ? (fault == ValueFault::invalid ? RunTimeFault::invalid_integer : RunTimeFault::integer_out_of_range)
                : (fault == ValueFault::invalid ? RunTimeFault::invalid_real : RunTimeFault::real_out_of_range);
    throw RunTimeError(kind, FileOperation::read, file, shown(text) + " for " + what);
}

}  // namespace

int32_t parse_integer(std::string_view text, const std::string& file, const std::string& what) {
    int32_t value = 0;
    ValueFault fault = read_integer(text, value);
    if (fault != ValueFault::none) throw_value_fault(fault, true, text, file, what);
    return value;
}

double parse_real(std::string_view text, const std::string& file, const std::string& what) {
    double value = 0.0;
    ValueFault fault = read_real(text, value);
    if (fault != ValueFault::none) throw_value_fault(fault, false, text, file, what);
    return value;
}

// ---------------------------------------------------------------------------------------
// The console

Console::Console(int input_fd, int output_fd)
    : output_fd_(output_fd),
      interactive_(::isatty(input_fd) == 1 && ::isatty(output_fd) == 1),
      lines_(input_fd, console_name, ::isatty(input_fd) == 1 ? 130 : 0),
      reader_(lines_, console_name) {}

void Console::write_all(std::string_view text) {
    if (const int error = io::write_fully(output_fd_, text)) {
        throw RunTimeError(RunTimeFault::write_failed, FileOperation::write, console_name, system_reason(error));
    }
}

void Console::show_line(std::string_view line) {
    // The first character is line control: a blank asks for a new line, so a pending
    // line end is written first and this line stays open until the next one.
    std::string text = line_open_ ? "\r\n" : "";
    if (!line.empty()) text += line.substr(1);
    write_all(text);
    line_open_ = true;
}

void Console::show_record(FreeFormatRecord& record) {
    for (const auto& line : record.finish()) show_line(line);
}

void Console::close_line() {
    if (!line_open_) return;
    line_open_ = false;
    write_all("\r\n");
}

void Console::close_line_quietly() noexcept {
    try {
        close_line();
    } catch (...) {
        line_open_ = false;
    }
}

void Console::write_stop_message() {
    close_line();
    write_all("Stop - Program terminated.\r\n");
}

void Console::read_answer(int32_t& value) {
    // At a terminal the answer goes on the line below the prompt, and the line end the
    // user types closes it; redirected, the prompt's line end waits for the next line.
    if (interactive_ && line_open_) write_all("\r\n");
    reader_.start_read();
    FreeFormatItem item = reader_.next_item();
    if (item.kind == FreeFormatItem::Kind::value) value = parse_integer(item.text, console_name, "the answer");
    reader_.discard_line();
    if (interactive_) line_open_ = false;
}

// ---------------------------------------------------------------------------------------
// The dialogue and the sample

namespace {

void prompt(Console& console, std::string_view text) {
    FreeFormatRecord record;
    record.add_text(text);
    console.show_record(record);
}

void require_count(int32_t value, const char* what) {
    if (value < 1) {
        throw RunTimeError(RunTimeFault::count_below_one, FileOperation::read, console_name,
                           std::string(what) + " is " + std::to_string(value));
    }
}

}  // namespace

void ask_counts(Console& console, ConsoleSample& sample) {
    prompt(console, "Enter the total # of points");
    console.read_answer(sample.N);
    require_count(sample.N, "the total # of points");
    prompt(console, "Enter # of groups");
    console.read_answer(sample.G);
    require_count(sample.G, "the # of groups");
}

void ask_group_sizes(Console& console, ConsoleSample& sample) {
    sample.group_size.clear();
    int64_t total = 0;
    for (int32_t g = 1; g <= sample.G; ++g) {
        require_memory(static_cast<uint64_t>(g) * sizeof(int32_t), "group sizes");
        FreeFormatRecord record;
        record.add_text("Enter # of point in group");
        record.add_integer(g);
        console.show_record(record);
        int32_t size = 0;
        console.read_answer(size);
        if (size < 0) {
            throw RunTimeError(RunTimeFault::negative_group_size, FileOperation::read, console_name,
                               "group " + std::to_string(g) + " has size " + std::to_string(size));
        }
        sample.group_size.push_back(size);
        total += size;
    }
    if (total != sample.N) {
        throw RunTimeError(
            RunTimeFault::group_sizes_not_n, FileOperation::read, console_name,
            "they add up to " + std::to_string(total) + ", the total # of points is " + std::to_string(sample.N));
    }
}

void read_sample(FreeFormatReader& reader, ConsoleSample& sample) {
    static constexpr const char* columns[4] = {"time", "status", "group", "ties"};
    // time, status, group and ties of one observation take this many bytes.
    constexpr uint64_t bytes_per_observation = 3 * sizeof(double) + sizeof(int32_t);
    sample.time.clear();
    sample.status.clear();
    sample.group.clear();
    sample.ties.clear();
    const std::string& file = reader.name();
    reader.start_read();
    for (int64_t i = 1; i <= sample.N; ++i) {
        if ((i & 0xffff) == 1) require_memory(static_cast<uint64_t>(i + 0xffff) * bytes_per_observation, "sample");
        for (int column = 0; column < 4; ++column) {
            FreeFormatItem item = reader.next_item();
            if (item.kind != FreeFormatItem::Kind::value) {
                throw RunTimeError(RunTimeFault::value_left_unset, FileOperation::read, file,
                                   std::string(item.kind == FreeFormatItem::Kind::null ? "a null value" : "a slash") +
                                       " leaves the " + observation_item(columns[column], i) + " unset");
            }
            // The item's name goes into a message only when its value fails.
            ValueFault fault = ValueFault::none;
            if (column == 2) {
                int32_t group = 0;
                fault = read_integer(item.text, group);
                sample.group.push_back(group);
            } else {
                double real = 0.0;
                fault = read_real(item.text, real);
                (column == 0 ? sample.time : column == 1 ? sample.status : sample.ties).push_back(real);
            }
            if (fault != ValueFault::none) {
                throw_value_fault(fault, column == 2, item.text, file, observation_item(columns[column], i));
            }
        }
    }
}

void check_sample(const ConsoleSample& sample) {
    const std::string file = data_file_name;
    std::vector<int64_t> count(static_cast<size_t>(sample.G), 0);
    for (size_t i = 0; i < sample.group.size(); ++i) {
        // Status is an event indicator and enters the sums as a factor: a coding such as
        // 1 = censored, 2 = dead would count every censoring as an event and every death
        // twice. The status column comes before the group column, so on a row with both
        // faults the status is the one named.
        const double status = sample.status[i];
        if (status != 0.0 && status != 1.0) {
            throw RunTimeError(RunTimeFault::status_not_event_indicator, FileOperation::read, file,
                               "status " + shortest_decimal(status) + " of observation " + std::to_string(i + 1) +
                                   " is neither 1 (an event) nor 0 (a censoring)");
        }
        int32_t g = sample.group[i];
        if (g < 1 || g > sample.G) {
            throw RunTimeError(RunTimeFault::group_outside_range, FileOperation::read, file,
                               "group " + std::to_string(g) + " of observation " + std::to_string(i + 1) +
                                   " is outside 1.." + std::to_string(sample.G));
        }
        ++count[static_cast<size_t>(g - 1)];
    }
    for (int32_t g = 1; g <= sample.G; ++g) {
        int64_t found = count[static_cast<size_t>(g - 1)];
        int32_t typed = sample.group_size[static_cast<size_t>(g - 1)];
        if (found != typed) {
            throw RunTimeError(RunTimeFault::group_size_mismatch, FileOperation::read, file,
                               "group " + std::to_string(g) + " was given size " + std::to_string(typed) + ", " +
                                   std::to_string(found) + " observations of it found");
        }
    }
}

std::vector<std::string> layout_warnings(const ConsoleSample& sample) {
    std::vector<std::string> warnings;
    const auto& time = sample.time;
    size_t n = time.size();
    auto number = [](double x) {
        char text[32];
        std::snprintf(text, sizeof text, "%.17g", x);
        return std::string(text);
    };
    for (size_t i = 1; i < n; ++i) {
        if (time[i] < time[i - 1]) {
            warnings.push_back("warning: observation " + std::to_string(i + 1) + " (time " + number(time[i]) +
                               ") comes after a later time: data.txt is not in ascending order of time, so "
                               "each risk set counts the earlier rows only");
            break;
        }
    }
    // Each time's events: ties * status summed over its rows should be its number of
    // event rows, standing on its first row, which is an event row.
    for (size_t first = 0; first < n;) {
        size_t last = first;
        while (last + 1 < n && time[last + 1] == time[first]) ++last;
        double events = 0.0;
        bool others_zero = true;
        for (size_t i = first; i <= last; ++i) {
            if (sample.status[i] != 0.0) events += 1.0;
            if (i > first && sample.ties[i] * sample.status[i] != 0.0) others_zero = false;
        }
        double counted = sample.ties[first] * sample.status[first];
        bool as_laid_out = others_zero && counted == events && (events == 0.0 || sample.status[first] != 0.0);
        if (!as_laid_out) {
            warnings.push_back("warning: observation " + std::to_string(first + 1) + " (time " + number(time[first]) +
                               "): the event count of this time is not in the ties column of its first row, "
                               "an event row, with 0 on its other rows");
            break;
        }
        first = last + 1;
    }
    return warnings;
}

}  // namespace sptrend
