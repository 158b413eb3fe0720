/*
 * Turns a Request value into a frame by handing it to the modbus builder for its kind, and turns a
 * failed build into the text the operator reads. buildRequest returns the builder's BuildResult
 * unchanged; given to buildErrorMessage, that result selects the text and supplies the limit
 * quoted in it. Print and raw requests first load their compiled block into the frame buffer,
 * while the other kinds are built from the request's plain fields. Nothing is kept between calls.
 */
#include "buslink/Request.h"

#include <QCoreApplication>

#include <algorithm>

namespace buslink {

namespace {

QString tr(const char* text)
{
    return QCoreApplication::translate("buslink::Request", text);
}

// The compiled block into the frame buffer, as the builders expect it.
void loadBlock(const QByteArray& block, modbus::Frame& frame)
{
    // The smaller of the two sizes bounds the copy, so a block larger than the frame buffer cannot
    // write past its end. FrameLength then counts the bytes copied, the two length bytes at the
    // front included.
    const qsizetype n = std::min<qsizetype>(block.size(), qsizetype(frame.FrameBuffer.size()));
    std::copy_n(reinterpret_cast<const quint8*>(block.constData()), n, frame.FrameBuffer.begin());
    frame.FrameLength = qint32(n);
}

} // namespace

modbus::BuildResult buildRequest(const Request& r, modbus::Frame& frame)
{
    switch (r.kind) {
    case RequestKind::Print:
        loadBlock(r.block, frame);
        return modbus::PrepareToSend(frame, r.slave, r.invertBytes, r.checksumError);
    case RequestKind::CrLf:
        return modbus::PrepareToSend1word(frame, 0x0D0A, r.slave, r.checksumError);
    case RequestKind::Status03:
        return modbus::PrepareToStatusFn03(frame, r.slave, r.checksumError);
    case RequestKind::Status07:
        return modbus::PrepareToStatusFn07(frame, r.slave, r.checksumError);
    case RequestKind::Raw:
        loadBlock(r.block, frame);
        return modbus::RawToSend(frame, r.checksumError);
    case RequestKind::Fake:
        return modbus::PrepareToFake(frame, r.slave, r.fake, r.checksumError);
    }
    // Reached only when kind holds a value outside the enum, as each case above returns; the frame
    // has not been touched then.
    return {modbus::BuildError::EmptyMessage, 0};
}

QString requestName(RequestKind kind)
{
    switch (kind) {
    case RequestKind::Print:
        return QStringLiteral("print");
    case RequestKind::CrLf:
        return QStringLiteral("crlf");
    case RequestKind::Status03:
        return QStringLiteral("status03");
    case RequestKind::Status07:
        return QStringLiteral("status07");
    case RequestKind::Raw:
        return QStringLiteral("raw");
    case RequestKind::Fake:
        return QStringLiteral("fake");
    }
    return {};
}

QString messageOverflowText(int limit)
{
    return tr("The message is too long: it compiles to more than %1 bytes.\n"
              "Nothing has been sent.")
        .arg(limit);
}

BuildMessage buildErrorMessage(const modbus::BuildResult& r, const QString& slaveText)
{
    const int limit = r.limit;
    switch (r.error) {
    case modbus::BuildError::None:
        return {};
    case modbus::BuildError::EmptyMessage:
        return {modbus::emptyMessageText()};
    case modbus::BuildError::SlaveNotInteger:
        // The one result marked critical. Its text does not go through tr(), so it reads the same
        // in every interface language.
        return {QStringLiteral("'%1' is not a valid integer value").arg(slaveText), true};
    case modbus::BuildError::MessageTooLong:
        return {tr("The print message is too long: at most %1 bytes fit in one request.\n"
                   "Nothing has been sent.")
                    .arg(limit)};
    case modbus::BuildError::RawTooLong:
        return {tr("The raw frame is too long: at most %1 bytes fit before the CRC.\n"
                   "Nothing has been sent.")
                    .arg(limit)};
    case modbus::BuildError::NegativeFakeLength:
        return {tr("The length in \"Error on Length\" must not be negative.\n"
                   "Nothing has been sent.")};
    case modbus::BuildError::FakeLengthTooLong:
        return {tr("The length in \"Error on Length\" must not exceed %1.\n"
                   "Nothing has been sent.")
                    .arg(limit)};
    case modbus::BuildError::NegativeLength:
        return {tr("The message block has a negative length.\nNothing has been sent.")};
    }
    return {};
}

} // namespace buslink
