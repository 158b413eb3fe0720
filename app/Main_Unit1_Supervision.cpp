#include "app/Main_Unit1.h"
#include "ui_Main_Unit1.h"

#include "app/SessionKeeper.h"
#include "app/StatisticsDialog.h"
#include "app/StatusBarView.h"

#include "settings/IniSettings.h"
#include "settings/Session.h"

// The reply's time-outs, in the "Serie" menu.
void TForm1::addSerieItems()
{
    m_ui->Serie1->addSeparator();
    QAction* timeout = m_ui->Serie1->addAction(tr("Reply time-out..."));
    timeout->setObjectName(QStringLiteral("ReplyTimeoutItem"));
    connect(timeout, &QAction::triggered, this, &TForm1::ReplyTimeoutClick);
    QAction* silence = m_ui->Serie1->addAction(tr("Silence ending a reply..."));
    silence->setObjectName(QStringLiteral("SilenceGapItem"));
    connect(silence, &QAction::triggered, this, &TForm1::SilenceGapClick);
}

bool TForm1::replyPending() const
{
    return m_link->replies()->pending();
}

const QList<monitor::ExchangeRecord>& TForm1::exchangeRecords() const
{
    return m_link->replies()->records();
}

void TForm1::showStatus()
{
    m_bar->showStatus(m_link->replies()->status());
}

void TForm1::resetReplyCounters()
{
    m_link->replies()->resetCounts();
    m_statsKeeper->figures.reset();
    if (m_statistics)
        m_statistics->refresh();
    showStatus();
}

void TForm1::showFaultWarning()
{
    QStringList on;
    if (m_ui->ChecksumError->isChecked())
        on << tr("checksum error");
    if (m_ui->CommandError->isChecked())
        on << tr("error with command #");
    if (m_ui->LengthError->isChecked())
        on << tr("error on length");
    m_bar->showFaultInjection(on);
}

void TForm1::ReplyTimeoutClick()
{
    const auto chosen = m_dialogs.askNumber(
        {QStringLiteral("ReplyTimeoutDialog"), tr("Reply time-out"),
         tr("Longest wait for a reply, in milliseconds (%1 to %2):")
             .arg(settings::MinReplyTimeout)
             .arg(settings::MaxReplyTimeout),
         settings::MinReplyTimeout, settings::MaxReplyTimeout, 100, ReplyTimeout});
    if (!chosen)
        return;
    ReplyTimeout = *chosen;
    // At once for a bus being listened to.
    m_link->setReplyTimeout(ReplyTimeout);
    save_configuration(SettingsPath);
}

// The silence that ends a reply of unknown length. The default, 50 ms, lies well above the
// gaps between the bursts of USB adapters (their latency timers deliver every 1 to 16 ms);
// whatever is chosen, the gap never falls under the RTU standard's 3.5 characters (at 1200
// baud 8N1, 29 ms; at 300 baud, 117 ms).
void TForm1::SilenceGapClick()
{
    const auto chosen = m_dialogs.askNumber(
        {QStringLiteral("SilenceGapDialog"), tr("Silence ending a reply"),
         tr("A reply whose length the request does not tell ends after this much "
            "silence on the line,\nin milliseconds (%1 to %2; never less than 3.5 "
            "characters):")
             .arg(settings::MinSilenceGap)
             .arg(settings::MaxSilenceGap),
         settings::MinSilenceGap, settings::MaxSilenceGap, 10, SilenceGap});
    if (!chosen)
        return;
    SilenceGap = *chosen;
    m_link->setSilenceGap(SilenceGap);
    m_session->changed();
}
