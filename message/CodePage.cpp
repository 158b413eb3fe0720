#include "message/CodePage.h"

#include "message/CodePageTables.h"

namespace message {

namespace {

const CodePageTables& tables()
{
    static const CodePageTables t = buildCodePageTables();
    return t;
}

} // namespace

quint8 toAnsi(char32_t ch)
{
    if (ch < 0x80)
        return static_cast<quint8>(ch);
    const auto& high = tables().ansiHigh;
    // A0h-FFh are Latin-1 in Windows-1252, so most accented letters hit here
    if (ch <= 0xFF && high[ch - 0x80] == ch)
        return static_cast<quint8>(ch);
    for (size_t i = 0; i < high.size(); ++i) {
        if (high[i] == ch)
            return static_cast<quint8>(0x80 + i);
    }
    return kUnmappable;
}

quint8 ansiToOem(quint8 ansi)
{
    return tables().ansiToOem[ansi];
}

} // namespace message
