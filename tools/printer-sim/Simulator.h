#pragma once

#include "Line.h"
#include "Options.h"
#include "Printer.h"
#include "RtuFramer.h"

#include <QList>
#include <QString>

#include <chrono>
#include <csignal>
#include <deque>
#include <vector>

namespace printersim {

// A frame of a capture to play: its first byte's time from the capture's first frame.
struct ReplayFrame
{
    std::chrono::microseconds at{0};
    QByteArray bytes;
    bool request = false; // else a frame of unknown direction (noise, stray bytes)
};

// The bus side: frames the requests read from the line (a pty master, or a TCP client), hands
// them to the printer they address and writes the sealed replies back, with the configured faults.
// With --master it is the line controller as well: it polls the printers itself and writes both
// sides of the traffic, each frame at the instant its last byte would have crossed the line.
// The frames --replay plays from a pcap capture: its requests and its frames of unknown
// direction. False with the reason when the file cannot be read, is no capture, or has
// nothing to play.
bool readReplay(const QString& path, std::vector<ReplayFrame>& frames, QString* error);

class Simulator
{
public:
    Simulator(const Options& options, Line& line);

    // --replay: the frames to play, in order, once the other end has opened the line.
    void setReplay(std::vector<ReplayFrame> frames);

    // Runs until `stop` is set by a stop request (only delivered while the line waits) or
    // until --quit-after is reached. Returns the exit code.
    int run(const volatile std::sig_atomic_t& stop);

private:
    struct Chunk
    {
        Clock::time_point due;
        QByteArray bytes;
        QList<QByteArray> lines; // printed on stdout once the bytes are written
    };

    void readInput(Clock::time_point now);
    void handleFrame(const QByteArray& frame, Clock::time_point now);
    void queueReply(const QByteArray& reply, Clock::time_point now);
    void writeDue(Clock::time_point now);
    void stream(Clock::time_point now);
    std::optional<Clock::time_point> nextWake(Clock::time_point now) const;
    bool rateMatches(const QByteArray& frame) const;
    QByteArray seal(const QByteArray& reply) const;
    void poll(Clock::time_point now);
    QByteArray masterRequest();
    void replay(Clock::time_point now);
    Clock::time_point replayTime(const ReplayFrame& frame) const;

    void clientChanged(bool hungUp, Clock::time_point now);
    void waitUntilRead() const;

    Options m_options;
    Line& m_line;
    RtuFramer m_framer;
    std::vector<Printer> m_printers;
    std::deque<Chunk> m_output;
    // Nobody has the other end open until the first poll says otherwise.
    bool m_hungUp = true;
    // Line controller: the next query, and its place in the round (print, CR-LF, 03h, 07h,
    // 04h, 01h to Printer A, then to Printer B).
    static constexpr int RoundSteps = 12;
    std::optional<Clock::time_point> m_nextPoll;
    int m_pollStep = 0;
    int m_round = 0;
    int m_handled = 0;
    // Replay: the frames, the next to play, and when the first is played.
    std::vector<ReplayFrame> m_replay;
    std::size_t m_replayNext = 0;
    std::optional<Clock::time_point> m_replayStart;
    Clock::time_point m_replayFree; // the line is free again: the last frame queued has ended
    Clock::time_point m_lastStream;
    double m_streamCredit = 0;
    quint8 m_streamByte = 0;
};

} // namespace printersim
