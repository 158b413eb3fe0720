#include "app/FinderDialog.h"
#include "app/Main_Unit1.h"
#include "ui_Main_Unit1.h"

#include "app/LineView.h"
#include "app/RepeatCarrier.h"

#include "buslink/PrinterFinder.h"

#include <QMenu>

// ---------------------------------------------------------------------------------------
// Field tools: an adapter that echoes what it sends, and the finder of printers whose
// address or line settings are unknown.

void TForm1::addFieldTools()
{
    m_ui->Adapter1->addSeparator();
    m_adapterEcho = m_ui->Adapter1->addAction(tr("Adapter echoes what it sends"));
    m_adapterEcho->setObjectName(QStringLiteral("AdapterEcho"));
    m_adapterEcho->setCheckable(true);
    m_adapterEcho->setStatusTip(
        tr("The adapter copies every query back before the reply: the copy is shown in grey "
           "and only the reply is judged"));
    connect(m_adapterEcho, &QAction::triggered, this, &TForm1::AdapterEchoClick);

    // Below the port's settings, which it tries in turn.
    auto* find = new QAction(tr("Find printers..."), this);
    find->setObjectName(QStringLiteral("FindPrinters"));
    find->setStatusTip(tr("Ask every address for its status, at one rate and parity or at all"));
    connect(find, &QAction::triggered, this, &TForm1::FindPrintersClick);
    const QList<QAction*> items = m_ui->Serie1->actions();
    QAction* next = items.value(items.indexOf(m_ui->Adapter1->menuAction()) + 1);
    QAction* after = m_ui->Serie1->insertSeparator(next);
    m_ui->Serie1->insertAction(after, find);
    m_ui->Serie1->insertSeparator(find);
}

void TForm1::setAdapterEcho(bool on)
{
    m_adapterEcho->setChecked(on);
    m_link->setAdapterEchoes(on);
}

void TForm1::AdapterEchoClick()
{
    m_link->setAdapterEchoes(m_adapterEcho->isChecked());
    if (!LoadingSettings)
        save_configuration(SettingsPath);
}

void TForm1::stopRepeating()
{
    m_repeat->stop();
}

bool TForm1::scanning() const
{
    return m_finder && m_finder->scanning();
}

void TForm1::FindPrintersClick()
{
    if (sending() || refusedWhileListening() || refusedWhileChecklistRuns())
        return;
    stopRepeating();
    if (!m_finder) {
        m_finder = new FinderDialog(*m_link, this);
        connect(m_finder, &FinderDialog::useFind, this, &TForm1::useFoundPrinter);
        m_finder->setFileServices(
            [this](const QString& caption, const QString& suggested, const QString& filters) {
                return m_dialogs.askSaveFile(caption, suggested, filters, nullptr, m_finder);
            },
            [this](const QString&, const QString& text) { reportError(text); });
    }
    m_finder->prepare();
    m_finder->open();
}

void TForm1::useFoundPrinter(const buslink::FinderFind& find, bool printerB)
{
    (printerB ? m_ui->SlaveB : m_ui->SlaveA)->setText(QString::number(find.address));
    // As a click in the Baud and Parity menus: the port on the find's line, the menus ticked,
    // the settings saved. A scan ended by this choice may have left the port on another line.
    serial::LineSettings line = m_link->line();
    const bool sameLine =
        line.baud == find.line.baud && line.chars.parity == find.line.chars.parity;
    if (sameLine && m_link->isOpen() == PortOpen) {
        // The scan kept the port on the find's line: nothing to configure.
        m_lineView->showLine(line);
        save_configuration(SettingsPath);
        return;
    }
    line.baud = find.line.baud;
    line.chars.parity = find.line.chars.parity;
    init_rs232(this, line);
}
