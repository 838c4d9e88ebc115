// GUID text form: 8-4-4-4-12 hex digits; the first three groups are the numbers
// Data1..Data3, the last two groups the eight bytes of Data4 in order.
#include "platform/com/com_guid.h"
#include "platform/base/text.h"

#include <cstdio>

std::string GuidToString(const GUID& g)
{
    char buf[40];
    std::snprintf(buf, sizeof buf, "{%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}",
                  static_cast<unsigned>(g.Data1), static_cast<unsigned>(g.Data2),
                  static_cast<unsigned>(g.Data3), g.Data4[0], g.Data4[1], g.Data4[2], g.Data4[3],
                  g.Data4[4], g.Data4[5], g.Data4[6], g.Data4[7]);
    return buf;
}

namespace {

// Reads `digits` hex digits at text[pos]; false on anything else.
bool ReadHex(std::string_view text, std::size_t pos, int digits, std::uint32_t& value)
{
    value = 0;
    for (int i = 0; i < digits; ++i) {
        int d = HexDigitValue(text[pos + static_cast<std::size_t>(i)]);
        if (d < 0)
            return false;
        value = value << 4 | static_cast<std::uint32_t>(d);
    }
    return true;
}

} // namespace

std::optional<GUID> GuidFromString(std::string_view text)
{
    if (text.size() == 38 && text.front() == '{' && text.back() == '}')
        text = text.substr(1, 36);
    if (text.size() != 36 || text[8] != '-' || text[13] != '-' || text[18] != '-' || text[23] != '-')
        return std::nullopt;

    GUID g{};
    std::uint32_t v = 0;
    if (!ReadHex(text, 0, 8, v))
        return std::nullopt;
    g.Data1 = v;
    if (!ReadHex(text, 9, 4, v))
        return std::nullopt;
    g.Data2 = static_cast<WORD>(v);
    if (!ReadHex(text, 14, 4, v))
        return std::nullopt;
    g.Data3 = static_cast<WORD>(v);
    static constexpr std::size_t kBytePos[8] = {19, 21, 24, 26, 28, 30, 32, 34};
    for (int i = 0; i < 8; ++i) {
        if (!ReadHex(text, kBytePos[i], 2, v))
            return std::nullopt;
        g.Data4[i] = static_cast<BYTE>(v);
    }
    return g;
}

std::size_t GuidHash::operator()(const GUID& g) const noexcept
{
    // FNV-1a over the fields; ids are random already, this only spreads them.
    std::uint64_t h = 1469598103934665603ull;
    auto mix = [&h](std::uint64_t x) { h = (h ^ x) * 1099511628211ull; };
    mix(g.Data1);
    mix(g.Data2);
    mix(g.Data3);
    for (BYTE b : g.Data4)
        mix(b);
    return static_cast<std::size_t>(h);
}
