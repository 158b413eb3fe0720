// The code pages through Windows' own converters, code pages 1252 and 850.

#include "message/CodePageTables.h"

#include <qt_windows.h>

namespace message {

namespace {
constexpr UINT kAnsi = 1252;
constexpr UINT kOem = 850;
} // namespace

CodePageTables buildCodePageTables()
{
    CodePageTables t;
    for (int b = 0; b < 0x80; ++b)
        t.ansiToOem[b] = static_cast<quint8>(b);
    for (int b = 0x80; b < 0x100; ++b)
        t.ansiToOem[b] = kUnmappable;

    // Only 80h-FFh go through the converters: 00h-7Fh pass unchanged, whatever the OEM code
    // page makes of the control bytes 1Ah, 1Ch and 7Fh.
    for (int b = 0x80; b < 0x100; ++b) {
        const char in = static_cast<char>(b);
        wchar_t unicode[2] = {};
        if (::MultiByteToWideChar(kAnsi, MB_ERR_INVALID_CHARS, &in, 1, unicode, 2) != 1)
            continue;
        // Windows passes the five bytes that the code page leaves undefined (81h, 8Dh, 8Fh,
        // 90h, 9Dh) as the C1 controls of the same value: they stand for no character.
        if (unicode[0] >= 0x80 && unicode[0] <= 0x9F)
            continue;
        t.ansiHigh[b - 0x80] = static_cast<char32_t>(unicode[0]);
        // No best fit: a character that CP850 lacks becomes '?', never a look-alike.
        char out[4] = {};
        BOOL usedDefault = FALSE;
        if (::WideCharToMultiByte(kOem, WC_NO_BEST_FIT_CHARS, unicode, 1, out, sizeof out, nullptr,
                                  &usedDefault) == 1 &&
            !usedDefault)
            t.ansiToOem[b] = static_cast<quint8>(out[0]);
    }
    return t;
}

} // namespace message
