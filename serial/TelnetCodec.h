#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <QList>

#include <array>

namespace serial {

// Telnet framing (RFC 854, option negotiation as RFC 1143 words it) with the COM port
// option of RFC 2217, for a client talking to a network serial server. Pure: bytes in,
// bytes out; the caller owns the socket.
namespace telnet {

enum Command : quint8 {
    SE = 240,  // end of subnegotiation
    NOP = 241, // the commands from 241 to 249 carry no data: read and dropped
    GA = 249,
    SB = 250, // start of subnegotiation
    WILL = 251,
    WONT = 252,
    DO = 253,
    DONT = 254,
    IAC = 255, // "interpret as command"; doubled when it is data
};

enum Option : quint8 {
    Binary = 0,
    Echo = 1,
    SuppressGoAhead = 3,
    ComPort = 44,
};

// COM port option commands as the client sends them; the server answers and notifies with
// the same code plus ServerOffset (SET-BAUDRATE 1 -> 101, NOTIFY-MODEMSTATE 7 -> 107).
enum ComPortCommand : quint8 {
    Signature = 0,
    SetBaudRate = 1,
    SetDataSize = 2,
    SetParity = 3,
    SetStopSize = 4,
    SetControl = 5,
    NotifyLineState = 6,
    NotifyModemState = 7,
    FlowControlSuspend = 8,
    FlowControlResume = 9,
    SetLineStateMask = 10,
    SetModemStateMask = 11,
    PurgeData = 12,
    ServerOffset = 100,
};

enum ParityValue : quint8 { ParityNone = 1, ParityOdd = 2, ParityEven = 3 };
enum ControlValue : quint8 { RtsOn = 11, RtsOff = 12 };

// NOTIFY-MODEMSTATE: the line levels in the high nibble, their changes in the low one.
enum ModemState : quint8 {
    ModemCts = 0x10,
    ModemDsr = 0x20,
    ModemRi = 0x40,
    ModemDcd = 0x80,
};

// One COM port subnegotiation from the server, its code brought back to the client's
// (a reply to SET-BAUDRATE has command SetBaudRate).
struct ComPortReply
{
    quint8 command = 0;
    QByteArray value;
    bool operator==(const ComPortReply&) const = default;
};

class Codec
{
public:
    // Where an option stands on one side of the connection (RFC 1143's Q method without
    // the queue bit: we never change our mind while a request is out).
    enum class State : quint8 { No, Yes, WantNo, WantYes };

    struct Decoded
    {
        QByteArray data;   // the line's bytes, IAC IAC undoubled
        QByteArray answer; // negotiation answers to send back to the server
        QList<ComPortReply> comPort;
    };

    Codec();

    // What to send once connected: WILL COM-PORT-OPTION, binary both ways, no go-ahead.
    QByteArray start();

    // Reads what the server sent. A command cut off at the end waits for the next call.
    Decoded decode(QByteArrayView in);

    State local(quint8 option) const { return m_us[option]; }
    State remote(quint8 option) const { return m_him[option]; }
    // The server has agreed to COM port control (DO COM-PORT-OPTION).
    bool comPortEnabled() const { return m_us[ComPort] == State::Yes; }
    // The server has refused it (DONT after our WILL).
    bool comPortRefused() const { return m_comPortAnswered && m_us[ComPort] == State::No; }

    // The data with every FFh doubled.
    static QByteArray escape(QByteArrayView data);
    // IAC SB COM-PORT-OPTION command value IAC SE, FFh in the value doubled.
    static QByteArray comPortCommand(quint8 command, QByteArrayView value);
    static QByteArray setBaudRate(quint32 baud);
    static QByteArray setDataSize(int bits);
    static QByteArray setParity(ParityValue parity);
    static QByteArray setStopSize(int bits);
    static QByteArray setControl(quint8 value);
    static QByteArray setModemStateMask(quint8 mask);

private:
    enum class Rx : quint8 { Data, Iac, Verb, Sb, SbIac };

    void negotiate(quint8 verb, quint8 option, QByteArray& answer);
    void endSubnegotiation(Decoded& out);

    std::array<State, 256> m_us{};
    std::array<State, 256> m_him{};
    bool m_comPortAnswered = false;
    Rx m_rx = Rx::Data;
    quint8 m_verb = 0;
    QByteArray m_sb;
};

} // namespace telnet
} // namespace serial
