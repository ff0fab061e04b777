/*
 * Makes text printable on one line or, if asked, with its line breaks: ASCII and valid UTF-8 from
 * U+00A0 on pass through, while control characters and stray bytes become visible escapes.
 */
#include "kxtext.h"

#include <cstddef>

namespace {

void appendHex(std::string& out, unsigned char b) {
    static const char hex[] = "0123456789ABCDEF";
    out += "\\x";
    out += hex[b >> 4];
    out += hex[b & 15];
}

// Length of the valid UTF-8 sequence at `i` that encodes a character from U+00A0 on, or 0.
std::size_t printableSequence(const std::string& s, std::size_t i) {
    const auto at = [&s](std::size_t k) { return static_cast<unsigned char>(s[k]); };
    const unsigned char b = at(i);
    std::size_t len;
    unsigned long cp;
    // C0 and C1 could only start overlong forms, and 80 to BF only continue a sequence, so none of
    // them is accepted as a first byte. For C3 A9 the lead gives 3, and the loop makes it 3 * 64 +
    // 0x29 = 0xE9.
    if (b >= 0xC2 && b <= 0xDF) { len = 2; cp = b & 0x1F; }
    else if (b >= 0xE0 && b <= 0xEF) { len = 3; cp = b & 0x0F; }
    else if (b >= 0xF0 && b <= 0xF4) { len = 4; cp = b & 0x07; }
    else return 0;
    // A sequence cut off by the end of the text is refused before its missing bytes are read.
    if (i + len > s.size()) return 0;
    for (std::size_t k = 1; k < len; ++k) {
        if ((at(i + k) & 0xC0) != 0x80) return 0;
        cp = (cp << 6) | (at(i + k) & 0x3F);
    }
    // Overlong forms, surrogates, beyond U+10FFFF and the C1 controls are not printable text.
    static const unsigned long minimum[] = {0, 0, 0x80, 0x800, 0x10000};
    if (cp < minimum[len] || (cp >= 0xD800 && cp <= 0xDFFF) || cp > 0x10FFFF || cp < 0xA0) return 0;
    return len;
}

}  // namespace

std::string kxEscapeControls(const std::string& text, bool keepLineBreaks) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        const unsigned char b = static_cast<unsigned char>(text[i]);
        if (b >= 0x20 && b < 0x7F) {
            out += static_cast<char>(b);
            ++i;
            continue;
        }
        if (b >= 0x80) {
            if (std::size_t len = printableSequence(text, i)) {
                out.append(text, i, len);
                i += len;
                continue;
            }
        }
        switch (b) {
        case '\n': out += keepLineBreaks ? "\n" : "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case 0x1B: out += "\\e"; break;
        default: appendHex(out, b); break;
        }
        // Only one byte is consumed, even of a refused sequence: C2 85, a C1 control, comes out as
        // \xC2\x85.
        ++i;
    }
    return out;
}
