#include "Main_Unit1.h"
#include "ui_Main_Unit1.h"

#include "Crc16.h"
#include "ExchangeLog.h"
#include "MessOEMMemo.h"
#include "Requests.h"
#include "Turnaround.h"

#include <QCoreApplication>
#include <QGuiApplication>
#include <QMenu>

#include <algorithm>
#include <utility>

#include "FormCommon.h"

using namespace form;

// ---------------------------------------------------------------------------------------
// Requests

bool TForm1::compileInto(TMessOEMMemo* memo)
{
    message::Buffer block{};
    qint32 count = 0;
    const message::CompileResult r = memo->CompileWithLength(
        count, m_ui->UserEdit1->text(), m_ui->UserEdit2->text(), MessageCounter, block);
    if (r.overflow) {
        messageBox(tr("The message is too long: it compiles to more than %1 bytes.\n"
                      "Nothing has been sent.")
                       .arg(r.limit));
        return false;
    }
    std::copy(block.begin(), block.end(), Frame.FrameBuffer.begin());
    Frame.FrameLength = count;
    return true;
}

bool TForm1::buildDone(const modbus::BuildResult& r, const QString& slaveText)
{
    const int limit = r.limit;
    switch (r.error) {
    case modbus::BuildError::None:
        return true;
    case modbus::BuildError::EmptyMessage:
        messageBox(modbus::emptyMessageText());
        return false;
    case modbus::BuildError::SlaveNotInteger:
        reportError(notAnInteger(slaveText));
        return false;
    case modbus::BuildError::MessageTooLong:
        messageBox(tr("The print message is too long: at most %1 bytes fit in one request.\n"
                      "Nothing has been sent.")
                       .arg(limit));
        return false;
    case modbus::BuildError::RawTooLong:
        messageBox(tr("The raw frame is too long: at most %1 bytes fit before the CRC.\n"
                      "Nothing has been sent.")
                       .arg(limit));
        return false;
    case modbus::BuildError::NegativeFakeLength:
        messageBox(tr("The length in \"Error on Length\" must not be negative.\n"
                      "Nothing has been sent."));
        return false;
    case modbus::BuildError::FakeLengthTooLong:
        messageBox(tr("The length in \"Error on Length\" must not exceed %1.\n"
                      "Nothing has been sent.")
                       .arg(limit));
        return false;
    case modbus::BuildError::NegativeLength:
        messageBox(tr("The message block has a negative length.\nNothing has been sent."));
        return false;
    }
    return false;
}

void TForm1::printClick(TMessOEMMemo* memo, QLineEdit* slave, QObject* sender)
{
    if (m_sending || !compileInto(memo))
        return;
    const auto r = modbus::PrepareToSend(Frame, slave->text(), m_ui->CheckBytesOrder->isChecked(),
                                         m_ui->ChecksumError->isChecked());
    if (buildDone(r, slave->text()))
        SendLineBySerial(sender);
}

void TForm1::Button1Click()
{
    printClick(m_ui->PrinterAOEMMemo, m_ui->SlaveA, m_ui->Button1);
}

void TForm1::Button2Click()
{
    printClick(m_ui->PrinterBOEMMemo, m_ui->SlaveB, m_ui->Button2);
}

void TForm1::request(QLineEdit* slave, QPushButton* button,
                     const std::function<modbus::BuildResult(const QString&, bool)>& build)
{
    if (m_sending)
        return;
    const QString slaveText = slave->text();
    const modbus::BuildResult r = build(slaveText, m_ui->ChecksumError->isChecked());
    if (buildDone(r, slaveText))
        SendLineBySerial(button);
}

void TForm1::Button7Click()
{
    request(m_ui->SlaveA, m_ui->Button7, [this](const QString& slave, bool badCrc) {
        return modbus::PrepareToSend1word(Frame, 0x0D0A, slave, badCrc);
    });
}

