#include "cli/messages.h"

#include <iostream>

namespace sptrend::cli {

namespace {

void write_line(std::string_view line) { std::cerr << line << '\n'; }

}  // namespace

std::string with_program_name(std::string_view text) { return "sptrend: " + std::string(text); }

void note(std::string_view text) { write_line(with_program_name(text)); }

void warn(std::string_view text) { write_line(with_program_name("warning: " + std::string(text))); }

void fail(std::string_view text) { write_line(with_program_name(text)); }

void fail_at(std::string_view located_text) { write_line(located_text); }

}  // namespace sptrend::cli
