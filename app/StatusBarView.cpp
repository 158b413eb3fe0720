#include "app/StatusBarView.h"

#include <QLabel>
#include <QStatusBar>
#include <QToolButton>

#include "app/FormCommon.h"

using namespace form;

namespace {

const QColor kWaitingGrey(128, 128, 128);

QLabel* statusLabel(const char* name, QWidget* parent)
{
    auto* label = new QLabel(parent);
    label->setObjectName(QLatin1String(name));
    label->setAccessibleDescription(QLatin1String(name));
    return label;
}

void setBold(QLabel* label)
{
    QFont bold = label->font();
    bold.setBold(true);
    label->setFont(bold);
}

} // namespace

StatusBarView::StatusBarView(QStatusBar* bar) : QObject(bar), m_bar(bar)
{
    // The bar's width goes to its texts; the window's edges resize it.
    bar->setSizeGripEnabled(false);
    m_verdict = statusLabel("ReplyVerdict", bar);
    m_faultWarning = statusLabel("FaultWarning", bar);
    m_counters = statusLabel("ReplyCounters", bar);
    m_listening = statusLabel("ListenStatus", bar);
    // Texts too long for the bar are cut rather than widening the window; the tooltips keep
    // all of them.
    m_verdict->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    for (QLabel* l : {m_verdict, m_faultWarning, m_counters})
        l->setMinimumWidth(100);
    setBold(m_faultWarning);
    m_faultWarning->hide();
    setBold(m_listening);
    setColour(m_listening, QPalette::WindowText, kBlue);
    m_listening->hide();
    m_reset = new QToolButton(bar);
    m_reset->setObjectName(QStringLiteral("ResetCounters"));
    m_reset->setText(tr("Reset"));
    m_reset->setToolTip(tr("Reset the reply counters to zero"));
    m_reset->setAutoRaise(true);
    bar->addWidget(m_verdict, 1);
    bar->addPermanentWidget(m_faultWarning);
    bar->addPermanentWidget(m_counters);
    bar->addPermanentWidget(m_reset);
    bar->addPermanentWidget(m_listening);
    // A message (a refusal while listening) may be cut by the counters beside it: its tooltip
    // holds it whole while it is shown.
    connect(bar, &QStatusBar::messageChanged, this,
            [this](const QString& text) { m_bar->setToolTip(text); });
}

void StatusBarView::showStatus(const monitor::ReplyMonitor::Status& st)
{
    setTextIfChanged(m_verdict, st.verdict);
    m_verdict->setToolTip(st.verdictTip);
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
        colour = readableOn(colour, m_bar->palette().color(m_bar->backgroundRole()));
    if (colour.isValid() && m_verdict->palette().color(QPalette::WindowText) != colour)
        setColour(m_verdict, QPalette::WindowText, colour);
    setTextIfChanged(m_counters, st.counters);
}

void StatusBarView::showFaultInjection(const QStringList& on)
{
    setColour(m_faultWarning, QPalette::WindowText,
              readableOn(kRed, m_bar->palette().color(m_bar->backgroundRole())));
    m_faultWarning->setText(tr("Fault injection on: %1").arg(on.join(QStringLiteral(", "))));
    m_faultWarning->setToolTip(m_faultWarning->text());
    m_faultWarning->setVisible(!on.isEmpty());
}

void StatusBarView::showListening(bool on, const QString& text, const QString& port)
{
    m_listening->setText(text);
    m_listening->setToolTip(port);
    m_listening->setVisible(on);
}
