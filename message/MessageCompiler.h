#pragma once

#include <QDateTime>
#include <QLocale>
#include <QString>
#include <QStringList>

#include <array>
#include <functional>

namespace message {

inline constexpr int BufferSize = 2048;
using Buffer = std::array<quint8, BufferSize>;

// The length-prefixed block spends two bytes on the count
inline constexpr int MaxMessageWithLength = BufferSize - 2;

// Clock and regional formats, injectable so that tests can fix them
struct Environment
{
    std::function<QDateTime()> now;
    std::function<QString(const QDateTime&)> dateText; // \J
    std::function<QString(const QDateTime&)> timeText; // \H

    // Local clock; short date and long time (without time-zone name) of QLocale::system()
    static Environment system();
};

// overflow: the text compiles to more than `limit` message bytes. Nothing is sent then:
// byteCount is 0 and the buffer is all zeros. Counter steps taken before the limit was
// reached stay.
struct CompileResult
{
    qint32 byteCount = 0;
    bool overflow = false;
    int limit = 0;
};

// Compiles the lines of a message box into `buffer` (message from position 0, zeros behind).
// `counter` is read at the start and written back at each \C and \c.
CompileResult compileMessage(const QStringList& lines, const QString& user1, const QString& user2,
                             qint32& counter, Buffer& buffer, const Environment& env);

// Same, as a block: message length low byte first at 0 and 1, message from 2;
// byteCount is the message length + 2.
CompileResult compileWithLength(const QStringList& lines, const QString& user1,
                                const QString& user2, qint32& counter, Buffer& buffer,
                                const Environment& env);

// A time format of QLocale without its time-zone fields ("HH:mm:ss t" -> "HH:mm:ss"), and
// without the brackets that held only them ("H:mm:ss (t)" -> "H:mm:ss").
QString withoutTimeZone(const QString& timeFormat);

// The texts of \J and \H: the locale's short date and long time (without time-zone name)
// patterns, with their order and separators, written with the digits 0-9 whatever digits
// the locale uses, as the printer reads no others.
QString localDateText(const QLocale& locale, const QDateTime& dt);
QString localTimeText(const QLocale& locale, const QDateTime& dt);

// Every decimal digit of any script as its ASCII digit; direction marks removed.
QString withAsciiDigits(const QString& text);

} // namespace message
