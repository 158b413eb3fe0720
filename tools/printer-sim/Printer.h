#pragma once

#include "RtuFramer.h"

#include <QByteArray>
#include <QString>

#include <optional>

namespace printersim {

struct PrinterConfig
{
    QString name; // "Printer A"
    quint8 address = 0;
    quint8 status = 0;
    bool busy = false;
    int bufferBytes = 0; // 0: unlimited
    int printRate = 100; // bytes per second leaving the buffer
};

// One printer on the bus. Works on frames whose CRC has been checked and removed, and
// answers without CRC: sealing belongs to the line side.
class Printer
{
public:
    explicit Printer(PrinterConfig config);

    quint8 address() const { return m_config.address; }

    // The reply to a request addressed to this printer; a broadcast is executed silently.
    std::optional<QByteArray> handle(const QByteArray& request, Clock::time_point now);

private:
    QByteArray print(const QByteArray& request);
    QByteArray writeRegister(const QByteArray& request);
    QByteArray readStatusRegister(const QByteArray& request) const;
    QByteArray readInputRegisters(const QByteArray& request) const;
    QByteArray readCoils(const QByteArray& request) const;
    QByteArray exception(quint8 function, quint8 code) const;
    quint8 status() const;
    void drain(Clock::time_point now);

    PrinterConfig m_config;
    double m_queued = 0;  // bytes waiting in the print buffer
    quint32 m_prints = 0; // prints taken
    Clock::time_point m_lastDrain;
};

// Printable ASCII as it is, CR/LF/TAB/backslash as C escapes, anything else as \xNN.
QString escaped(const QByteArray& bytes);

} // namespace printersim
