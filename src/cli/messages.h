// The command-line mode's messages and exit statuses: every line it writes to standard
// error goes through here, so that the program's name is written in one place.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace sptrend::cli {

// How a run of the command-line mode ends: the analysis ran, the data or a file failed
// (the data file, an output), or the command line was wrong.
enum class ExitStatus { ok = 0, data = 1, usage = 2 };

// The process's exit status for `status`.
constexpr int exit_code(ExitStatus status) { return static_cast<int>(status); }

// A value from the data file as a message shows it, without quotes: each byte below a
// blank, and DEL, escaped (\0 for NUL, else \xNN), and a value of more than 60 characters
// cut after the 60th, followed by "... (N bytes)". A UTF-8 character is kept whole, so
// that a UTF-8 label reads as written; a byte of 0x80 and above that is not part of one
// (a Latin-1 letter) is escaped as \xNN.
std::string printable(std::string_view text);

// printable(text) in double quotes, as the messages show a value or a name: "text", or
// "first 60 characters..." (N bytes) for a long one.
std::string quoted(std::string_view text);

// The bytes of the UTF-8 character at text[at], 0 when the byte there does not begin a
// valid one (a Latin-1 byte such as 0xE9, a stray continuation byte, an overlong form).
size_t utf8_length_at(std::string_view text, size_t at);

// `text` with the program's name in front: "sptrend: text".
std::string with_program_name(std::string_view text);

// Writes a line about the run: "sptrend: text".
void note(std::string_view text);

// Writes a warning: "sptrend: warning: text".
void warn(std::string_view text);

// Writes the message of the error that ends the run: "sptrend: text".
void fail(std::string_view text);

// Writes an error message that is already in the compiler's form ("FILE:LINE: what is
// wrong"), which names the file rather than the program.
void fail_at(std::string_view located_text);

}  // namespace sptrend::cli
