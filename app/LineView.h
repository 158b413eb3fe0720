#pragma once

#include "serial/LineSettings.h"

#include <QList>

class QAction;
class QColor;
class QLabel;
class QMainWindow;
namespace Ui {
class TForm1;
}
namespace serial {
class ComPort;
class PortMap;
} // namespace serial

// The line as the window shows it: the "Com port" and rate menus, the parity and adapter
// items, the RTS choice with its warning, the speed label and the modem lamps. It only shows;
// the window's handlers act on the items.
class LineView
{
public:
    LineView(Ui::TForm1* ui, const serial::PortMap& ports) : m_ui(ui), m_ports(ports) {}

    // The port menu rebuilt from the ports listed now. The open port stays when its device is
    // no longer listed (a link removed while it is open), marked as gone. The new items.
    QList<QAction*> fillPortMenu(int current, bool open);
    // The rate menu's items, made once.
    QList<QAction*> fillBaudMenu();
    void showLine(const serial::LineSettings& line);
    void showAdapter(bool usb);
    void showUnavailable(int com);
    void showModemLines(const serial::ComPort& port);
    // The port's device with the adapter's latency timer, in the speed label's tooltip.
    void showLatencyTimer(const QString& device, const QString& timer);

    static void setLamp(QLabel* lamp, const QColor& background, const QColor& text);
    // The window's fonts and colours, the lamps at rest and the splitter's proportions.
    static void applyLook(QMainWindow* window, Ui::TForm1* ui);

private:
    Ui::TForm1* m_ui;
    const serial::PortMap& m_ports;
};
