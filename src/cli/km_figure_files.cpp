// What the figure's files carry beyond cairo's drawing: an SVG's texts as editable <text>
// elements, and a PNG's resolution.
#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstdio>

#include "cli/km_figure.h"

namespace sptrend {

namespace {

// Edits finished image bytes in memory, after the drawing is done. For SVG, each text is formatted
// as an element, its content escaped for markup, and the whole batch is inserted before the
// closing tag. For PNG, a resolution chunk is assembled with big-endian numbers and its checksum,
// then spliced in behind the header chunk. Input without the expected landmark is left as it was.
std::string xml_escaped(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    for (const char c : text) {
        switch (c) {
            case '&':
                out += "&amp;";
                break;
            case '<':
                out += "&lt;";
                break;
            case '>':
                out += "&gt;";
                break;
            case '"':
                out += "&quot;";
                break;
            default:
                out += c;
        }
    }
    return out;
}

// Clamping comes first, so a value outside 0 to 1 still gives 0 to 255; 0.5 becomes 127.5 and
// rounds to 128.
int channel(double value) { return static_cast<int>(std::lround(std::clamp(value, 0.0, 1.0) * 255)); }

// The CRC of PNG chunks (ISO 3309), over the chunk's type and data.
uint32_t png_crc(std::string_view bytes) {
    // Built on the first call and kept: entry n is the remainder of byte n after eight shifts.
    static const std::array<uint32_t, 256> table = [] {
        std::array<uint32_t, 256> t{};
        for (uint32_t n = 0; n < 256; ++n) {
            uint32_t c = n;
            for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
            t[n] = c;
        }
        return t;
    }();
    uint32_t crc = 0xFFFFFFFFu;
    // The cast keeps bytes from 0x80 up from being sign-extended where char is signed.
    for (const char c : bytes) crc = table[(crc ^ static_cast<unsigned char>(c)) & 0xFF] ^ (crc >> 8);
    return crc ^ 0xFFFFFFFFu;
}

void append_be32(std::string& out, uint32_t value) {
    for (int shift = 24; shift >= 0; shift -= 8) out += static_cast<char>((value >> shift) & 0xFF);
}

}  // namespace

void insert_svg_texts(std::string& svg, std::span<const SvgText> texts) {
    // Searching from the end finds the outermost closing tag, and text inserted there paints over
    // the drawing.
    const size_t end = svg.rfind("</svg>");
    if (end == std::string::npos) return;
    std::string elements;
    char head[512];
    for (const SvgText& t : texts) {
        std::snprintf(head, sizeof head,
                      "<text x=\"%.3f\" y=\"%.3f\" font-family=\"sans-serif\" font-size=\"%.3g\"%s text-anchor=\"%s\" "
                      "fill=\"rgb(%d,%d,%d)\"",
                      t.x, t.y, t.size, t.bold ? " font-weight=\"bold\"" : "", t.anchor, channel(t.r), channel(t.g),
                      channel(t.b));
        elements += head;
        // Turning about the text's own x and y leaves its anchor point in place.
        if (t.vertical) {
            std::snprintf(head, sizeof head, " transform=\"rotate(-90 %.3f %.3f)\"", t.x, t.y);
            elements += head;
        }
        elements += ">" + xml_escaped(t.text) + "</text>\n";
    }
    svg.insert(end, elements);
}

void insert_png_dpi(std::string& png, double dpi) {
    // The signature (8 bytes), then IHDR: length (4), type (4), 13 bytes of data, CRC (4).
    constexpr size_t after_ihdr = 8 + 4 + 4 + 13 + 4;
    // The size test must come first, since compare throws when position 12 is past the end.
    // Finding an existing pHYs makes a second call do nothing.
    if (png.size() < after_ihdr || png.compare(12, 4, "IHDR") != 0 || png.find("pHYs") != std::string::npos) return;
    // An inch is 0.0254 m, so 300 dpi gives 11811 pixels per metre.
    const auto per_metre = static_cast<uint32_t>(std::lround(dpi / 0.0254));
    std::string body = "pHYs";
    append_be32(body, per_metre);
    append_be32(body, per_metre);
    body += '\1';  // the unit is the metre
    std::string chunk;
    // The length counts the data alone, 4 + 4 + 1 bytes, while the CRC below also covers the type.
    append_be32(chunk, 9);
    chunk += body;
    append_be32(chunk, png_crc(body));
    png.insert(after_ihdr, chunk);
}

}  // namespace sptrend
