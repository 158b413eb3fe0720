#pragma once

#include <QtGlobal>

#include <array>

namespace message {

// The two code pages as lookup tables, filled once from the platform's own converter:
// iconv on POSIX (CodePage_iconv.cpp), the Windows code pages on Windows (CodePage_win.cpp).
struct CodePageTables
{
    // CP850 byte of each Windows-1252 byte; 00h-7Fh unchanged, '?' where CP850 has none
    std::array<quint8, 256> ansiToOem{};
    // Unicode of the Windows-1252 bytes 80h-FFh; 0 where the code page defines no character
    std::array<char32_t, 128> ansiHigh{};
};

constexpr quint8 kUnmappable = '?';

CodePageTables buildCodePageTables();

} // namespace message
