#pragma once

#include "monitor/ExchangeLog.h"
#include "serial/LineSettings.h"

#include <QObject>
#include <QRect>

#include <optional>
#include <vector>

class ChecklistPanel;
class TForm1;

// The checklist panel's companion on the window's side: "Log > Checklist...", the panel made
// when first opened over the window's own link, where each exchange began in the log, the line
// the run started from (put back after the run), the panel's place for the kept session. While
// a run is on, the window's requests, the repeat and the finder wait; a port chosen in the
// menu, a lost port or the window's close end it. A child of the window.
class ChecklistCompanion : public QObject
{
    Q_OBJECT

public:
    explicit ChecklistCompanion(TForm1* window);

    static QString busyText();
    void open();
    ChecklistPanel* panel() const { return m_panel; }
    bool running() const;
    // While a run is on a request is refused with the reason in the status bar: true then.
    bool refused();
    // The panel's place: as shown, or as kept from the last run.
    std::optional<QRect> geometry() const;
    void setKeptGeometry(const std::optional<QRect>& kept) { m_keptGeometry = kept; }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    ChecklistPanel* makePanel();
    void runningChanged(bool running);
    void showExchange(qint64 row);

    TForm1* w;
    ChecklistPanel* m_panel = nullptr; // made when first opened
    bool m_shown = false;
    std::vector<monitor::ExchangeLog::Mark> m_marks; // by row
    serial::LineSettings m_startLine;
    std::optional<QRect> m_keptGeometry; // from the kept session
};