void TForm1::Button6Click()
{
    request(m_ui->SlaveB, m_ui->Button6, [this](const QString& slave, bool badCrc) {
        return modbus::PrepareToSend1word(Frame, 0x0D0A, slave, badCrc);
    });
}

void TForm1::BtnStatusAFn03Click()
{
    request(m_ui->SlaveA, m_ui->BtnStatusAFn03, [this](const QString& slave, bool badCrc) {
        return modbus::PrepareToStatusFn03(Frame, slave, badCrc);
    });
}

void TForm1::BtnStatusBFn03Click()
{
    request(m_ui->SlaveB, m_ui->BtnStatusBFn03, [this](const QString& slave, bool badCrc) {
        return modbus::PrepareToStatusFn03(Frame, slave, badCrc);
    });
}

void TForm1::BtnStatusAFn07Click()
{
    request(m_ui->SlaveA, m_ui->BtnStatusAFn07, [this](const QString& slave, bool badCrc) {
        return modbus::PrepareToStatusFn07(Frame, slave, badCrc);
    });
}

void TForm1::BtnStatusBFn07Click()
{
    request(m_ui->SlaveB, m_ui->BtnStatusBFn07, [this](const QString& slave, bool badCrc) {
        return modbus::PrepareToStatusFn07(Frame, slave, badCrc);
    });
}

void TForm1::Button3Click()
{
    // The developer panel's boxes are read only when their check box asks for them.
    request(m_ui->SlaveB, m_ui->Button3, [this](const QString& slave, bool badCrc) {
        const modbus::FakeOptions fake{m_ui->CommandError->isChecked(), m_ui->CommandValue->text(),
                                       m_ui->LengthError->isChecked(), m_ui->SizeEdit->text()};
        return modbus::PrepareToFake(Frame, slave, fake, badCrc);
    });
}

void TForm1::Button4Click()
{
    if (m_sending || !compileInto(m_ui->MessOEMRaw))
        return;
    const auto r = modbus::RawToSend(Frame, m_ui->ChecksumError->isChecked());
    if (buildDone(r, QString()))
        SendLineBySerial(m_ui->Button4);
}

void TForm1::calcule_CRC16()
{
    modbus::calcule_CRC16(Frame, m_ui->ChecksumError->isChecked());
}

void TForm1::setSendControlsEnabled(bool enabled)
{
    for (QWidget* w :
         {static_cast<QWidget*>(m_ui->PanelABottom), static_cast<QWidget*>(m_ui->PanelBBottom),
          static_cast<QWidget*>(m_ui->PanelFake), static_cast<QWidget*>(m_ui->PanelRawBottom),
          static_cast<QWidget*>(m_ui->GroupBoxRTS)})
        w->setEnabled(enabled);
    // The "Com port" menu stays open to the operator: a choice there ends the send
    // (deferUntilSendEnds). The other line settings would change the port under the frame.
    for (QMenu* menu : {m_ui->BaudItem, m_ui->Parity1, m_ui->Adapter1})
        menu->menuAction()->setEnabled(enabled);
}

bool TForm1::deferUntilSendEnds(std::function<void()> command)
{
    if (!m_sending)
        return false;
    m_endSend = true;
    m_afterSend = std::move(command);
    return true;
}

