#include "Main_Unit1.h"
#include "ui_Main_Unit1.h"

#include "settings/IniSettings.h"
#include "settings/Session.h"

#include <QStatusBar>
#include <QToolButton>

#include <algorithm>

#include "FormCommon.h"

using namespace form;

namespace {

const QColor kWaitingGrey(128, 128, 128);

// Labels whose text the tool changes are described by their object name and carry no name,
// which would hide their text from screen readers.
QLabel* statusLabel(const char* name, QWidget* parent)
{
    auto* label = new QLabel(parent);
    label->setObjectName(QLatin1String(name));
    label->setAccessibleDescription(QLatin1String(name));
    return label;
}

} // namespace

void TForm1::setupSupervision()
{
    QStatusBar* bar = statusBar();
    // The bar's width goes to its texts; the window's edges resize it.
    bar->setSizeGripEnabled(false);
    m_replyVerdict = statusLabel("ReplyVerdict", bar);
    m_faultWarning = statusLabel("FaultWarning", bar);
    m_replyCounters = statusLabel("ReplyCounters", bar);
    // Texts too long for the bar are cut rather than widening the window; the tooltips keep
    // all of them.
    m_replyVerdict->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    for (QLabel* l : {m_replyVerdict, m_faultWarning, m_replyCounters})
        l->setMinimumWidth(100);
    QFont bold = m_faultWarning->font();
    bold.setBold(true);
    m_faultWarning->setFont(bold);
    m_faultWarning->hide();
    auto* reset = new QToolButton(bar);
    reset->setObjectName(QStringLiteral("ResetCounters"));
    reset->setText(tr("Reset"));
    reset->setToolTip(tr("Reset the reply counters to zero"));
    reset->setAutoRaise(true);
    bar->addWidget(m_replyVerdict, 1);
    bar->addPermanentWidget(m_faultWarning);
    bar->addPermanentWidget(m_replyCounters);
    bar->addPermanentWidget(reset);
    connect(reset, &QToolButton::clicked, this, &TForm1::resetReplyCounters);

    for (QCheckBox* box : {m_ui->ChecksumError, m_ui->CommandError, m_ui->LengthError})
        connect(box, &QCheckBox::toggled, this, &TForm1::showFaultWarning);
    showFaultWarning();

    addSupervisionItems();
    connect(m_link->replies(), &monitor::ReplyMonitor::statusDue, this, &TForm1::showStatus);
    connect(m_link, &buslink::Link::exchangeSettled, this, &TForm1::exchangeFinished);
    showStatus();

    // The designed panels keep their sizes: the window grows by the bar.
    resize(width(), height() + bar->sizeHint().height());
}

void TForm1::addSupervisionItems()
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

void TForm1::showNoPortVerdict()
{
    m_link->replies()->showNoPort();
}

void TForm1::showStatus()
{
    const monitor::ReplyMonitor::Status st = m_link->replies()->status();
    setTextIfChanged(m_replyVerdict, st.verdict);
    m_replyVerdict->setToolTip(st.verdictTip);
    QColor colour;
    switch (st.tone) {
    case monitor::ReplyMonitor::Tone::Unset:
        break;
    case monitor::ReplyMonitor::Tone::Waiting:
        colour = kWaitingGrey;
        break;
    case monitor::ReplyMonitor::Tone::Ok:
        colour = kGreen;
        break;
    case monitor::ReplyMonitor::Tone::Fault:
        colour = kRed;
        break;
    }
    // In the tone's colour, as dark or as light as the bar's background needs.
    if (colour.isValid())
        colour = readableOn(colour, statusBar()->palette().color(statusBar()->backgroundRole()));
    if (colour.isValid() && m_replyVerdict->palette().color(QPalette::WindowText) != colour)
        setColour(m_replyVerdict, QPalette::WindowText, colour);
    setTextIfChanged(m_replyCounters, st.counters);
}

void TForm1::resetReplyCounters()
{
    m_link->replies()->resetCounts();
    resetStatistics();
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
    setColour(m_faultWarning, QPalette::WindowText,
              readableOn(kRed, statusBar()->palette().color(statusBar()->backgroundRole())));
    m_faultWarning->setText(tr("Fault injection on: %1").arg(on.join(QStringLiteral(", "))));
    m_faultWarning->setToolTip(m_faultWarning->text());
    m_faultWarning->setVisible(!on.isEmpty());
}

void TForm1::ReplyTimeoutClick()
{
    const auto chosen =
        askNumber({QStringLiteral("ReplyTimeoutDialog"), tr("Reply time-out"),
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
    const auto chosen =
        askNumber({QStringLiteral("SilenceGapDialog"), tr("Silence ending a reply"),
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
    sessionChanged();
}
