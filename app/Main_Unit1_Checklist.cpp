#include "app/ChecklistPanel.h"
#include "app/LogMenu.h"
#include "app/Main_Unit1.h"
#include "app/SessionKeeper.h"
#include "ui_Main_Unit1.h"

#include "monitor/ExchangeLog.h"
#include "settings/Session.h"

#include <QEvent>
#include <QFileDialog>
#include <QGuiApplication>
#include <QMenu>
#include <QPlainTextEdit>
#include <QScreen>
#include <QStatusBar>
#include <QTableView>

#include <vector>

namespace {

constexpr int kRefusalShownMs = 5000;

} // namespace

// ---------------------------------------------------------------------------------------
// The checklist panel: a checklist run on the window's own link. While it runs, the window's
// requests, the repeat and the finder wait; a port chosen in the menu, a lost port or the
// window's close end it.

// The panel's companion on the window's side: where each exchange began in the log, the line
// the run started from, and the close and geometry events.
struct TForm1::ChecklistState : QObject
{
    explicit ChecklistState(TForm1* window) : QObject(window), w(window) {}

    bool eventFilter(QObject* watched, QEvent* event) override
    {
        if (watched == w && event->type() == QEvent::Close && w->m_checklist) {
            // Before the window's close ends the send on the line.
            w->m_checklist->stop();
        } else if (watched == w->m_checklist) {
            if (event->type() == QEvent::Show)
                shown = true;
            if (shown && (event->type() == QEvent::Move || event->type() == QEvent::Resize))
                w->m_session->changed();
        }
        return QObject::eventFilter(watched, event);
    }

    TForm1* w;
    bool shown = false;
    std::vector<monitor::ExchangeLog::Mark> marks; // by row
    serial::LineSettings startLine;
};

void TForm1::setupChecklist()
{
    m_checklistState = new ChecklistState(this);
    installEventFilter(m_checklistState);
    QMenu* menu = m_logMenu->menu();
    QAction* open = menu->addAction(tr("Checklist..."));
    open->setObjectName(QStringLiteral("ChecklistItem"));
    open->setStatusTip(tr("Run a checklist step by step on this port and watch each verdict"));
    connect(open, &QAction::triggered, this, &TForm1::ChecklistClick);
}

bool TForm1::checklistRunning() const
{
    return m_checklist && m_checklist->running();
}

bool TForm1::refusedWhileChecklistRuns()
{
    if (!checklistRunning())
        return false;
    statusBar()->showMessage(checklistBusyText(), kRefusalShownMs);
    return true;
}

QString TForm1::checklistBusyText()
{
    return tr("A checklist is running: the window's requests wait until it ends");
}

std::optional<QRect> TForm1::checklistGeometry() const
{
    if (m_checklist && m_checklistState->shown)
        return m_checklist->geometry();
    return m_checklistGeometry;
}

ChecklistPanel* TForm1::makeChecklistPanel()
{
    ChecklistPanel::Services s;
    s.openLine = [this](const serial::LineSettings& line, QString& failure) {
        if (line.com == 0) {
            failure = tr("There is no port to run on: choose one in the Com port menu.");
            return false;
        }
        if (m_link->configure(line))
            return true;
        failure = m_link->lastOpenFailure();
        return false;
    };
    s.setup = [this] {
        return headless::StepDriver::Setup{m_link->line(), ReplyTimeout,
                                           m_ui->CheckBytesOrder->isChecked()};
    };
    s.refusal = [this] {
        if (m_link->listenOnly())
            return buslink::Link::listenOnlyRefusal();
        if (sending() || scanning())
            return tr("A request is under way: run the checklist once it has ended.");
        return QString();
    };
    s.chooseSaveFile = [this](const QString& caption, const QString& suggested,
                              const QString& filters) {
        return m_dialogs.askSaveFile(caption, suggested, filters, nullptr, m_checklist);
    };
    s.chooseOpenFile = [this](const QString& caption, const QString& filters) {
        return QFileDialog::getOpenFileName(m_checklist, caption, QString(), filters);
    };
    return new ChecklistPanel(*m_link, std::move(s), this);
}

void TForm1::ChecklistClick()
{
    if (!m_checklist) {
        m_checklist = makeChecklistPanel();
        if (m_checklistGeometry) {
            QList<QRect> screens;
            for (const QScreen* screen : QGuiApplication::screens())
                screens << screen->availableGeometry();
            m_checklist->setGeometry(settings::fitOnScreens(*m_checklistGeometry, screens));
        }
        m_checklist->installEventFilter(m_checklistState);
        connect(m_checklist, &ChecklistPanel::runningChanged, this,
                &TForm1::checklistRunningChanged);
        connect(m_checklist, &ChecklistPanel::exchangeStarting, this, [this](qint64 row) {
            auto& marks = m_checklistState->marks;
            if (size_t(row) >= marks.size())
                marks.resize(size_t(row) + 1);
            marks[size_t(row)] = m_log->mark();
        });
        connect(m_checklist, &ChecklistPanel::showExchange, this, &TForm1::showChecklistExchange);
    }
    m_checklist->show();
    m_checklist->raise();
    m_checklist->activateWindow();
}

void TForm1::checklistRunningChanged(bool running)
{
    if (running) {
        stopRepeating();
        m_checklistState->marks.clear();
        m_checklistState->startLine = m_link->line();
        setSendControlsEnabled(false);
        statusBar()->showMessage(checklistBusyText());
        return;
    }
    statusBar()->clearMessage();
    if (m_closing)
        return;
    setSendControlsEnabled(!sending());
    // A checklist's port, baud or parity step held for its run only: the window's line again.
    const serial::LineSettings& start = m_checklistState->startLine;
    if (m_link->line() == start && m_link->isOpen() == PortOpen)
        return;
    init_rs232(this, start);
}

void TForm1::showChecklistExchange(qint64 row)
{
    const auto& marks = m_checklistState->marks;
    const std::optional<int> at =
        row >= 0 && size_t(row) < marks.size() ? m_log->position(marks[size_t(row)]) : std::nullopt;
    if (!at) {
        statusBar()->showMessage(tr("That exchange is no longer in the log."), kRefusalShownMs);
        return;
    }
    QTextCursor cursor(m_log->document());
    cursor.setPosition(*at);
    m_ui->ExchangeRichEdit->setTextCursor(cursor);
    m_ui->ExchangeRichEdit->centerCursor();
}
