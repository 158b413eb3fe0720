/*
 * Builds the "Log" menu and carries out its commands: clearing the log, switching timestamps and
 * saving to a file in three forms. Each save asks for a path through ask, completes the name if it
 * has no suffix, writes the file and hands the result to saved, which reports a failure or
 * remembers the folder. The text and HTML save works from the log's document, while the CSV and
 * capture saves work from the window's exchange records. An empty path means the user cancelled,
 * and nothing is written.
 */
#include "app/LogMenu.h"
#include "app/Main_Unit1.h"
#include "ui_Main_Unit1.h"

#include "monitor/ExchangeCsv.h"
#include "monitor/ExchangeLog.h"
#include "monitor/LogExport.h"
#include "monitor/PcapWriter.h"
#include "settings/FileAccess.h"

#include <QDateTime>
#include <QDir>
#include <QFileInfo>
#include <QLocale>
#include <QMenu>
#include <QStandardPaths>

LogMenu::LogMenu(TForm1* window) : QObject(window), w(window)
{
    Ui::TForm1* ui = w->ui();
    m_menu = new QMenu(tr("Log"), ui->MainMenu1);
    m_menu->setObjectName(QStringLiteral("LogMenu"));
    ui->MainMenu1->addMenu(m_menu);
    QAction* clear = m_menu->addAction(tr("Clear"));
    QAction* saveAs = m_menu->addAction(tr("Save as..."));
    QAction* saveCsv = m_menu->addAction(tr("Save exchanges as CSV..."));
    QAction* saveCapture = m_menu->addAction(tr("Save capture for Wireshark..."));
    m_menu->addSeparator();
    m_timestamps = m_menu->addAction(tr("Timestamps"));
    m_timestamps->setCheckable(true);

    connect(clear, &QAction::triggered, this, [this] { w->exchangeLog()->clear(); });
    connect(saveAs, &QAction::triggered, this, &LogMenu::saveLogAs);
    connect(saveCsv, &QAction::triggered, this, &LogMenu::saveExchangesCsv);
    connect(saveCapture, &QAction::triggered, this, &LogMenu::saveCapture);
    // Connected to toggled rather than triggered, so a change made through setTimestamps reaches
    // the log and emits changed just as a click does.
    connect(m_timestamps, &QAction::toggled, this, [this](bool on) {
        w->exchangeLog()->setTimestamps(on);
        Q_EMIT changed();
    });
}

bool LogMenu::timestamps() const
{
    return m_timestamps->isChecked();
}

void LogMenu::setTimestamps(bool on)
{
    // Setting the state the item already has emits nothing, so the log is not told again.
    m_timestamps->setChecked(on);
}

QString LogMenu::ask(const QString& caption, const QString& name, const QString& filters,
                     QString* filter)
{
    // The starting folder is looked up at the first save: the documents folder if it exists,
    // otherwise the home folder. Later calls reuse the folder of the last successful save.
    if (m_lastFolder.isEmpty()) {
        m_lastFolder = QStandardPaths::writableLocation(QStandardPaths::DocumentsLocation);
        if (m_lastFolder.isEmpty() || !QFileInfo(m_lastFolder).isDir())
            m_lastFolder = QDir::homePath();
    }
    return w->dialogs().askSaveFile(caption, QDir(m_lastFolder).filePath(name), filters, filter);
}

// The callers pass the writer's result straight in, so the file has been written, or has failed,
// before this runs. A set error means failure.
void LogMenu::saved(const QString& path, const std::optional<QString>& error, const QString& what)
{
    if (error) {
        w->messageBox(tr("The %1 could not be saved to \"%2\".\n%3\nNo file has been written.")
                          .arg(what, QDir::toNativeSeparators(path), *error));
        return;
    }
    // Reached only on success, so a folder that could not be written to is not offered next time.
    m_lastFolder = QFileInfo(path).absolutePath();
}

void LogMenu::saveLogAs()
{
    const QString textFilter = tr("Text files (*.txt)");
    const QString htmlFilter = tr("HTML files, with the colours (*.html *.htm)");
    // Taken once, before the dialog opens, so the suggested file name and the title inside the
    // file carry the same time however long the dialog stays open.
    const QDateTime now = QDateTime::currentDateTime();
    QString filter = textFilter;
    QString path =
        ask(tr("Save the exchange log"),
            monitor::suggestedFileName(QStringLiteral("ModbusLog"), now, QStringLiteral("txt")),
            textFilter + QStringLiteral(";;") + htmlFilter, &filter);
    if (path.isEmpty())
        return;
    // The name's own type wins; a name without one takes the chosen filter's.
    std::optional<monitor::LogFormat> format = monitor::logFormatForFileName(path);
    // With the HTML filter chosen, "bus" becomes "bus.html". A name whose suffix is not recognised
    // keeps it, and the filter decides only the content.
    if (!format) {
        format = filter == htmlFilter ? monitor::LogFormat::Html : monitor::LogFormat::Text;
        if (QFileInfo(path).suffix().isEmpty())
            path += format == monitor::LogFormat::Html ? QStringLiteral(".html")
                                                       : QStringLiteral(".txt");
    }

    monitor::ExchangeLog* log = w->exchangeLog();
    // The save reads the document, so whatever the log has not yet put there would be missing from
    // the file without this.
    log->flush();
    const QString title = QStringLiteral("%1 - exchange log, %2")
                              .arg(QString::fromLatin1(kApplicationTitle),
                                   QLocale::system().toString(now, QLocale::ShortFormat));
    saved(path, monitor::saveLog(*log->document(), path, *format, title), tr("log"));
}

void LogMenu::saveExchangesCsv()
{
    // Filled in because ask takes it, but not used afterwards: there is only one filter to choose.
    QString filter;
    QString path =
        ask(tr("Save the exchanges as CSV"),
            monitor::suggestedFileName(QStringLiteral("ModbusExchanges"),
                                       QDateTime::currentDateTime(), QStringLiteral("csv")),
            tr("CSV files (*.csv)"), &filter);
    if (path.isEmpty())
        return;
    // "run" becomes "run.csv", but "run.2" already has the suffix "2" and is kept as typed; the
    // content is CSV either way.
    if (QFileInfo(path).suffix().isEmpty())
        path += QStringLiteral(".csv");
    saved(path, settings::writeFileAtomically(path, monitor::exchangesCsv(w->exchangeRecords())),
          tr("exchanges"));
}

// The exchanges of the history (those heard, when listening) as a capture; the line's character
// time places each query's first byte.
void LogMenu::saveCapture()
{
    QString filter;
    QString path =
        ask(tr("Save capture for Wireshark (set Modbus/RTU's UDP port to 5020 in "
               "Wireshark's preferences to decode it)"),
            monitor::suggestedFileName(QStringLiteral("ModbusCapture"),
                                       QDateTime::currentDateTime(), QStringLiteral("pcap")),
            tr("Captures for Wireshark, Modbus/RTU on UDP port 5020 (*.pcap)"), &filter);
    if (path.isEmpty())
        return;
    if (QFileInfo(path).suffix().isEmpty())
        path += QStringLiteral(".pcap");
    // One character time, that of the line as it is set at the moment of saving, serves for all
    // the records in the capture.
    saved(path,
          monitor::saveCapture(w->exchangeRecords(), w->link()->line().charTicks() / 1000, path),
          tr("capture"));
}
