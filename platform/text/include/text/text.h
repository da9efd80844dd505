// Text encodings used across the system.
//
// Inside the data server text is UTF-16 (char16_t); the main program uses
// QString; file names are UTF-8. The 8-bit code pages appear only where a
// byte layout is fixed: CP1251 (logs, name rules that count bytes) and CP866
// (dBase tables). Conversions here never depend on the process locale.
#pragma once

#include <string>
#include <string_view>

namespace text {

// UTF-16 <-> UTF-8. Unpaired surrogates and malformed UTF-8 sequences become
// U+FFFD; nothing throws.
std::string Utf16ToUtf8(std::u16string_view s);
std::u16string Utf8ToUtf16(std::string_view s);

// Single-byte code pages. Every one of the 256 bytes maps to a character;
// a character with no byte in the code page becomes '?'.
std::string Utf16ToCp1251(std::u16string_view s);
std::u16string Cp1251ToUtf16(std::string_view s);
std::string Utf16ToCp866(std::u16string_view s);
std::u16string Cp866ToUtf16(std::string_view s);

// One character of a code page; 0 (never a valid answer for a non-zero input)
// when the character has no byte.
char16_t Cp1251Char(unsigned char byte);
char16_t Cp866Char(unsigned char byte);
int Cp1251Byte(char16_t ch);  // -1 when absent
int Cp866Byte(char16_t ch);   // -1 when absent

// Case changes of the letters code page 1251 holds (Latin, Cyrillic with
// the Ukrainian, Belarusian and Serbian letters); every other character is
// returned as it is.
char16_t Cp1251Upper(char16_t c);
char16_t Cp1251Lower(char16_t c);

}  // namespace text
