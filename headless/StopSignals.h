#pragma once

#include <QObject>

#include <csignal>
#include <memory>

namespace headless {

// SIGINT and SIGTERM as Qt signals, delivered on the event loop's thread, so whatever the run
// does about them happens on its own thread, between two events. On POSIX the handler only
// writes the signal's number into a pipe that the event loop reads (StopSignals_posix.cpp);
// on Windows Ctrl+C and Ctrl+Break come as SIGINT, and closing the console, logging off and
// shutting down as SIGTERM (StopSignals_win.cpp). What was there before comes back when this
// object goes. One instance at a time.
class StopSignals : public QObject
{
    Q_OBJECT

public:
    explicit StopSignals(QObject* parent = nullptr);
    ~StopSignals() override;

    // False when the hook could not be set; the signals then keep their default action.
    bool isActive() const { return m_hook != nullptr; }

Q_SIGNALS:
    // SIGINT or SIGTERM came; once per signal delivered.
    void caught(int signal);

private:
    struct Hook;
    std::unique_ptr<Hook> m_hook;
};

} // namespace headless
