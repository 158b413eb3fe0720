#pragma once

#include <QObject>
#include <QString>

class QAction;
class QMenu;
class TForm1;

// The window's "Log" menu: clearing the exchange log, saving it (text or HTML), the settled
// exchanges as CSV and a capture for Wireshark, and the time stamps. A child of the window.
class LogMenu : public QObject
{
    Q_OBJECT

public:
    explicit LogMenu(TForm1* window);

    QMenu* menu() const { return m_menu; }
    bool timestamps() const;
    void setTimestamps(bool on);

Q_SIGNALS:
    // The time stamps were switched: the session keeps them.
    void changed();

private:
    // Asks where to save, in the folder of the last save (the documents at first).
    QString ask(const QString& caption, const QString& name, const QString& filters,
                QString* filter);
    // A failed save said to the operator; a good one remembers its folder.
    void saved(const QString& path, const std::optional<QString>& error, const QString& what);
    void saveLogAs();
    void saveExchangesCsv();
    void saveCapture();

    TForm1* w;
    QMenu* m_menu = nullptr;
    QAction* m_timestamps = nullptr;
    QString m_lastFolder;
};
