/*
 * Offers one port that hands its work to one of two child ports, serial or network. open() chooses
 * by the current mapping, copies the settings into the chosen child and points m_opened at it;
 * from then until close(), calls go to that child and only its signals are passed on. With no
 * child in use, reads and writes fail, the buffer counts are 0 and the modem lines come from the
 * child that fits the mapping.
 */
#include "serial/RoutingComPort.h"

#include "serial/NetAddress.h"
#include "serial/NetComPort.h"
#include "serial/PortMap.h"
#include "serial/QtComPort.h"

namespace serial {

RoutingComPort::RoutingComPort(const PortMap& map, QObject* parent)
    : ComPort(parent), m_map(map), m_serial(new QtComPort(map, this)),
      m_net(new NetComPort(map, this))
{
    route(m_serial);
    route(m_net);
}

RoutingComPort::~RoutingComPort()
{
    // Runs while both children still exist; QObject deletes them after this body.
    close();
}

void RoutingComPort::route(ComPort* port)
{
    // Only the port that is in use speaks; the other one is closed and silent anyway.
    connect(port, &ComPort::TriggerAvail, this, [this, port](int count) {
        if (port == m_opened)
            Q_EMIT TriggerAvail(count);
    });
    connect(port, &ComPort::ModemStatusChanged, this, [this, port] {
        if (port == m_opened)
            Q_EMIT ModemStatusChanged();
    });
    connect(port, &ComPort::PortLost, this, [this, port](const QString& reason) {
        if (port == m_opened)
            Q_EMIT PortLost(reason);
    });
    connect(port, &ComPort::LineErrors, this, [this, port](qint64 breaks, qint64 framing) {
        if (port == m_opened)
            Q_EMIT LineErrors(breaks, framing);
    });
}

ComPort& RoutingComPort::active() const
{
    if (m_opened)
        return *m_opened;
    if (isNetwork())
        return *m_net;
    return *m_serial;
}

bool RoutingComPort::isNetwork() const
{
    // A port in use keeps its kind even if its number is mapped elsewhere meanwhile.
    if (m_opened)
        return m_opened->isNetwork();
    return looksLikeUrl(devicePath());
}

QString RoutingComPort::devicePath() const
{
    return m_map.devicePath(ComNumber());
}

void RoutingComPort::setRS485Mode(bool on)
{
    ComPort::setRS485Mode(on); // drops RTS through setRTS when on
    if (m_opened)
        m_opened->setRS485Mode(on);
}

void RoutingComPort::setRTS(bool asserted)
{
    m_rts = asserted;
    if (m_opened)
        m_opened->setRTS(asserted);
}

bool RoutingComPort::open()
{
    // Has to come first: with m_opened still set, isNetwork() would answer for the old port
    // instead of the mapping.
    close();
    m_error.clear();
    ComPort& port = isNetwork() ? static_cast<ComPort&>(*m_net) : *m_serial;
    port.setComNumber(ComNumber());
    port.setBaud(Baud());
    port.setParity(parity());
    port.setDataBits(DataBits());
    port.setStopBits(StopBits());
    port.setDTR(DTR());
    port.setHWFlow(HWFlow());
    port.setSWFlow(SWFlow());
    port.setInSize(InSize());
    port.setOutSize(OutSize());
    port.setRS485Mode(RS485Mode());
    // Follows setRS485Mode(), which drops RTS when on and would otherwise undo this value.
    port.setRTS(m_rts);
    // Set before open() so that signals sent during the opening pass the filter in route().
    m_opened = &port;
    if (port.open())
        return true;
    // Copied because errorString() falls back on m_error once m_opened is null.
    m_error = port.errorString();
    // An opening that waits runs the event loop, where something may have opened the port
    // anew: leave that one in place.
    if (m_opened == &port && !port.isOpen())
        m_opened = nullptr;
    return false;
}

void RoutingComPort::close()
{
    if (m_opened)
        m_opened->close();
    m_opened = nullptr;
}

bool RoutingComPort::isOpen() const
{
    // A QtComPort that lost its device has closed itself while m_opened still points to it, so
    // both are checked.
    return m_opened && m_opened->isOpen();
}

QString RoutingComPort::errorString() const
{
    return m_opened ? m_opened->errorString() : m_error;
}

qint64 RoutingComPort::OutBuffUsed() const
{
    return m_opened ? m_opened->OutBuffUsed() : 0;
}

bool RoutingComPort::PutBlock(const QByteArray& data)
{
    if (!m_opened) {
        m_error = tr("COM%1 is not open").arg(ComNumber());
        return false;
    }
    return m_opened->PutBlock(data);
}

void RoutingComPort::FlushOutBuffer()
{
    if (m_opened)
        m_opened->FlushOutBuffer();
}

qint64 RoutingComPort::GetBlock(char* data, qint64 maxLen)
{
    if (!m_opened) {
        m_error = tr("COM%1 is not open").arg(ComNumber());
        return -1;
    }
    return m_opened->GetBlock(data, maxLen);
}

qint64 RoutingComPort::InBuffUsed() const
{
    return m_opened ? m_opened->InBuffUsed() : 0;
}

bool RoutingComPort::CTS() const
{
    return active().CTS();
}

bool RoutingComPort::DSR() const
{
    return active().DSR();
}

bool RoutingComPort::RI() const
{
    return active().RI();
}

bool RoutingComPort::DCD() const
{
    return active().DCD();
}

ComPort* makeComPort(const PortMap& map, QObject* parent)
{
    // The parent owns the port; without one the caller has to delete it.
    return new RoutingComPort(map, parent);
}

} // namespace serial
