#pragma once

#include <QObject>

class QAction;
class StatusBarView;
class TForm1;
namespace monitor {
struct BusFrame;
}

// "Serie" > "Listen only": the link frames and judges what another master and the printers
// say; the log shows each frame heard and the status bar the verdicts, as for the window's own
// requests. Off at every start and kept nowhere. A child of the window.
class ListenSwitch : public QObject
{
    Q_OBJECT

public:
    ListenSwitch(TForm1* window, StatusBarView* bar);

    void setOn(bool on);
    // While listening a request is refused with the reason in the status bar: true then.
    bool refused();

private:
    void showState();
    void showHeardFrame(const monitor::BusFrame& frame);

    TForm1* w;
    StatusBarView* m_bar;
    QAction* m_item = nullptr;
};
