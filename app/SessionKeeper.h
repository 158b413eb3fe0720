#pragma once

#include "settings/Session.h"

#include <QObject>
#include <QTimer>

class LogMenu;
class RepeatCarrier;
class TForm1;

// The kept session: the messages, the fields and boxes, the window's place and the log's
// choices, read at start-up and written a few seconds after each change and at close, so
// that a crash loses at most those seconds. A child of the window.
class SessionKeeper : public QObject
{
    Q_OBJECT

public:
    SessionKeeper(TForm1* window, LogMenu* log, RepeatCarrier* repeat);

    // Something kept changed: written a few seconds later, with whatever changes meanwhile.
    void changed();
    void save();

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    settings::Session capture() const;
    void apply(const settings::Session& s);
    QString path() const;

    TForm1* w;
    LogMenu* m_log;
    RepeatCarrier* m_repeat;
    settings::Session m_loaded; // the window's place is taken from here until it is shown
    bool m_applying = false;
    bool m_shown = false;
    bool m_saveFailureShown = false; // a failed save is reported once per run
    QTimer m_autosave;
};