void TForm1::SendLineBySerial(QObject* Sender)
{
    Q_UNUSED(Sender);
    if (!m_sending && !m_port->isOpen())
        showNoPortVerdict();
    if (PortNumber == 0 || m_sending)
        return;
    if (Frame.FrameLength < 1 || Frame.FrameLength > int(Frame.FrameBuffer.size())) {
        messageBox(tr("A frame of %1 bytes cannot be sent (1 to %2 bytes).")
                       .arg(Frame.FrameLength)
                       .arg(Frame.FrameBuffer.size()));
        return;
    }
    m_sending = true;
    setSendControlsEnabled(false);
    QGuiApplication::setOverrideCursor(Qt::WaitCursor);
    m_ui->LabelAnalyse->setText(QString());
    m_ui->LabelStatus->setText(QString());

    serial::TurnaroundSettings ts;
    ts.rtsMode = RtsMode;
    ts.rtsIdleLevel = RtsIdleLevel;
    ts.rtsSendLevel = RtsSendLevel;
    ts.charTicks = CharTicks;
    const QByteArray frame(reinterpret_cast<const char*>(Frame.FrameBuffer.data()),
                           Frame.FrameLength);
    m_endSend = false;
    const serial::SendResult result = serial::sendFrame(
        *m_port, frame, ts, *m_clock, [] { QCoreApplication::processEvents(); },
        [this](const QByteArray& query) {
            DispatchExchange(query, 1);
            superviseQuery(query);
        },
        [this] { return m_closing || m_endSend; }, &serial::processEventsFor);

    QGuiApplication::restoreOverrideCursor();
    setSendControlsEnabled(true);
    m_sending = false;
    m_endSend = false;
    superviseSent(result.outcome == serial::SendOutcome::Sent, result.lastByteOut, result.error);

    switch (result.outcome) {
    case serial::SendOutcome::WriteFailed:
        reportError(result.error);
        break;
    case serial::SendOutcome::FirstWaitTimedOut:
        messageBox(tr("The frame did not start to leave COM%1 within %2 s; it has been "
                      "discarded and RTS is back at its receive level.\nCheck the adapter and "
                      "the flow control.")
                       .arg(PortNumber)
                       .arg(double(serial::firstWaitLimitFor(CharTicks)) / 1e9, 0, 'f', 1));
        break;
    case serial::SendOutcome::DrainTimedOut:
        messageBox(tr("COM%1 (%2) did not take the frame: %3 of its %4 bytes were still waiting "
                      "%5 s after the first had gone.\nThey have been discarded and RTS is back "
                      "at its receive level. Check the adapter, the cable and the flow control.")
                       .arg(PortNumber)
                       .arg(m_portMap.devicePath(PortNumber))
                       .arg(result.discarded)
                       .arg(Frame.FrameLength)
                       .arg(double(serial::drainWaitLimitFor(Frame.FrameLength, CharTicks)) / 1e9,
                            0, 'f', 1));
        break;
    default:
        break;
    }
    Q_EMIT sendEnded(result.outcome == serial::SendOutcome::Sent);
    // A command that ended the send runs now that the frame is out of the way; not when
    // the window is closing.
    if (auto next = std::exchange(m_afterSend, {}); next && !m_closing)
        next();
}

// ---------------------------------------------------------------------------------------
// Reception and the exchange monitor

void TForm1::ComPort1TriggerAvail(serial::ComPort* CP, int Count)
{
    // The port announces everything waiting; it is read in batches of at most 65535
    // bytes, each handed over as it is read.
    qint64 waiting = qMax<qint64>(Count, CP->InBuffUsed());
    while (waiting > 0) {
        RxCount = quint16(qMin<qint64>(waiting, 0xFFFF));
        RxText.resize(RxCount);
        const qint64 got = CP->GetBlock(RxText.data(), RxCount);
        if (got < 0) {
            reportError(CP->errorString());
            return;
        }
        if (got == 0)
            return;
        RxCount = quint16(got);
        RxText.resize(RxCount);
        DispatchExchange(RxText, 0);
        waiting = CP->InBuffUsed();
    }
}

void TForm1::DispatchExchange(const QByteArray& data, quint8 direction)
{
    m_log->DispatchExchange(data, direction);
    if (direction == 0)
        superviseReceived(data);
}

void TForm1::showAnalysis()
{
    const auto& a = m_log->analyser();
    m_ui->LabelAnalyse->setText(a.AnalyseText);
    setColour(m_ui->LabelAnalyse, QPalette::WindowText, a.ReplyIsError ? kRed : kGreen);
    m_ui->LabelStatus->setText(a.StatusText);
    setColour(m_ui->LabelStatus, QPalette::WindowText, kBlue);
}
