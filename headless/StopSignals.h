#pragma once

#include <QObject>

#include <csignal>

class QSocketNotifier;

namespace headless {

// SIGINT and SIGTERM as Qt signals. The handler only writes the signal's number into a pipe
// (write() is async-signal-safe); the event loop reads it and emits caught(), so whatever
// the run does about it happens on its own thread, between two events. The previous
// handlers come back when this object goes. One instance at a time.
class StopSignals : public QObject
{
    Q_OBJECT

public:
    explicit StopSignals(QObject* parent = nullptr);
    ~StopSignals() override;

    // False when the pipe could not be made; the signals then keep their default action.
    bool isActive() const { return m_notifier != nullptr; }

Q_SIGNALS:
    // SIGINT or SIGTERM came; once per signal delivered.
    void caught(int signal);

private:
    void readPipe();

    QSocketNotifier* m_notifier = nullptr;
    struct sigaction m_oldInt
    {
    };
    struct sigaction m_oldTerm
    {
    };
};

} // namespace headless
