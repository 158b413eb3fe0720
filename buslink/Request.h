#pragma once

#include "modbus/Frame.h"
#include "modbus/Requests.h"

#include <QByteArray>
#include <QString>

namespace buslink {

// The requests the tool knows, each as one value: what the window's buttons, a checklist
// step or the finder ask for.
enum class RequestKind {
    Print,    // 10h: the compiled message block
    CrLf,     // 06h: register 0 <- 0D0Ah
    Status03, // 03h: one status register
    Status07, // 07h: exception status
    Raw,      // a hand-written frame; only the CRC is added
    Fake,     // the developer panel's faulty status request
};

struct Request
{
    RequestKind kind = RequestKind::Status03;
    QString slave{}; // as typed; the builders read it (Raw ignores it)
    // Print and Raw: the compiled block, message length low byte first, then the message.
    QByteArray block{};
    bool invertBytes = false;   // Print: the message's bytes swapped pairwise
    bool checksumError = false; // the CRC is falsified on purpose
    modbus::FakeOptions fake{}; // Fake only
};

// Builds the request into frame (sealed with its CRC); on error nothing is sealed.
modbus::BuildResult buildRequest(const Request& request, modbus::Frame& frame);

// "B status03", "A print", "raw": how a request is named in the run outputs.
QString requestName(RequestKind kind);

// What the operator reads when a request could not be built; empty for BuildError::None.
// critical: the slave field holds no integer (an error box), otherwise an information.
struct BuildMessage
{
    QString text;
    bool critical = false;
};
BuildMessage buildErrorMessage(const modbus::BuildResult& result, const QString& slaveText);

// The compiled message did not fit in the buffer.
QString messageOverflowText(int limit);

} // namespace buslink
