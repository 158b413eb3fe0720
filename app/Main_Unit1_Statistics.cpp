#include "Main_Unit1.h"
#include "StatisticsDialog.h"
#include "ui_Main_Unit1.h"

#include "settings/IniSettings.h"

#include <QFileDialog>
#include <QMenu>
#include <QStatusBar>

#include <algorithm>

// ---------------------------------------------------------------------------------------
// Statistics of the exchanges: the view keeps the figures of every exchange the window's
// requests settle, or that it hears while listening only.

void TForm1::setupStatistics()
{
    m_statsKeeper = new StatisticsKeeper(this);
    const auto charMs = [this] { return double(m_link->line().charTicks()) / 1e6; };
    connect(m_link, &buslink::Link::exchangeSettled, m_statsKeeper,
            [this, charMs](const monitor::ExchangeRecord& r) { m_statsKeeper->add(r, charMs()); });
    connect(
        m_link, &buslink::Link::exchangeHeard, m_statsKeeper,
        [this, charMs](const monitor::BusExchange& e) { m_statsKeeper->add(e.record, charMs()); });
    connect(m_link, &buslink::Link::sendEnded, this, &TForm1::countNotSent);

    auto* menu = findChild<QMenu*>(QStringLiteral("LogMenu"));
    menu->addSeparator();
    QAction* open = menu->addAction(tr("Statistics..."));
    open->setObjectName(QStringLiteral("StatisticsItem"));
    open->setStatusTip(tr("Requests, outcomes and response times per slave since the last "
                          "Reset, with a suggested time-out"));
    connect(open, &QAction::triggered, this, &TForm1::StatisticsClick);
}

void TForm1::resetStatistics()
{
    m_statsKeeper->figures.reset();
    if (m_statistics)
        m_statistics->refresh();
}

QString TForm1::askSaveFile(const QString& caption, const QString& suggested,
                            const QString& filters, QWidget* parent)
{
    if (m_services.chooseSaveFile)
        return m_services.chooseSaveFile(caption, suggested, filters, nullptr);
    return QFileDialog::getSaveFileName(parent, caption, suggested, filters);
}

// The view is made when first asked for; the figures are kept from the start.
void TForm1::StatisticsClick()
{
    if (!m_statistics) {
        m_statistics = new StatisticsDialog(
            m_statsKeeper->figures,
            [this](const QString& caption, const QString& suggested, const QString& filters) {
                return askSaveFile(caption, suggested, filters, m_statistics);
            },
            [this](const QString&, const QString& text) { showBox(true, text); }, this);
        connect(m_statistics, &StatisticsDialog::resetRequested, this, &TForm1::resetReplyCounters);
        connect(m_statistics, &StatisticsDialog::useAsTimeout, this, &TForm1::useReplyTimeout);
        m_statistics->setAdapterLatency(m_statsKeeper->adapterLatency);
    }
    m_statistics->show();
    m_statistics->raise();
    m_statistics->activateWindow();
}

// A frame that was built but never went out counts as "Not sent"; one refused before it was
// built (no port, a send under way) was no request.
void TForm1::countNotSent(const buslink::SendReport& report)
{
    using buslink::SendStatus;
    if (report.status != SendStatus::TimedOut && report.status != SendStatus::WriteFailed &&
        report.status != SendStatus::Aborted)
        return;
    const modbus::Frame& f = m_link->frame(); // what the last request built
    monitor::ExchangeRecord r;
    r.time = QDateTime::currentDateTime();
    r.port = m_link->portName();
    r.slave = f.FrameLength > 0 ? int(f.FrameBuffer[0]) : -1;
    r.function = f.FrameLength > 1 ? int(f.FrameBuffer[1]) : -1;
    r.outcome = monitor::notSentOutcome();
    r.verdict = report.detail.error.isEmpty() ? report.message : report.detail.error;
    m_statsKeeper->add(r, 0);
}

void TForm1::useReplyTimeout(int ms)
{
    ReplyTimeout = std::clamp(ms, settings::MinReplyTimeout, settings::MaxReplyTimeout);
    m_link->setReplyTimeout(ReplyTimeout);
    save_configuration(SettingsPath);
    statusBar()->showMessage(tr("Reply time-out: %1 ms").arg(ReplyTimeout), 5000);
}
