#include "Main_Unit1.h"
#include "ui_Main_Unit1.h"

#include "link/Request.h"
#include "message/MessOEMMemo.h"
#include "modbus/Crc16.h"
#include "monitor/ExchangeLog.h"

#include <QGuiApplication>
#include <QMenu>

#include <algorithm>

#include "FormCommon.h"

using namespace form;

// ---------------------------------------------------------------------------------------
// Requests: each button reads its controls into a request value; the link builds, seals
// and sends it.

bool TForm1::compileInto(TMessOEMMemo* memo)
{
    message::Buffer block{};
    qint32 count = 0;
    const message::CompileResult r = memo->CompileWithLength(
        count, m_ui->UserEdit1->text(), m_ui->UserEdit2->text(), MessageCounter, block);
    if (r.overflow) {
        messageBox(buslink::messageOverflowText(r.limit));
        return false;
    }
    std::copy(block.begin(), block.end(), Frame.FrameBuffer.begin());
    Frame.FrameLength = count;
    return true;
}

bool TForm1::buildDone(const modbus::BuildResult& r, const QString& slaveText)
{
    const buslink::BuildMessage m = buslink::buildErrorMessage(r, slaveText);
    if (m.text.isEmpty())
        return r.error == modbus::BuildError::None;
    showBox(m.critical, m.text);
    return false;
}

void TForm1::request(QLineEdit* slave, QPushButton* button, buslink::Request r)
{
    if (sending() || refusedWhileListening())
        return;
    r.slave = slave ? slave->text() : QString();
    r.checksumError = m_ui->ChecksumError->isChecked();
    if (r.kind == buslink::RequestKind::Print || r.kind == buslink::RequestKind::Raw)
        r.block = QByteArray(reinterpret_cast<const char*>(Frame.FrameBuffer.data()),
                             std::max(0, Frame.FrameLength));
    if (buildDone(buslink::buildRequest(r, Frame), r.slave))
        SendLineBySerial(button);
}

void TForm1::printClick(TMessOEMMemo* memo, QLineEdit* slave, QObject* sender)
{
    if (sending() || refusedWhileListening() || !compileInto(memo))
        return;
    buslink::Request r{buslink::RequestKind::Print};
    r.invertBytes = m_ui->CheckBytesOrder->isChecked();
    request(slave, qobject_cast<QPushButton*>(sender), r);
}

void TForm1::Button1Click()
{
    printClick(m_ui->PrinterAOEMMemo, m_ui->SlaveA, m_ui->Button1);
}

void TForm1::Button2Click()
{
    printClick(m_ui->PrinterBOEMMemo, m_ui->SlaveB, m_ui->Button2);
}

void TForm1::Button7Click()
{
    request(m_ui->SlaveA, m_ui->Button7, {buslink::RequestKind::CrLf});
}

void TForm1::Button6Click()
{
    request(m_ui->SlaveB, m_ui->Button6, {buslink::RequestKind::CrLf});
}

void TForm1::BtnStatusAFn03Click()
{
    request(m_ui->SlaveA, m_ui->BtnStatusAFn03, {buslink::RequestKind::Status03});
}

void TForm1::BtnStatusBFn03Click()
{
    request(m_ui->SlaveB, m_ui->BtnStatusBFn03, {buslink::RequestKind::Status03});
}

void TForm1::BtnStatusAFn07Click()
{
    request(m_ui->SlaveA, m_ui->BtnStatusAFn07, {buslink::RequestKind::Status07});
}

void TForm1::BtnStatusBFn07Click()
{
    request(m_ui->SlaveB, m_ui->BtnStatusBFn07, {buslink::RequestKind::Status07});
}

void TForm1::Button3Click()
{
    // The developer panel's boxes are read only when their check box asks for them.
    buslink::Request r{buslink::RequestKind::Fake};
    r.fake = {m_ui->CommandError->isChecked(), m_ui->CommandValue->text(),
              m_ui->LengthError->isChecked(), m_ui->SizeEdit->text()};
    request(m_ui->SlaveB, m_ui->Button3, r);
}

void TForm1::Button4Click()
{
    if (sending() || refusedWhileListening() || !compileInto(m_ui->MessOEMRaw))
        return;
    request(nullptr, m_ui->Button4, {buslink::RequestKind::Raw});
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
    // The "Com port" menu stays open to the operator: a choice there ends the send. The
    // other line settings would change the port under the frame.
    for (QMenu* menu : {m_ui->BaudItem, m_ui->Parity1, m_ui->Adapter1})
        menu->menuAction()->setEnabled(enabled);
}

void TForm1::SendLineBySerial(QObject* Sender)
{
    Q_UNUSED(Sender);
    if (refusedWhileListening())
        return;
    m_link->setReplyTimeout(ReplyTimeout);
    m_link->setSilenceGap(SilenceGap);
    const buslink::SendReport report = m_link->sendFrame(Frame);
    // A send that started has been shown by onSendEnded; a refusal is shown here.
    if (report.status == buslink::SendStatus::Refused)
        showSendReport(report);
}

void TForm1::onSendStarting()
{
    // The finder's tries: its dialog shows them, and holds the window meanwhile.
    if (scanning())
        return;
    setSendControlsEnabled(false);
    QGuiApplication::setOverrideCursor(Qt::WaitCursor);
    m_ui->LabelAnalyse->setText(QString());
    m_ui->LabelStatus->setText(QString());
}

void TForm1::onSendEnded(const buslink::SendReport& report)
{
    if (scanning())
        return;
    QGuiApplication::restoreOverrideCursor();
    setSendControlsEnabled(true);
    // The whole frame was logged as it was handed over: say which part never left.
    if (report.detail.discarded > 0)
        m_log->addNote(buslink::discardedNote(report.detail.discarded, report.frameLength));
    showSendReport(report);
    Q_EMIT sendEnded(report.status == buslink::SendStatus::Sent);
}

void TForm1::showSendReport(const buslink::SendReport& report)
{
    if (!report.message.isEmpty())
        showBox(report.critical, report.message);
}

// ---------------------------------------------------------------------------------------
// Reception and the exchange monitor

void TForm1::ComPort1TriggerAvail(serial::ComPort* CP, int Count)
{
    Q_UNUSED(CP);
    m_link->readAvailable(Count);
}

void TForm1::DispatchExchange(const QByteArray& data, quint8 direction)
{
    m_log->DispatchExchange(data, direction);
    if (direction == quint8(monitor::Direction::Received))
        m_link->replies()->received(data);
}

void TForm1::showAnalysis()
{
    const auto& a = m_log->analyser();
    m_ui->LabelAnalyse->setText(m_log->analysisText());
    setColour(m_ui->LabelAnalyse, QPalette::WindowText, a.ReplyIsError ? kRed : kGreen);
    m_ui->LabelStatus->setText(a.StatusText);
    setColour(m_ui->LabelStatus, QPalette::WindowText, kBlue);
}
