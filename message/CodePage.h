#pragma once

#include <QtGlobal>

namespace message {

// The message boxes hold Unicode text, the printers expect the OEM code page of a Western
// European desktop: Windows-1252 stands for the ANSI code page and CP850 for the OEM one.

// Windows-1252 byte of a character; '?' for a character that Windows-1252 cannot hold.
quint8 toAnsi(char32_t ch);

// CP850 byte of a Windows-1252 byte. 00h-7Fh pass unchanged; a character that CP850
// cannot hold becomes '?'.
quint8 ansiToOem(quint8 ansi);

inline quint8 toOem(char32_t ch)
{
    return ansiToOem(toAnsi(ch));
}

} // namespace message
