// Type descriptions of dispatch interfaces, classes and type libraries: the
// tables from which name lookup, argument checking, registration and the IDL text
// come. Immutable once built; safe to read from any thread.
#pragma once

#include "platform/com/com_guid.h"
#include "platform/com/com_variant.h"

#include <string_view>
#include <vector>

using DISPID = LONG;
using LCID = DWORD;

inline constexpr DISPID DISPID_UNKNOWN = -1;
inline constexpr DISPID DISPID_VALUE = 0;
inline constexpr DISPID DISPID_ABOUTBOX = -552;

// One parameter. In-parameters carry their plain type (VT_I2, VT_BSTR, ...);
// out-parameters a pointer (VT_I4 | VT_BYREF) that the callee writes through.
// A null pointer for an out-parameter is refused with E_POINTER unless nullAllowed.
// A port is a short that carries a TCP port: the caller's 16 bits, so a port above
// 32767 arrives as the negative short with the same bits; hosts that speak text may
// let their users write it as 0..65535.
struct ParamDesc {
    std::string_view name;
    VARTYPE vt;
    bool out = false;
    bool nullAllowed = false;
    bool port = false;

    static constexpr ParamDesc In(std::string_view name, VARTYPE vt) { return {name, vt, false, false}; }
    static constexpr ParamDesc Port(std::string_view name) { return {name, VT_I2, false, false, true}; }
    static constexpr ParamDesc Out(std::string_view name, VARTYPE pointee, bool nullAllowed = false)
    {
        return {name, static_cast<VARTYPE>(pointee | VT_BYREF), true, nullAllowed};
    }
};

// One method (or event) of a dispatch interface; result VT_VOID for none.
struct FuncDesc {
    DISPID id;
    std::string_view name;
    VARTYPE result;
    std::vector<ParamDesc> params;

    // Position of the parameter, compared without regard to case; -1 if none.
    int FindParam(std::string_view paramName) const;
};

struct InterfaceDesc {
    std::string_view name;
    IID iid;
    std::string_view helpString;
    bool hidden;
    std::vector<FuncDesc> funcs;

    const FuncDesc* Find(DISPID id) const;
    // Compared without regard to case, as dispatch names are.
    const FuncDesc* Find(std::string_view funcName) const;
};

struct CoClassDesc {
    std::string_view name;
    CLSID clsid;
    std::string_view helpString;
    bool control;
    const InterfaceDesc* defaultInterface;
    const InterfaceDesc* defaultSource;
};

struct TypeLibDesc {
    std::string_view name;
    GUID libid;
    WORD majorVersion;
    WORD minorVersion;
    LCID lcid;
    std::string_view helpString;
    std::vector<const InterfaceDesc*> interfaces;
    std::vector<CoClassDesc> coclasses;
};

// ASCII comparison without regard to case.
bool EqualNoCase(std::string_view a, std::string_view b);
