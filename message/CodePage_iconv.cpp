// The code pages through iconv (glibc's converters).

#include "message/CodePageTables.h"

#include <iconv.h>

namespace message {

namespace {

// Converts one byte with an open converter; false when the target has no such character.
bool convertByte(iconv_t cd, char byte, char* out, size_t outSize, size_t& produced)
{
    iconv(cd, nullptr, nullptr, nullptr, nullptr);
    char* in = &byte;
    size_t inLeft = 1;
    char* outPtr = out;
    size_t outLeft = outSize;
    if (iconv(cd, &in, &inLeft, &outPtr, &outLeft) == static_cast<size_t>(-1))
        return false;
    // Flush, for converters that hold back a character until the end of the input
    if (iconv(cd, nullptr, nullptr, &outPtr, &outLeft) == static_cast<size_t>(-1))
        return false;
    produced = outSize - outLeft;
    return inLeft == 0;
}

} // namespace

CodePageTables buildCodePageTables()
{
    CodePageTables t;
    for (int b = 0; b < 0x80; ++b)
        t.ansiToOem[b] = static_cast<quint8>(b);
    for (int b = 0x80; b < 0x100; ++b)
        t.ansiToOem[b] = kUnmappable;

    // Only 80h-FFh go through the converters: some OEM converters remap the control
    // bytes 1Ah, 1Ch and 7Fh, and the printers expect those unchanged.
    iconv_t toOem = iconv_open("CP850", "WINDOWS-1252");
    if (toOem != reinterpret_cast<iconv_t>(-1)) {
        for (int b = 0x80; b < 0x100; ++b) {
            char out[8];
            size_t produced = 0;
            if (convertByte(toOem, static_cast<char>(b), out, sizeof out, produced) &&
                produced == 1)
                t.ansiToOem[b] = static_cast<quint8>(out[0]);
        }
        iconv_close(toOem);
    }

    // wchar_t is UCS-4 with glibc, so one decoded character is one wchar_t
    iconv_t toUnicode = iconv_open("WCHAR_T", "WINDOWS-1252");
    if (toUnicode != reinterpret_cast<iconv_t>(-1)) {
        for (int b = 0x80; b < 0x100; ++b) {
            wchar_t out[2];
            size_t produced = 0;
            if (convertByte(toUnicode, static_cast<char>(b), reinterpret_cast<char*>(out),
                            sizeof out, produced) &&
                produced == sizeof(wchar_t))
                t.ansiHigh[b - 0x80] = static_cast<char32_t>(out[0]);
        }
        iconv_close(toUnicode);
    }
    return t;
}

} // namespace message
