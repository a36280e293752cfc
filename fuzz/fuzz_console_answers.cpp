// The free-format reader on console answers: several answers in a row, each read as
// Console::read_answer reads it (the first item of the read, parsed as a 4-byte
// integer when it is a value, the rest of its line dropped). The same input is also
// answered through a Console on a memory file, and the two must agree. Every answer
// that parses is checked against an independent reading of the integer syntax.
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "console/run_errors.h"
#include "console/sample_input.h"
#include "fuzz_checks.h"

using namespace sptrend;
using sptrend_fuzz::require;

namespace {

constexpr int answers_per_input = 64;

// One answer as seen from outside: the value after the read, or the error that ended it.
struct Answer {
    bool failed = false;
    int32_t value = 0;
    int error_number = 0;
    std::string error_text;
    bool operator==(const Answer&) const = default;
};

// [+-]digits, independently of the reader: the value when it fits in 4 bytes.
enum class IntegerSyntax { valid, out_of_range, invalid };
IntegerSyntax classify_integer(std::string_view text, int64_t& value) {
    std::string_view digits = text;
    if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) digits.remove_prefix(1);
    if (digits.empty()) return IntegerSyntax::invalid;
    for (char c : digits) {
        if (c < '0' || c > '9') return IntegerSyntax::invalid;
    }
    std::string copy(text);
    errno = 0;
    long long parsed = std::strtoll(copy.c_str(), nullptr, 10);
    if (errno == ERANGE || parsed < INT32_MIN || parsed > INT32_MAX) return IntegerSyntax::out_of_range;
    value = parsed;
    return IntegerSyntax::valid;
}

std::vector<Answer> answer_from_text(const std::string& input) {
    std::vector<Answer> answers;
    TextLines lines(input);
    FreeFormatReader reader(lines, console_name);
    int32_t value = 0;
    for (int k = 0; k < answers_per_input; ++k) {
        Answer answer;
        try {
            reader.start_read();
            FreeFormatItem item = reader.next_item();
            if (item.kind == FreeFormatItem::Kind::value) {
                int64_t expected = 0;
                IntegerSyntax syntax = classify_integer(item.text, expected);
                try {
                    value = parse_integer(item.text, console_name, "the answer");
                } catch (const RunTimeError& error) {
                    require(syntax != IntegerSyntax::valid,
                            "a valid integer was rejected: '" + std::string(item.text) + "'");
                    require(error.fault() == (syntax == IntegerSyntax::invalid ? RunTimeFault::invalid_integer
                                                                               : RunTimeFault::integer_out_of_range),
                            "wrong fault for '" + std::string(item.text) + "': " + error.description());
                    throw;
                }
                require(syntax == IntegerSyntax::valid && value == expected,
                        "parse_integer('" + std::string(item.text) + "') gave " + std::to_string(value));
            } else {
                require(item.text.empty(), "a null value or slash carries text");
            }
            reader.discard_line();
            answer.value = value;
        } catch (const RunTimeError& error) {
            sptrend_fuzz::check_error_report(error);
            answer.failed = true;
            answer.error_number = error.number();
            answer.error_text = error.description();
        }
        answers.push_back(answer);
        if (answer.failed) break;
    }
    return answers;
}

std::vector<Answer> answer_from_console(const std::string& input) {
    static const int output_fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    require(output_fd >= 0, "cannot open /dev/null");
    const int input_fd = ::memfd_create("answers", MFD_CLOEXEC);
    require(input_fd >= 0, "memfd_create failed");
    size_t written = 0;
    while (written < input.size()) {
        ssize_t n = ::write(input_fd, input.data() + written, input.size() - written);
        require(n > 0, "write to the memory file failed");
        written += static_cast<size_t>(n);
    }
    ::lseek(input_fd, 0, SEEK_SET);
    std::vector<Answer> answers;
    {
        Console console(input_fd, output_fd);
        int32_t value = 0;
        for (int k = 0; k < answers_per_input; ++k) {
            Answer answer;
            try {
                console.read_answer(value);
                answer.value = value;
            } catch (const RunTimeError& error) {
                answer.failed = true;
                answer.error_number = error.number();
                answer.error_text = error.description();
            }
            answers.push_back(answer);
            if (answer.failed) break;
        }
    }
    ::close(input_fd);
    return answers;
}

std::string describe(const std::vector<Answer>& answers) {
    std::string text;
    for (const auto& a : answers) {
        text +=
            a.failed ? "F" + std::to_string(a.error_number) + "(" + a.error_text + ") " : std::to_string(a.value) + " ";
    }
    return text;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string input(reinterpret_cast<const char*>(data), size);
    const std::vector<Answer> from_text = answer_from_text(input);
    const std::vector<Answer> from_console = answer_from_console(input);
    require(from_text == from_console,
            "in-memory lines and the console disagree: " + describe(from_text) + "| " + describe(from_console));
    return 0;
}
