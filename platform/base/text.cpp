/*
 * Converts text between UTF-8 and a one-byte code page, and compares code page text without regard
 * to case. Both directions share the kHigh table: AnsiToUtf8 indexes it by byte, while ToAnsi
 * searches it for the code point. Conversion never fails; whatever cannot be decoded or
 * represented becomes a question mark.
 */
#include "platform/base/text.h"

#include <algorithm>
#include <array>
#include <cstdint>

namespace {

// Unicode code points of the bytes 0x80..0x9F; the rest of the code page equals Latin-1.
constexpr std::array<char32_t, 32> kHigh = {
    0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021,
    0x02C6, 0x2030, 0x0160, 0x2039, 0x0152, 0x008D, 0x017D, 0x008F,
    0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014,
    0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178,
};

// Code points 0x80 to 0x9F count only if kHigh lists them: U+0081 keeps its byte, U+0080 becomes
// '?'.
char ToAnsi(char32_t cp)
{
    if (cp < 0x80 || (cp >= 0xA0 && cp <= 0xFF))
        return static_cast<char>(cp);
    for (std::size_t i = 0; i < kHigh.size(); ++i)
        if (kHigh[i] == cp)
            return static_cast<char>(0x80 + i);
    return '?';
}

// Three bytes are the most needed, since the callers' values come from kHigh or a single byte.
// U+20AC becomes E2 82 AC.
void AppendUtf8(std::string& out, char32_t cp)
{
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

}  // namespace

int HexDigitValue(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

std::string Utf8ToAnsi(std::string_view in)
{
    std::string out;
    out.reserve(in.size());
    std::size_t i = 0;
    while (i < in.size()) {
        auto b = static_cast<std::uint8_t>(in[i]);
        // The lead byte gives the sequence length; 0 marks a stray continuation byte or an
        // impossible lead byte.
        std::size_t len = b < 0x80 ? 1 : (b & 0xE0) == 0xC0 ? 2 : (b & 0xF0) == 0xE0 ? 3 : (b & 0xF8) == 0xF0 ? 4 : 0;
        // Only one byte is skipped, so decoding can resume at the next character. A text cut off
        // after E2 82 gives two question marks.
        if (len == 0 || i + len > in.size()) {
            out += '?';
            ++i;
            continue;
        }
        // The mask keeps the lead byte's payload: for length 3 it is 0x0F, so E2 leaves 2, and 82
        // AC then build 0x20AC.
        char32_t cp = len == 1 ? b : b & (0xFF >> (len + 1));
        bool valid = true;
        for (std::size_t k = 1; k < len; ++k) {
            auto c = static_cast<std::uint8_t>(in[i + k]);
            if ((c & 0xC0) != 0x80) {
                valid = false;
                break;
            }
            cp = (cp << 6) | (c & 0x3F);
        }
        // Reject overlong forms, surrogates and values past U+10FFFF.
        static constexpr char32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
        // kMin is indexed by length: C0 80 decodes to 0, below the two-byte minimum 0x80, and is
        // refused.
        if (!valid || cp < kMin[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
            out += '?';
            ++i;
            continue;
        }
        out += ToAnsi(cp);
        i += len;
    }
    return out;
}

bool IsAscii(std::string_view text)
{
    return std::all_of(text.begin(), text.end(), [](char ch) { return static_cast<std::uint8_t>(ch) < 0x80; });
}

std::string AnsiToUtf8(std::string_view in)
{
    // Plain ASCII, nearly every text there is, needs no conversion.
    if (IsAscii(in))
        return std::string(in);
    std::string out;
    out.reserve(in.size() + in.size() / 4);
    for (char ch : in) {
        auto b = static_cast<std::uint8_t>(ch);
        // Only 0x80 to 0x9F need the table; other bytes equal their code point.
        AppendUtf8(out, (b >= 0x80 && b < 0xA0) ? kHigh[b - 0x80] : char32_t(b));
    }
    return out;
}

unsigned char FoldAnsi(unsigned char c)
{
    if (c >= 'a' && c <= 'z')
        return static_cast<unsigned char>(c - 'a' + 'A');
    // 0xF7 is the division sign, whose counterpart 0xD7 is the multiplication sign, not its
    // capital.
    if (c >= 0xE0 && c <= 0xFE && c != 0xF7)
        return static_cast<unsigned char>(c - 0x20);
    switch (c) {
    case 0x9A: return 0x8A;  // š
    case 0x9C: return 0x8C;  // œ
    case 0x9E: return 0x8E;  // ž
    // Subtracting 0x20 here would give 0xDF, a different letter, so the capital is named outright.
    case 0xFF: return 0x9F;  // ÿ
    default: return c;
    }
}

// Sizes are compared first because std::equal reads as many bytes of b as a has.
bool EqualNoCaseAnsi(std::string_view a, std::string_view b)
{
    // Equal bytes need no folding: a screener number compared with its own copy, the
    // common case, is one pass over the bytes.
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return x == y || FoldAnsi(static_cast<unsigned char>(x)) == FoldAnsi(static_cast<unsigned char>(y));
           });
}
