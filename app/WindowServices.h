#pragma once

// What the window needs from its surroundings, and the dialogs it opens through them.

#include "serial/Clock.h"
#include "serial/ComPort.h"
#include "serial/PortMap.h"

#include <QObject>
#include <QString>
#include <functional>
#include <optional>

// A whole number the window asks the operator for: the dialog's object name, title and
// label, the allowed range, the spin step and the value now in use.
struct NumberQuestion
{
    QString objectName;
    QString title;
    QString label;
    int min = 0;
    int max = 0;
    int step = 1;
    int current = 0;
};

// What the window needs from its surroundings. The defaults are the real system; tests
// swap in a fake port probe, a simulated port, a message recorder or the answers to its
// dialogs.
struct TForm1Services
{
    serial::PortMap::Probe portProbe; // default: the system's ports
    // The system's ports with maker, product and serial number; wins over portProbe.
    serial::PortMap::InfoProbe portInfoProbe;
    std::function<serial::ComPort*(const serial::PortMap&, QObject* parent)> makePort;
    // Shows a message to the operator: title and text. Default: a modal message box.
    std::function<void(const QString& title, const QString& text)> showMessage;
    // Asks where to save: caption, suggested path and filters in; the chosen path out (empty:
    // cancelled) and the chosen filter in *selectedFilter. Default: the file dialog.
    std::function<QString(const QString& caption, const QString& suggested, const QString& filters,
                          QString* selectedFilter)>
        chooseSaveFile;
    // Asks for a number; nothing when cancelled. Default: an input dialog.
    std::function<std::optional<int>(const NumberQuestion& question)> askNumber;
    serial::Clock* clock = nullptr; // default: steady clock
    // From the command line. A port for this run only ("COM3" or a device path; the settings
    // file's Com is left as it is), another settings file, and a session started from the
    // design's defaults. Empty / false: the normal behaviour.
    QString portOverride;
    QString settingsPath;
    bool freshSession = false;
    // Where the USB adapters' latency timers are read; default: /sys.
    QString sysfsRoot;
};

class QWidget;

// The window's messages and questions: through TForm1Services where a test answers them,
// the standard dialogs otherwise.
class OperatorDialogs
{
public:
    OperatorDialogs(const TForm1Services& services, QWidget* parent)
        : m_services(services), m_parent(parent)
    {
    }

    // A message as plain text (it may carry device and file paths): an error or a notice.
    void tell(bool critical, const QString& text) const;
    // The number the operator chose; nothing when cancelled or unchanged.
    std::optional<int> askNumber(const NumberQuestion& question) const;
    // Where to save: the chosen path (empty: cancelled), the chosen filter in *selectedFilter.
    QString askSaveFile(const QString& caption, const QString& suggested, const QString& filters,
                        QString* selectedFilter = nullptr, QWidget* parent = nullptr) const;

private:
    const TForm1Services& m_services;
    QWidget* m_parent;
};
