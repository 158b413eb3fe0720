#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>
#include <QtGlobal>

namespace printersim {

struct Options
{
    QString link;
    QString tcp; // [HOST:]PORT: served over TCP instead of a pseudo-terminal
    int baud = 9600;
    quint8 slaveA = 1;
    quint8 slaveB = 2;
    quint8 statusA = 0x00;
    quint8 statusB = 0x00;
    int delayMs = 0;
    int split = 0; // 0: a reply goes out in one write
    int pauseMs = 5;
    bool badCrc = false;
    QByteArray trailing; // sent behind every reply's CRC, as part of the reply
    bool silent = false;
    bool busy = false;
    int bufferBytes = 0; // 0: the printers never run out of buffer
    int printRate = 100;
    int streamRate = 0;
    int quitAfter = 0; // 0: run until killed
    bool verbose = false;
    bool echo = false;    // copy every request back before its reply, as some adapters do
    bool anyBaud = false; // answer whatever rate the other end has set
    // Line controller: the simulator polls its own printers and puts both sides on the line.
    bool master = false;
    int masterIntervalMs = 100;
    bool merge = false; // a reply follows its query with no gap, in the same write
    bool noise = false; // a few garbage bytes after each exchange
    // Replay: the master side of a capture played onto the line (the printers answer it, as
    // with --master), its times divided by speed.
    QString replay;
    double speed = 1.0;
};

// Exits with the parser's message on a bad command line, and after --help.
Options parseOptions(const QStringList& arguments);

} // namespace printersim
