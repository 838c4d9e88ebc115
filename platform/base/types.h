// Fixed-width stand-ins for the Windows types the control is written in, so that
// field widths on the wire and in the dispatch interface are the same as on the
// original platform. Header only; no state.
#pragma once

#include <cstdint>

using BOOL = std::int32_t;
inline constexpr BOOL TRUE = 1;
inline constexpr BOOL FALSE = 0;

using BYTE = std::uint8_t;
using WORD = std::uint16_t;
using DWORD = std::uint32_t;
using UINT = std::uint32_t;
using INT = std::int32_t;
using LONG = std::int32_t;
using ULONG = std::uint32_t;
using SHORT = std::int16_t;
using USHORT = std::uint16_t;
using HRESULT = std::int32_t;
using WPARAM = std::uintptr_t;
using LPARAM = std::intptr_t;
using LRESULT = std::intptr_t;
using UINT_PTR = std::uintptr_t;

// Automation truth value: TRUE is -1 towards the host.
using VARIANT_BOOL = std::int16_t;
inline constexpr VARIANT_BOOL VARIANT_TRUE = -1;
inline constexpr VARIANT_BOOL VARIANT_FALSE = 0;

// OLE automation date: days since 30 December 1899, the fraction the time of day.
using DATE = double;

// A socket handle is a POSIX descriptor here.
using SOCKET = int;
inline constexpr SOCKET INVALID_SOCKET = -1;
inline constexpr int SOCKET_ERROR = -1;

inline constexpr BYTE LOBYTE(std::uint32_t v) { return static_cast<BYTE>(v & 0xFF); }
