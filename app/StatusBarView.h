#pragma once

#include "monitor/ReplyMonitor.h"

#include <QObject>

class QLabel;
class QStatusBar;
class QToolButton;

// What the status bar shows: the verdict on the last exchange in its tone's colour, the reply
// counters with their Reset button, the fault injection that is on, and the port listened to.
// Labels whose text the tool changes are described by their object name and carry no name,
// which would hide their text from screen readers.
class StatusBarView : public QObject
{
    Q_OBJECT

public:
    explicit StatusBarView(QStatusBar* bar);

    QToolButton* resetButton() const { return m_reset; }
    void showStatus(const monitor::ReplyMonitor::Status& status);
    // The faults injected into every request, by name; hidden when there are none.
    void showFaultInjection(const QStringList& on);
    void showListening(bool on, const QString& text, const QString& port);

private:
    QStatusBar* m_bar;
    QLabel* m_verdict = nullptr;
    QLabel* m_faultWarning = nullptr;
    QLabel* m_counters = nullptr;
    QToolButton* m_reset = nullptr;
    QLabel* m_listening = nullptr;
};
