/*
 * Ties the checklist panel to the main window. open() makes the panel once, over the window's own
 * link, and gives it callbacks that read the window's settings when a run needs them. The panel's
 * signals come back here: runningChanged() holds the window's sending during a run and puts the
 * line back afterwards, and the start of an exchange stores a log mark under its row, which
 * showExchange() later turns into a cursor position. An event filter stops a run when the window
 * closes and tells the session when the panel is moved or resized.
 */
#include "app/ChecklistCompanion.h"
#include "app/ChecklistPanel.h"
#include "app/LogMenu.h"
#include "app/Main_Unit1.h"
#include "app/SessionKeeper.h"
#include "ui_Main_Unit1.h"

#include "settings/Session.h"

#include <QEvent>
#include <QFileDialog>
#include <QGuiApplication>
#include <QMenu>
#include <QPlainTextEdit>
#include <QScreen>
#include <QStatusBar>

namespace {

constexpr int kRefusalShownMs = 5000;

} // namespace

ChecklistCompanion::ChecklistCompanion(TForm1* window) : QObject(window), w(window)
{
    w->installEventFilter(this);
    QAction* open = w->m_logMenu->menu()->addAction(tr("Checklist..."));
    open->setObjectName(QStringLiteral("ChecklistItem"));
    open->setStatusTip(tr("Run a checklist step by step on this port and watch each verdict"));
    connect(open, &QAction::triggered, w, &TForm1::ChecklistClick);
}

bool ChecklistCompanion::eventFilter(QObject* watched, QEvent* event)
{
    if (watched == w && event->type() == QEvent::Close && m_panel) {
        // Before the window's close ends the send on the line.
        m_panel->stop();
    } else if (watched == m_panel) {
        if (event->type() == QEvent::Show)
            m_shown = true;
        // Moves and sizes before the first show come from setting the panel up, not from the
        // operator, so they leave the session alone.
        if (m_shown && (event->type() == QEvent::Move || event->type() == QEvent::Resize))
            w->m_session->changed();
    }
    return QObject::eventFilter(watched, event);
}

bool ChecklistCompanion::running() const
{
    return m_panel && m_panel->running();
}

bool ChecklistCompanion::refused()
{
    // Callers ask this before they send: false lets the request go on and shows nothing.
    if (!running())
        return false;
    w->statusBar()->showMessage(busyText(), kRefusalShownMs);
    return true;
}

QString ChecklistCompanion::busyText()
{
    return tr("A checklist is running: the window's requests wait until it ends");
}

std::optional<QRect> ChecklistCompanion::geometry() const
{
    // Until the panel has been shown once the kept place is handed back unchanged, so a session in
    // which it was never opened does not lose it.
    if (m_panel && m_shown)
        return m_panel->geometry();
    return m_keptGeometry;
}

ChecklistPanel* ChecklistCompanion::makePanel()
{
    ChecklistPanel::Services s;
    s.openLine = [this](const serial::LineSettings& line, QString& failure) {
        if (line.com == 0) {
            failure = tr("There is no port to run on: choose one in the Com port menu.");
            return false;
        }
        if (w->m_link->configure(line))
            return true;
        failure = w->m_link->lastOpenFailure();
        return false;
    };
    s.setup = [this] {
        return headless::StepDriver::Setup{w->m_link->line(), w->ReplyTimeout,
                                           w->m_ui->CheckBytesOrder->isChecked()};
    };
    s.refusal = [this] {
        if (w->m_link->listenOnly())
            return buslink::Link::listenOnlyRefusal();
        if (w->sending() || w->scanning())
            return tr("A request is under way: run the checklist once it has ended.");
        return QString();
    };
    // m_panel is read when the dialog is asked for, not here, where it is still null.
    s.chooseSaveFile = [this](const QString& caption, const QString& suggested,
                              const QString& filters) {
        return w->m_dialogs.askSaveFile(caption, suggested, filters, nullptr, m_panel);
    };
    s.chooseOpenFile = [this](const QString& caption, const QString& filters) {
        return QFileDialog::getOpenFileName(m_panel, caption, QString(), filters);
    };
    return new ChecklistPanel(*w->m_link, std::move(s), w);
}

void ChecklistCompanion::open()
{
    if (!m_panel) {
        m_panel = makePanel();
        if (m_keptGeometry) {
            QList<QRect> screens;
            for (const QScreen* screen : QGuiApplication::screens())
                screens << screen->availableGeometry();
            m_panel->setGeometry(settings::fitOnScreens(*m_keptGeometry, screens));
        }
        m_panel->installEventFilter(this);
        connect(m_panel, &ChecklistPanel::runningChanged, this,
                &ChecklistCompanion::runningChanged);
        connect(m_panel, &ChecklistPanel::exchangeStarting, this, [this](qint64 row) {
            auto& marks = m_marks;
            // The vector grows to whatever row arrives: with 3 marks held, row 4 resizes it to 5.
            // A later pass of a loop writes over the same rows, so a double-click leads to the
            // latest pass that reached the row.
            if (size_t(row) >= marks.size())
                marks.resize(size_t(row) + 1);
            marks[size_t(row)] = w->m_log->mark();
        });
        connect(m_panel, &ChecklistPanel::showExchange, this, &ChecklistCompanion::showExchange);
    }
    m_panel->show();
    m_panel->raise();
    m_panel->activateWindow();
}

void ChecklistCompanion::runningChanged(bool running)
{
    if (running) {
        w->stopRepeating();
        m_marks.clear();
        // The panel emits this before it starts its first step, so the line read here is still the
        // window's own.
        m_startLine = w->m_link->line();
        w->setSendControlsEnabled(false);
        w->statusBar()->showMessage(busyText());
        return;
    }
    w->statusBar()->clearMessage();
    // When the window is closing, neither its controls nor its line are touched again.
    if (w->m_closing)
        return;
    w->setSendControlsEnabled(!w->sending());
    // A checklist's port, baud or parity step held for its run only: the window's line again.
    const serial::LineSettings& start = m_startLine;
    // The port is left alone when the line is unchanged and the link is open or shut just as the
    // window has it.
    if (w->m_link->line() == start && w->m_link->isOpen() == w->PortOpen)
        return;
    w->init_rs232(w, start);
}

void ChecklistCompanion::showExchange(qint64 row)
{
    const auto& marks = m_marks;
    const std::optional<int> at = row >= 0 && size_t(row) < marks.size()
                                      ? w->m_log->position(marks[size_t(row)])
                                      : std::nullopt;
    if (!at) {
        w->statusBar()->showMessage(tr("That exchange is no longer in the log."), kRefusalShownMs);
        return;
    }
    QTextCursor cursor(w->m_log->document());
    cursor.setPosition(*at);
    w->m_ui->ExchangeRichEdit->setTextCursor(cursor);
    w->m_ui->ExchangeRichEdit->centerCursor();
}
