// Conversion between the host's UTF-8 text and Windows-1252, the code page of the
// telegrams, and Windows-1252 case folding. Pure functions; thread-safe.
#pragma once

#include <string>
#include <string_view>

// Value of a hexadecimal digit (0-9, a-f, A-F), or -1.
int HexDigitValue(char c);

// UTF-8 to Windows-1252. Characters that Windows-1252 cannot hold, and bytes that
// are not valid UTF-8, become '?'.
std::string Utf8ToAnsi(std::string_view utf8);

// Every byte below 0x80: the same bytes in Windows-1252 and in UTF-8.
bool IsAscii(std::string_view text);

// Windows-1252 to UTF-8. The five bytes without a character in the code page
// (0x81, 0x8D, 0x8F, 0x90, 0x9D) become the control characters of the same
// number, as the original platform converts them, so every byte survives a round trip.
std::string AnsiToUtf8(std::string_view ansi);

// Windows-1252 case folding, as the servers compare screener and dial numbers: the
// ASCII letters, the Latin-1 letters (not the multiplication and division signs) and
// the four pairs in 0x80..0x9F (Š/š, Œ/œ, Ž/ž, Ÿ/ÿ). Returns the capital letter.
unsigned char FoldAnsi(unsigned char c);

// The two Windows-1252 texts are equal without regard to case (FoldAnsi).
bool EqualNoCaseAnsi(std::string_view a, std::string_view b);
