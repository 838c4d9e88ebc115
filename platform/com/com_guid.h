// Globally unique ids of the COM-like object model (interface ids, class ids, the
// type library id) with their "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}" text form.
// Plain values; thread-safe.
#pragma once

#include "platform/base/types.h"

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

struct GUID {
    DWORD Data1;
    WORD Data2;
    WORD Data3;
    BYTE Data4[8];

    friend constexpr bool operator==(const GUID& a, const GUID& b)
    {
        if (a.Data1 != b.Data1 || a.Data2 != b.Data2 || a.Data3 != b.Data3)
            return false;
        for (int i = 0; i < 8; ++i)
            if (a.Data4[i] != b.Data4[i])
                return false;
        return true;
    }
};

using IID = GUID;
using CLSID = GUID;
using REFIID = const IID&;
using REFCLSID = const CLSID&;

inline constexpr GUID GUID_NULL{0, 0, 0, {0, 0, 0, 0, 0, 0, 0, 0}};
inline constexpr GUID IID_NULL = GUID_NULL;

constexpr bool IsEqualGUID(const GUID& a, const GUID& b) { return a == b; }

// Upper-case text with braces: "{8031EEE8-1F7F-49CA-97B0-02F40426F596}".
std::string GuidToString(const GUID& guid);

// Parses the text form, braces optional, hex digits of either case; nothing else
// (no surrounding blanks). nullopt when the text is not a GUID.
std::optional<GUID> GuidFromString(std::string_view text);

struct GuidHash {
    std::size_t operator()(const GUID& g) const noexcept;
};
