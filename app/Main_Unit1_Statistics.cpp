#include "app/LogMenu.h"
#include "app/Main_Unit1.h"
#include "app/StatisticsDialog.h"
#include "ui_Main_Unit1.h"

#include "settings/IniSettings.h"

#include <QMenu>
#include <QStatusBar>

#include <algorithm>

// ---------------------------------------------------------------------------------------
// Statistics of the exchanges: the view keeps the figures of every exchange the window's
// requests settle, or that it hears while listening only.

void TForm1::setupStatistics()
{
    m_statsKeeper = new StatisticsKeeper(m_link, this);
    QMenu* menu = m_logMenu->menu();
    menu->addSeparator();
    QAction* open = menu->addAction(tr("Statistics..."));
    open->setObjectName(QStringLiteral("StatisticsItem"));
    open->setStatusTip(tr("Requests, outcomes and response times per slave since the last "
                          "Reset, with a suggested time-out"));
    connect(open, &QAction::triggered, this, &TForm1::StatisticsClick);
}

// The view is made when first asked for; the figures are kept from the start.
void TForm1::StatisticsClick()
{
    if (!m_statistics) {
        m_statistics = new StatisticsDialog(
            m_statsKeeper->figures,
            [this](const QString& caption, const QString& suggested, const QString& filters) {
                return m_dialogs.askSaveFile(caption, suggested, filters, nullptr, m_statistics);
            },
            [this](const QString&, const QString& text) { reportError(text); }, this);
        connect(m_statistics, &StatisticsDialog::resetRequested, this, &TForm1::resetReplyCounters);
        connect(m_statistics, &StatisticsDialog::useAsTimeout, this, &TForm1::useReplyTimeout);
        m_statistics->setAdapterLatency(m_statsKeeper->adapterLatency);
    }
    m_statistics->show();
    m_statistics->raise();
    m_statistics->activateWindow();
}

void TForm1::useReplyTimeout(int ms)
{
    ReplyTimeout = std::clamp(ms, settings::MinReplyTimeout, settings::MaxReplyTimeout);
    m_link->setReplyTimeout(ReplyTimeout);
    save_configuration(SettingsPath);
    statusBar()->showMessage(tr("Reply time-out: %1 ms").arg(ReplyTimeout), 5000);
}
