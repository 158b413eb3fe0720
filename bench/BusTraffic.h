#pragma once

// The traffic of a line controller polling two printers, frame by frame, for the benchmarks of
// listening.

#include "modbus/Crc16.h"
#include "modbus/Frame.h"
#include "modbus/Requests.h"

#include <QByteArray>
#include <QString>

namespace bench {

inline QByteArray sealed(QByteArray body)
{
    const quint16 crc =
        modbus::crc16(reinterpret_cast<const quint8*>(body.constData()), int(body.size()));
    return body.append(char(crc & 0xFF)).append(char(crc >> 8));
}

inline QByteArray frameBytes(const modbus::Frame& f)
{
    return QByteArray(reinterpret_cast<const char*>(f.FrameBuffer.data()), f.FrameLength);
}

// The line controller's round: print, CR-LF, status 03h and 07h, to slave 1 then slave 2;
// prints of 1 to 60 characters. Every request gets its normal reply.
class Traffic
{
public:
    // The next frame on the line: a request, then its reply, and so on.
    QByteArray next()
    {
        if (!m_reply.isEmpty()) {
            QByteArray r;
            r.swap(m_reply);
            return r;
        }
        const int slave = (m_step / 4) % 2 + 1;
        const QString slaveText = QString::number(slave);
        modbus::Frame f;
        QByteArray reply;
        switch (m_step % 4) {
        case 0: {
            const int n = 1 + (m_round * 7) % 60;
            for (int i = 0; i < n; ++i)
                f.FrameBuffer[std::size_t(2 + i)] = quint8('A' + (m_round + i) % 26);
            f.FrameLength = n + 2;
            modbus::PrepareToSend(f, slaveText, false, false);
            reply = sealed(frameBytes(f).left(6));
            break;
        }
        case 1:
            modbus::PrepareToSend1word(f, 0x0D0A, slaveText, false);
            reply = frameBytes(f);
            break;
        case 2:
            modbus::PrepareToStatusFn03(f, slaveText, false);
            reply = QByteArray::fromHex("0003020000");
            reply[0] = char(slave);
            reply = sealed(reply);
            break;
        default:
            modbus::PrepareToStatusFn07(f, slaveText, false);
            reply = QByteArray::fromHex("000700");
            reply[0] = char(slave);
            reply = sealed(reply);
            break;
        }
        if (++m_step == 8) {
            m_step = 0;
            ++m_round;
        }
        m_reply = reply;
        return frameBytes(f);
    }

private:
    int m_step = 0;
    int m_round = 0;
    QByteArray m_reply;
};

// Deterministic coin for the merges.
class Coin
{
public:
    bool flip()
    {
        m_state = m_state * 6364136223846793005ULL + 1442695040888963407ULL;
        return (m_state >> 33) & 1;
    }

private:
    quint64 m_state = 42;
};

} // namespace bench
