// BSTR, the host's string type: UTF-8 text with a length prefix and a trailing
// NUL, allocated with SysAllocString* and freed with SysFreeString. A null BSTR
// means "absent" and is distinct from an allocated empty one. CBstr owns one.
// Allocation and freeing are thread-safe; a BSTR itself belongs to whoever holds it.
#pragma once

#include "platform/base/types.h"

#include <optional>
#include <string>
#include <string_view>
#include <utility>

// Points at the first text byte; the 32-bit byte length sits in front of it.
// Never pass a char* that did not come from SysAllocString*.
using BSTR = char*;

// A copy of the NUL-terminated text; null in gives null out (absent stays absent).
BSTR SysAllocString(const char* text);
// A copy of len bytes (embedded NULs kept); with text null, len zero bytes.
// Null when memory runs out.
BSTR SysAllocStringLen(const char* text, UINT len);
inline BSTR SysAllocString(std::string_view text)
{
    return SysAllocStringLen(text.data(), static_cast<UINT>(text.size()));
}
void SysFreeString(BSTR bstr);
// Length in bytes; 0 for null.
UINT SysStringLen(BSTR bstr);

// Views of a BSTR that outlive nothing: absent reads as empty text.
inline std::string_view BstrView(BSTR bstr) { return bstr ? std::string_view(bstr, SysStringLen(bstr)) : std::string_view(); }
inline std::optional<std::string> BstrToOptional(BSTR bstr)
{
    return bstr ? std::optional<std::string>(std::string(BstrView(bstr))) : std::nullopt;
}

// Owns one BSTR (or none: absent).
class CBstr {
public:
    CBstr() = default;
    explicit CBstr(std::string_view text) : m_str(SysAllocString(text)) {}
    CBstr(const CBstr& o) : m_str(o.m_str ? SysAllocStringLen(o.m_str, SysStringLen(o.m_str)) : nullptr) {}
    CBstr(CBstr&& o) noexcept : m_str(std::exchange(o.m_str, nullptr)) {}
    ~CBstr() { SysFreeString(m_str); }
    CBstr& operator=(CBstr o) noexcept
    {
        std::swap(m_str, o.m_str);
        return *this;
    }

    // Absent when text is nullopt.
    static CBstr FromOptional(const std::optional<std::string>& text)
    {
        return text ? CBstr(std::string_view(*text)) : CBstr();
    }
    // Takes over a BSTR the caller owns.
    static CBstr Attach(BSTR owned)
    {
        CBstr b;
        b.m_str = owned;
        return b;
    }
    BSTR Detach() { return std::exchange(m_str, nullptr); }

    BSTR get() const { return m_str; }
    bool IsNull() const { return m_str == nullptr; }
    std::string_view View() const { return BstrView(m_str); }
    std::optional<std::string> ToOptional() const { return BstrToOptional(m_str); }

private:
    BSTR m_str = nullptr;
};
