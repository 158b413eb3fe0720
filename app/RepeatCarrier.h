#pragma once

#include "buslink/RepeatScheduler.h"

#include <QElapsedTimer>
#include <QObject>
#include <QPointer>
#include <QTimer>

class QAbstractButton;
class QAction;
class TForm1;

// "Serie" > "Repeat last request" and "Repeat interval...": the scheduler decides when the
// last request goes again, the menu item and one timer carry it out. A child of the window.
class RepeatCarrier : public QObject
{
    Q_OBJECT

public:
    explicit RepeatCarrier(TForm1* window);

    int interval() const { return m_interval; }
    void setInterval(int ms);
    // The repeat ends, its item unticked.
    void stop();

Q_SIGNALS:
    // The operator chose another interval: the session keeps it.
    void intervalChanged();

private:
    void chooseInterval();
    void requestClicked(QAbstractButton* button);
    void toggled(bool on);
    buslink::RepeatScheduler::Line line() const;
    qint64 now() const { return m_clock.elapsed(); }
    void carry(buslink::RepeatScheduler::Action action);

    TForm1* w;
    QAction* m_repeat = nullptr;
    QAction* m_intervalItem = nullptr;
    int m_interval = 0;
    QPointer<QAbstractButton> m_lastButton;
    buslink::RepeatScheduler m_scheduler;
    QTimer m_timer;
    QElapsedTimer m_clock;
};
