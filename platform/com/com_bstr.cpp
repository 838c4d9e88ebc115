// BSTR layout: [uint32 byte length][text bytes][NUL]; the BSTR points at the text.
#include "platform/com/com_bstr.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>

namespace {
constexpr std::size_t kPrefix = sizeof(std::uint32_t);
// Keeps header + text + NUL well inside 32 bits.
constexpr UINT kMaxLen = 0x7FFFFFF0u;
} // namespace

BSTR SysAllocStringLen(const char* text, UINT len)
{
    if (len > kMaxLen)
        return nullptr;
    auto* block = static_cast<char*>(std::malloc(kPrefix + len + 1));
    if (block == nullptr)
        return nullptr;
    std::uint32_t n = len;
    std::memcpy(block, &n, kPrefix);
    char* chars = block + kPrefix;
    if (text != nullptr)
        std::memcpy(chars, text, len);
    else
        std::memset(chars, 0, len);
    chars[len] = '\0';
    return chars;
}

BSTR SysAllocString(const char* text)
{
    if (text == nullptr)
        return nullptr;
    return SysAllocStringLen(text, static_cast<UINT>(std::strlen(text)));
}

void SysFreeString(BSTR bstr)
{
    if (bstr != nullptr)
        std::free(bstr - kPrefix);
}

UINT SysStringLen(BSTR bstr)
{
    if (bstr == nullptr)
        return 0;
    std::uint32_t n;
    std::memcpy(&n, bstr - kPrefix, kPrefix);
    return n;
}
