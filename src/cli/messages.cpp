#include "cli/messages.h"

#include <iostream>
#include <utility>

namespace sptrend::cli {

namespace {

void write_line(std::string_view line) { std::cerr << line << '\n'; }

constexpr size_t longest_shown = 60;  // characters of a value a message shows

// The bytes of `text` that hold its first `count` characters (UTF-8 continuation bytes go
// with the character they continue).
size_t bytes_of_characters(std::string_view text, size_t count) {
    size_t characters = 0;
    for (size_t i = 0; i < text.size(); ++i) {
        if ((static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) continue;
        if (characters == count) return i;
        ++characters;
    }
    return text.size();
}

std::string escaped(std::string_view text) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string result;
    result.reserve(text.size());
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte >= 0x20 && byte != 0x7F) {
            result += c;
        } else if (byte == 0) {
            result += "\\0";
        } else {
            result += "\\x";
            result += digits[byte >> 4];
            result += digits[byte & 0xF];
        }
    }
    return result;
}

// The escaped text, and the size of a value cut short (0 when it is shown whole).
std::pair<std::string, size_t> shown(std::string_view text) {
    const size_t head = bytes_of_characters(text, longest_shown);
    if (head == text.size()) return {escaped(text), 0};
    return {escaped(text.substr(0, head)) + "...", text.size()};
}

std::string with_size(const std::string& text, size_t bytes) {
    return bytes == 0 ? text : text + " (" + std::to_string(bytes) + " bytes)";
}

}  // namespace

std::string printable(std::string_view text) {
    const auto [text_shown, bytes] = shown(text);
    return with_size(text_shown, bytes);
}

std::string quoted(std::string_view text) {
    const auto [text_shown, bytes] = shown(text);
    return with_size("\"" + text_shown + "\"", bytes);
}

std::string with_program_name(std::string_view text) { return "sptrend: " + std::string(text); }

void note(std::string_view text) { write_line(with_program_name(text)); }

void warn(std::string_view text) { write_line(with_program_name("warning: " + std::string(text))); }

void fail(std::string_view text) { write_line(with_program_name(text)); }

void fail_at(std::string_view located_text) { write_line(located_text); }

}  // namespace sptrend::cli
