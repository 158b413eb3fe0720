#pragma once

#include "RtuFramer.h"

#include <QString>
#include <QtGlobal>

#include <optional>

namespace printersim {

// The simulator's end of the line the program under test talks over: the master side of a
// pseudo-terminal (PtyLine, Linux) or a TCP connection carrying raw bytes, as a network serial
// server's raw mode does (TcpLine, Linux and Windows). Nothing blocks except wait() and nap(),
// and a stop request ends both.
class Line
{
public:
    struct Events
    {
        bool readable = false; // bytes (or the end of the input) to read
        bool writable = false;
        bool hungUp = false; // nobody is at the other end
    };
    enum class Wait { Ready, Interrupted, Failed };

    virtual ~Line() = default;

    // What the program under test opens: "/dev/pts/3", "tcp://127.0.0.1:5020".
    virtual QString name() const = 0;
    // Waits for input, for room to write (when wantWrite), for the timeout (none: no limit)
    // or for a stop request (Interrupted). Failed: the wait itself failed, and says why on
    // stderr.
    virtual Wait wait(std::optional<Clock::duration> timeout, bool wantWrite, Events& events) = 0;
    // Sleeps for d, less when a stop request (or, on TCP, a new client) comes.
    virtual void nap(Clock::duration d) = 0;
    // Reads what is there: the number of bytes, or 0 or less when nothing more is there now
    // (or the other end has gone).
    virtual qint64 read(char* data, qint64 maxSize) = 0;
    // Writes what fits now: the number of bytes taken (0 when none fit), -1 when nobody is
    // listening any more.
    virtual qint64 write(const char* data, qint64 size) = 0;
    // The rate the other end has set, where the line carries one (a pseudo-terminal).
    virtual std::optional<int> rate() const = 0;
    // Before quitting: until the other end has read what was written (2 s at most).
    virtual void waitUntilRead() = 0;
};

} // namespace printersim
