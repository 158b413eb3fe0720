#pragma once

#include "Options.h"
#include "Printer.h"
#include "RtuFramer.h"

#include <csignal>
#include <deque>
#include <vector>

namespace printersim {

// The bus side: frames the requests read from the pty master, hands them to the printer they
// address and writes the sealed replies back, with the configured faults.
class Simulator
{
public:
    Simulator(const Options& options, int fd);

    // Runs until `stop` is set by a signal (only delivered while waiting, with `waitMask`)
    // or until --quit-after is reached. Returns the exit code.
    int run(const volatile std::sig_atomic_t& stop, const sigset_t& waitMask);

private:
    struct Chunk
    {
        Clock::time_point due;
        QByteArray bytes;
    };

    void readInput(Clock::time_point now);
    void handleFrame(const QByteArray& frame, Clock::time_point now);
    void queueReply(const QByteArray& reply, Clock::time_point now);
    void writeDue(Clock::time_point now);
    void stream(Clock::time_point now);
    std::optional<Clock::time_point> nextWake(Clock::time_point now) const;

    Options m_options;
    int m_fd;
    RtuFramer m_framer;
    std::vector<Printer> m_printers;
    std::deque<Chunk> m_output;
    bool m_hungUp = false;
    int m_handled = 0;
    Clock::time_point m_lastStream;
    double m_streamCredit = 0;
    quint8 m_streamByte = 0;
};

} // namespace printersim
