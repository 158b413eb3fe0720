#include "app/Main_Unit1.h"
#include "ui_Main_Unit1.h"

#include "buslink/Request.h"
#include "message/MessOEMMemo.h"
#include "monitor/ExchangeLog.h"
#include "monitor/ReplyMonitor.h"

#include <QGuiApplication>
#include <QMenu>

#include <algorithm>

#include "app/FormCommon.h"

using namespace form;

// ---------------------------------------------------------------------------------------
// Requests: each button reads its controls into a request value; the link builds, seals
// and sends it.

bool TForm1::compileInto(TMessOEMMemo* memo, buslink::Request& r)
{
    message::Buffer block{};
    qint32 count = 0;
    const message::CompileResult c = memo->CompileWithLength(
        count, m_ui->UserEdit1->text(), m_ui->UserEdit2->text(), MessageCounter, block);
    if (c.overflow) {
        messageBox(buslink::messageOverflowText(c.limit));
        return false;
    }
    r.block = QByteArray(reinterpret_cast<const char*>(block.data()),
                         std::clamp(count, 0, qint32(block.size())));
    return true;
}

void TForm1::request(QLineEdit* slave, buslink::Request r)
{
    if (sending() || refusedWhileListening() || refusedWhileChecklistRuns())
        return;
    r.slave = slave ? slave->text() : QString();
    r.checksumError = m_ui->ChecksumError->isChecked();
    SendLineBySerial(r);
}

void TForm1::printClick(TMessOEMMemo* memo, QLineEdit* slave)
{
    buslink::Request r{buslink::RequestKind::Print};
    if (sending() || refusedWhileListening() || refusedWhileChecklistRuns() ||
        !compileInto(memo, r))
        return;
    r.invertBytes = m_ui->CheckBytesOrder->isChecked();
    request(slave, r);
}

void TForm1::Button1Click()
{
    printClick(m_ui->PrinterAOEMMemo, m_ui->SlaveA);
}

void TForm1::Button2Click()
{
    printClick(m_ui->PrinterBOEMMemo, m_ui->SlaveB);
}

void TForm1::Button7Click()
{
    request(m_ui->SlaveA, {buslink::RequestKind::CrLf});
}

void TForm1::Button6Click()
{
    request(m_ui->SlaveB, {buslink::RequestKind::CrLf});
}

void TForm1::BtnStatusAFn03Click()
{
    request(m_ui->SlaveA, {buslink::RequestKind::Status03});
}

void TForm1::BtnStatusBFn03Click()
{
    request(m_ui->SlaveB, {buslink::RequestKind::Status03});
}

void TForm1::BtnStatusAFn07Click()
{
    request(m_ui->SlaveA, {buslink::RequestKind::Status07});
}

void TForm1::BtnStatusBFn07Click()
{
    request(m_ui->SlaveB, {buslink::RequestKind::Status07});
}

void TForm1::Button3Click()
{
    // The developer panel's boxes are read only when their check box asks for them.
    buslink::Request r{buslink::RequestKind::Fake};
    r.fake = {m_ui->CommandError->isChecked(), m_ui->CommandValue->text(),
              m_ui->LengthError->isChecked(), m_ui->SizeEdit->text()};
    request(m_ui->SlaveB, r);
}

void TForm1::Button4Click()
{
    buslink::Request r{buslink::RequestKind::Raw};
    if (sending() || refusedWhileListening() || refusedWhileChecklistRuns() ||
        !compileInto(m_ui->MessOEMRaw, r))
        return;
    request(nullptr, r);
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

void TForm1::SendLineBySerial(const buslink::Request& r)
{
    if (refusedWhileListening())
        return;
    m_link->setReplyTimeout(ReplyTimeout);
    m_link->setSilenceGap(SilenceGap);
    // The link builds the frame in the one buffer every request goes through: a length
    // falsified beyond what was built sends what earlier requests left there.
    const buslink::SendReport report = m_link->send(r);
    // A send that started has been shown by onSendEnded; a refusal is shown here.
    if (report.status == buslink::SendStatus::Refused)
        showSendReport(report);
}

void TForm1::onSendStarting()
{
    // The finder's tries and a checklist's steps: their own views show them, and the window's
    // controls are held for the whole scan or run.
    if (scanning() || checklistRunning())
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
    // The whole frame was logged as it was handed over: say which part never left.
    if (report.detail.discarded > 0)
        m_log->addNote(buslink::discardedNote(report.detail.discarded, report.frameLength));
    if (checklistRunning())
        return;
    QGuiApplication::restoreOverrideCursor();
    setSendControlsEnabled(true);
    showSendReport(report);
    Q_EMIT sendEnded(report.status == buslink::SendStatus::Sent);
}

void TForm1::showSendReport(const buslink::SendReport& report)
{
    if (!report.message.isEmpty())
        m_dialogs.tell(report.critical, report.message);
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
    setTextIfChanged(m_ui->LabelAnalyse, m_log->analysisText());
    setColour(m_ui->LabelAnalyse, QPalette::WindowText, a.ReplyIsError ? kRed : kGreen);
    setTextIfChanged(m_ui->LabelStatus, a.StatusText);
    setColour(m_ui->LabelStatus, QPalette::WindowText, kBlue);
}
