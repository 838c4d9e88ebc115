// Lookups in type descriptions. The tables are small (two dozen entries), so a
// linear search is all they need.
#include "platform/com/com_typeinfo.h"

// These functions compare names by folding the ASCII letters A to Z, and scan parameter and
// function tables from the front. The first match wins when a key occurs twice, and a miss gives
// -1 or null.
bool EqualNoCase(std::string_view a, std::string_view b)
{
    if (a.size() != b.size())
        return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        char x = a[i], y = b[i];
        if (x >= 'A' && x <= 'Z')
            x = static_cast<char>(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z')
            y = static_cast<char>(y - 'A' + 'a');
        if (x != y)
            return false;
    }
    return true;
}

int FuncDesc::FindParam(std::string_view paramName) const
{
    for (std::size_t i = 0; i < params.size(); ++i)
        if (EqualNoCase(params[i].name, paramName))
            return static_cast<int>(i);
    return -1;
}

// The result points into funcs, so it stays usable only while that vector is neither changed nor
// destroyed.
const FuncDesc* InterfaceDesc::Find(DISPID id) const
{
    for (const FuncDesc& f : funcs)
        if (f.id == id)
            return &f;
    return nullptr;
}

const FuncDesc* InterfaceDesc::Find(std::string_view funcName) const
{
    for (const FuncDesc& f : funcs)
        if (EqualNoCase(f.name, funcName))
            return &f;
    return nullptr;
}
