/*
 * Turns raw bytes into text that fits on one line of a message, and writes the messages to
 * standard error. A value goes through shown, which cuts it first and then escapes the part it
 * keeps; printable and quoted add the size of a cut value. The writers put the program's name in
 * front, except fail_at, whose text already names its place.
 */
#include "cli/messages.h"

#include <iostream>
#include <utility>

namespace sptrend::cli {

// `at` must lie inside the text. Bytes past the end read as 0, so a character cut off by the end
// fails the continuation test, but a lead byte read there would count as a one-byte character.
size_t utf8_length_at(std::string_view text, size_t at) {
    const auto byte = [&](size_t k) { return at + k < text.size() ? static_cast<unsigned char>(text[at + k]) : 0; };
    const unsigned lead = byte(0);
    if (lead < 0x80) return 1;
    // 0xC0 and 0xC1 could only begin overlong forms, and 0xF5 and above would pass U+10FFFF; like
    // continuation bytes they get length 0, which skips the loop and is returned.
    const size_t length = lead >= 0xC2 && lead <= 0xDF   ? 2
                          : lead >= 0xE0 && lead <= 0xEF ? 3
                          : lead >= 0xF0 && lead <= 0xF4 ? 4
                                                         : 0;
    for (size_t k = 1; k < length; ++k) {
        if ((byte(k) & 0xC0) != 0x80) return 0;
    }
    // No overlong three- or four-byte forms, no surrogates, nothing above U+10FFFF.
    if ((lead == 0xE0 && byte(1) < 0xA0) || (lead == 0xED && byte(1) > 0x9F) || (lead == 0xF0 && byte(1) < 0x90) ||
        (lead == 0xF4 && byte(1) > 0x8F)) {
        return 0;
    }
    return length;
}

namespace {

void write_line(std::string_view line) { std::cerr << line << '\n'; }

constexpr size_t longest_shown = 60;  // characters of a value a message shows

// The bytes of `text` that hold its first `count` characters (UTF-8 continuation bytes go
// with the character they continue).
size_t bytes_of_characters(std::string_view text, size_t count) {
    size_t characters = 0;
    for (size_t i = 0; i < text.size(); ++i) {
        if ((static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) continue;
        // This is the first byte of the next character, so a cut here splits none: with count 2, a
        // two-byte letter followed by "ab" gives 3.
        if (characters == count) return i;
        ++characters;
    }
    return text.size();
}

std::string escaped(std::string_view text) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string result;
    result.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        const auto byte = static_cast<unsigned char>(c);
        const size_t length = byte >= 0x80 ? utf8_length_at(text, i) : 1;
        if (byte >= 0x80 && length > 0) {
            result.append(text.substr(i, length));  // a whole UTF-8 character
            // The loop's own ++i steps over the character's last byte.
            i += length - 1;
        } else if (byte >= 0x20 && byte != 0x7F && byte < 0x80) {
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
    // The cut comes before the escaping, so the limit counts the value's own characters and no
    // escape is split. A cut value is never empty, which leaves 0 free to mean shown whole.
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
