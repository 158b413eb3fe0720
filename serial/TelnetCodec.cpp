#include "serial/TelnetCodec.h"

namespace serial::telnet {

namespace {

// Options we take up on either side; every other one is refused.
bool wanted(quint8 option)
{
    return option == Binary || option == SuppressGoAhead || option == ComPort;
}

// A subnegotiation is a handful of bytes; a server that never ends one cannot make us hold
// more than this.
constexpr qsizetype kMaxSubnegotiation = 256;

QByteArray verb(quint8 v, quint8 option)
{
    const char bytes[] = {char(IAC), char(v), char(option)};
    return QByteArray(bytes, 3);
}

} // namespace

Codec::Codec()
{
    m_us.fill(State::No);
    m_him.fill(State::No);
}

QByteArray Codec::start()
{
    QByteArray out;
    for (const quint8 option : {quint8(ComPort), quint8(Binary), quint8(SuppressGoAhead)}) {
        if (m_us[option] == State::No) {
            m_us[option] = State::WantYes;
            out += verb(WILL, option);
        }
    }
    for (const quint8 option : {quint8(Binary), quint8(SuppressGoAhead)}) {
        if (m_him[option] == State::No) {
            m_him[option] = State::WantYes;
            out += verb(DO, option);
        }
    }
    return out;
}

// RFC 1143, 7: an answer only when the state changes, so that two sides never loop on
// acknowledgements.
void Codec::negotiate(quint8 v, quint8 option, QByteArray& answer)
{
    const bool enable = v == WILL || v == DO;
    const bool ourSide = v == DO || v == DONT; // DO/DONT are about what we do
    State& s = ourSide ? m_us[option] : m_him[option];
    const quint8 yes = ourSide ? WILL : DO;
    const quint8 no = ourSide ? WONT : DONT;
    if (ourSide && option == ComPort)
        m_comPortAnswered = true;
    switch (s) {
    case State::No:
        if (!enable)
            break;
        if (wanted(option)) {
            s = State::Yes;
            answer += verb(yes, option);
        } else {
            answer += verb(no, option);
        }
        break;
    case State::Yes:
        if (!enable) {
            s = State::No;
            answer += verb(no, option);
        }
        break;
    case State::WantNo:
        s = State::No; // a WILL/DO here answers our WONT/DONT in error: the option stays off
        break;
    case State::WantYes:
        s = enable ? State::Yes : State::No;
        break;
    }
}

void Codec::endSubnegotiation(Decoded& out)
{
    // Only the COM port option's server-side codes (100 and up) mean something to a client.
    if (m_sb.size() >= 2 && quint8(m_sb[0]) == ComPort && quint8(m_sb[1]) >= ServerOffset)
        out.comPort.append(ComPortReply{quint8(quint8(m_sb[1]) - ServerOffset), m_sb.mid(2)});
    m_sb.clear();
}

Codec::Decoded Codec::decode(QByteArrayView in)
{
    Decoded out;
    out.data.reserve(in.size());
    for (qsizetype i = 0; i < in.size(); ++i) {
        const char ch = in[i];
        const quint8 b = quint8(ch);
        switch (m_rx) {
        case Rx::Data:
            if (b == IAC)
                m_rx = Rx::Iac;
            else
                out.data.append(ch);
            break;
        case Rx::Iac:
            if (b == IAC) {
                out.data.append(ch);
                m_rx = Rx::Data;
            } else if (b >= WILL) { // WILL, WONT, DO, DONT
                m_verb = b;
                m_rx = Rx::Verb;
            } else if (b == SB) {
                m_sb.clear();
                m_rx = Rx::Sb;
            } else {
                m_rx = Rx::Data; // NOP, GA, BRK, AYT and the like, or a stray SE
            }
            break;
        case Rx::Verb:
            negotiate(m_verb, b, out.answer);
            m_rx = Rx::Data;
            break;
        case Rx::Sb:
            if (b == IAC)
                m_rx = Rx::SbIac;
            else if (m_sb.size() < kMaxSubnegotiation)
                m_sb.append(ch);
            break;
        case Rx::SbIac:
            if (b == IAC) {
                if (m_sb.size() < kMaxSubnegotiation)
                    m_sb.append(ch);
                m_rx = Rx::Sb;
            } else if (b == SE) {
                endSubnegotiation(out);
                m_rx = Rx::Data;
            } else {
                // RFC 854 allows no other command inside a subnegotiation: take it as the
                // end of a malformed one, and the byte as a command of its own.
                m_sb.clear();
                m_rx = Rx::Iac;
                --i;
            }
            break;
        }
    }
    return out;
}

QByteArray Codec::escape(QByteArrayView data)
{
    QByteArray out;
    out.reserve(data.size() + data.count(char(IAC)));
    for (const char ch : data) {
        out.append(ch);
        if (quint8(ch) == IAC)
            out.append(ch);
    }
    return out;
}

QByteArray Codec::comPortCommand(quint8 command, QByteArrayView value)
{
    const char head[] = {char(IAC), char(SB), char(ComPort), char(command)};
    QByteArray out(head, 4);
    out += escape(value);
    out += char(IAC);
    out += char(SE);
    return out;
}

QByteArray Codec::setBaudRate(quint32 baud)
{
    // Four bytes, network order.
    const char value[] = {char(baud >> 24), char(baud >> 16), char(baud >> 8), char(baud)};
    return comPortCommand(SetBaudRate, QByteArrayView(value, 4));
}

QByteArray Codec::setDataSize(int bits)
{
    return comPortCommand(SetDataSize, QByteArray(1, char(bits)));
}

QByteArray Codec::setParity(ParityValue parity)
{
    return comPortCommand(SetParity, QByteArray(1, char(parity)));
}

QByteArray Codec::setStopSize(int bits)
{
    return comPortCommand(SetStopSize, QByteArray(1, char(bits)));
}

QByteArray Codec::setControl(quint8 value)
{
    return comPortCommand(SetControl, QByteArray(1, char(value)));
}

QByteArray Codec::setModemStateMask(quint8 mask)
{
    return comPortCommand(SetModemStateMask, QByteArray(1, char(mask)));
}

} // namespace serial::telnet
