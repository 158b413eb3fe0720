#pragma once

#include <QByteArray>
#include <QString>
#include <QtGlobal>

namespace monitor {

// Summarises a Modbus RTU reply of the printers while its bytes arrive, one byte at a time.
// The fields keep the window's names; the window shows AnalyseText and StatusText in its two
// labels. Nothing is validated: CRC, addresses and lengths are never looked at.
class ReplyAnalyser
{
public:
    // Starts a new reply. ReplyIsError and ReplyCommand survive the reset on purpose: until the
    // next reply's second byte arrives, its first byte is still shown with the previous colour.
    void reset();
    void step(quint8 b);

    // Once StatusText is this long, later passes add nothing to it. A reply streaming for hours
    // would otherwise grow it by a status text every 256 bytes, and the window lays out and
    // paints the whole text in its label; the label shows only the text's beginning anyway.
    static constexpr int StatusTextLimit = 1024;

    // Counts the bytes of the current response run; 8 bits wide, so the 257th byte of one run is
    // read as byte 1 again (AnalyseText starts anew, StatusText keeps growing up to
    // StatusTextLimit).
    quint8 ReplyByteIndex = 0;
    bool ReplyIsError = false;
    quint8 ReplyCommand = 0;
    QString AnalyseText;
    QString StatusText;

private:
    void decodeStatus(quint8 b);
};

// The status text the analyser reads from a whole reply ("Status is OK", "1-Err:NoPaper/
// 7-Info:Data in Buffer/"), without trailing blanks; empty when the reply carries none.
QString replyStatusText(const QByteArray& reply);

} // namespace monitor
