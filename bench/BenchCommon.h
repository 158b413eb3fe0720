#pragma once

// Small pieces every benchmark uses.

#include <QByteArray>
#include <QtGlobal>

#include <ctime>

namespace bench {

// Every byte value in turn, so ASCII mode meets line breaks, "$xx" groups and 80h-FFh.
inline QByteArray pattern(qsizetype size)
{
    QByteArray bytes(size, Qt::Uninitialized);
    for (qsizetype i = 0; i < size; ++i)
        bytes[i] = char(i * 7 % 256);
    return bytes;
}

// CPU time of this thread, in seconds: the machine is shared, and wall time would also count
// the time other processes held the core.
inline double threadCpuSeconds()
{
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return double(t.tv_sec) + double(t.tv_nsec) / 1e9;
}

// Windows are drawn offscreen unless the caller chose a platform.
inline void defaultToOffscreen()
{
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
}

} // namespace bench
