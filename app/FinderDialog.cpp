/*
 * Drives the dialog that searches a line for printers and lets the user take a find over as
 * printer A or B. plan() reads the controls, and both the estimate and startScan() are built on
 * its result; the PrinterFinder then reports by signals to onTrying(), onFound() and onFinished().
 * Counts and the CSV export come from the finder's own list of finds, and each row of the list
 * keeps its index into it. A choice made while a scan runs first cancels the scan and is taken up
 * from onFinished().
 */
#include "app/FinderDialog.h"
#include "ui_FinderDialog.h"

#include "buslink/Link.h"
#include "headless/Expectation.h"
#include "headless/Scan.h"
#include "settings/FileAccess.h"

#include <QDir>
#include <QHeaderView>
#include <QPushButton>

namespace {

// Any letter other than E and O reads as "None". The free functions call FinderDialog::tr() so
// that their texts share the dialog's translation context.
QString parityName(char parity)
{
    switch (parity) {
    case 'E':
        return FinderDialog::tr("Even");
    case 'O':
        return FinderDialog::tr("Odd");
    default:
        return FinderDialog::tr("None");
    }
}

// "8.9 s", "5 min 4 s".
QString duration(qint64 ms)
{
    // Below a minute one decimal is shown: 8940 ms gives "8.9 s".
    if (ms < 60'000)
        return FinderDialog::tr("%1 s").arg(double(ms) / 1000.0, 0, 'f', 1);
    // Whole minutes, then the remainder in whole seconds, cut and not rounded: 304900 ms is 5 min,
    // and the remaining 4900 ms give 4 s.
    return FinderDialog::tr("%1 min %2 s").arg(ms / 60'000).arg(ms % 60'000 / 1000);
}

QString foundCount(qsizetype n)
{
    return n == 1 ? FinderDialog::tr("1 found") : FinderDialog::tr("%1 found").arg(n);
}

// What the list says of a find: the printer's status for a sound reply, else the verdict.
QString findText(const buslink::FinderFind& find)
{
    // A sound reply can still have no status text; the verdict then fills the column, so the cell
    // does not stay blank for that reason.
    if (find.ok()) {
        const QString status = headless::statusText(find.record);
        if (!status.isEmpty())
            return status;
    }
    return find.record.verdict;
}

// Item data role, on column 0, that holds a row's index in m_finder->finds(); onFound() writes it
// and use() reads it.
constexpr int kFindRole = Qt::UserRole;

} // namespace

// The finder is a child of the dialog and is deleted with it. prepare() comes last, as it needs
// the finished controls and the finder.
FinderDialog::FinderDialog(buslink::Link& link, QWidget* parent)
    : QDialog(parent), m_ui(std::make_unique<Ui::FinderDialog>()), m_link(link),
      m_finder(new buslink::PrinterFinder(link, this))
{
    m_ui->setupUi(this);
    setModal(true);
    // Screen readers do not see object names: edit boxes and the list are named by theirs,
    // and the labels whose text changes are described by theirs, with no name to hide
    // the text.
    for (QWidget* w : std::initializer_list<QWidget*>{
             m_ui->FromAddress, m_ui->ToAddress, m_ui->TryTimeout, m_ui->Results, m_ui->Progress})
        w->setAccessibleName(w->objectName());
    for (QLabel* l : {m_ui->ProgressLabel, m_ui->EstimateLabel})
        l->setAccessibleDescription(l->objectName());

    m_ui->Results->header()->setSectionResizeMode(QHeaderView::ResizeToContents);
    m_ui->Results->header()->setStretchLastSection(true);

    connect(m_ui->StartButton, &QPushButton::clicked, this, &FinderDialog::startScan);
    connect(m_ui->CancelButton, &QPushButton::clicked, this, [this] {
        m_finder->cancel();
        setProgressText(tr("Cancelling: the try on the line ends first..."));
    });
    connect(m_ui->CloseButton, &QPushButton::clicked, this, &FinderDialog::reject);
    m_export = new QPushButton(tr("Export CSV..."), this);
    m_export->setObjectName(QStringLiteral("ExportCsv"));
    // Push buttons in a dialog are auto-default, so without this Enter could trigger the export.
    m_export->setAutoDefault(false);
    m_export->setEnabled(false);
    // Placed by looking up the Close button, so it stays directly before it even if the layout
    // gains other buttons.
    m_ui->UseLayout->insertWidget(m_ui->UseLayout->indexOf(m_ui->CloseButton), m_export);
    connect(m_export, &QPushButton::clicked, this, &FinderDialog::exportClicked);
    connect(m_ui->UseA, &QPushButton::clicked, this, [this] { use(false); });
    connect(m_ui->UseB, &QPushButton::clicked, this, [this] { use(true); });
    connect(m_ui->Results, &QTreeWidget::itemSelectionChanged, this,
            &FinderDialog::selectionChanged);

    for (QSpinBox* box : {m_ui->FromAddress, m_ui->ToAddress, m_ui->TryTimeout})
        connect(box, &QSpinBox::valueChanged, this, &FinderDialog::showEstimate);
    // toggled fires when a button is switched on and when it is switched off, so watching the
    // "all" button of each choice covers both directions.
    for (QRadioButton* b : {m_ui->RatesAll, m_ui->ParitiesAll})
        connect(b, &QRadioButton::toggled, this, &FinderDialog::showEstimate);
    connect(m_ui->RequestKind, &QComboBox::currentIndexChanged, this, &FinderDialog::showEstimate);

    connect(m_finder, &buslink::PrinterFinder::trying, this, &FinderDialog::onTrying);
    connect(m_finder, &buslink::PrinterFinder::found, this, &FinderDialog::onFound);
    connect(m_finder, &buslink::PrinterFinder::finished, this, &FinderDialog::onFinished);
    prepare();
}

// Defined here because std::unique_ptr needs the complete Ui::FinderDialog to delete it, and
// ui_FinderDialog.h is included in this place.
FinderDialog::~FinderDialog() = default;

// Brings the texts in line with the port as it is now. It does nothing during a scan, whose
// progress text would otherwise be overwritten.
void FinderDialog::prepare()
{
    if (scanning())
        return;
    showCurrentLine();
    if (m_link.line().com == 0)
        setProgressText(tr("No port open: choose one in Serie > Com port"));
}

void FinderDialog::showCurrentLine()
{
    const serial::LineSettings& line = m_link.line();
    m_ui->RatesCurrent->setText(tr("The current one (%1 baud)").arg(line.baud));
    m_ui->ParitiesCurrent->setText(tr("The current one (%1)").arg(parityName(line.chars.parity)));
    // A com of 0 means that no port is open, so there is nothing to scan on.
    m_ui->StartButton->setEnabled(line.com != 0 && !scanning());
    showEstimate();
}

buslink::FinderPlan FinderDialog::plan() const
{
    const serial::LineSettings& line = m_link.line();
    buslink::FinderPlan p;
    p.firstAddress = m_ui->FromAddress->value();
    p.lastAddress = m_ui->ToAddress->value();
    p.rates = buslink::planRates(line.baud, m_ui->RatesAll->isChecked());
    p.parities = buslink::planParities(line.chars.parity, m_ui->ParitiesAll->isChecked());
    // Depends on the order of the entries in the form: index 1 is status07, and any other index,
    // also -1 for no selection, asks with status03.
    p.request = m_ui->RequestKind->currentIndex() == 1 ? buslink::RequestKind::Status07
                                                       : buslink::RequestKind::Status03;
    p.timeoutMs = m_ui->TryTimeout->value();
    return p;
}

void FinderDialog::showEstimate()
{
    const buslink::FinderPlan p = plan();
    // No tries means that the range is upside down, such as 20 to 5; the time is then not
    // computed.
    if (p.tries() <= 0) {
        m_ui->EstimateLabel->setText(tr("The first address is above the last."));
        return;
    }
    // On a real line every query takes its own line time before its time-out runs.
    m_ui->EstimateLabel->setText(tr("%1 tries; about %2 on a silent line")
                                     .arg(p.tries())
                                     .arg(duration(buslink::lineScanMs(p, m_link.line()))));
}

void FinderDialog::setProgressText(const QString& text)
{
    if (m_ui->ProgressLabel->text() != text)
        m_ui->ProgressLabel->setText(text);
}

// Returns whether a scan has begun. Each refusal leaves its reason in the progress text, except
// when a scan is already running, whose own text stays.
bool FinderDialog::startScan()
{
    if (scanning())
        return false;
    const buslink::FinderPlan p = plan();
    if (p.tries() <= 0) {
        setProgressText(tr("The first address is above the last: nothing to try."));
        return false;
    }
    if (m_link.line().com == 0) {
        setProgressText(tr("No port open: choose one in Serie > Com port"));
        return false;
    }
    m_ui->Results->clear();
    m_export->setEnabled(false);
    m_pendingUse.reset();
    m_lastTry = -1;
    // Set before the finder starts, because onTrying() and onFinished() read the bar's maximum as
    // the total number of tries.
    m_ui->Progress->setRange(0, int(p.tries()));
    m_ui->Progress->setValue(0);
    if (!m_finder->start(p)) {
        setProgressText(tr("The port is busy with a request: try again in a moment."));
        return false;
    }
    // Started only once the finder has accepted the plan; onFinished() reads it for the "Done"
    // text.
    m_elapsed.start();
    setRunning(true);
    return true;
}

void FinderDialog::setRunning(bool running)
{
    m_ui->SearchBox->setEnabled(!running);
    m_ui->StartButton->setEnabled(!running);
    m_ui->CancelButton->setEnabled(running);
    // The Start button has just been disabled, so the keyboard focus is moved to the one button
    // that acts on the running scan.
    if (running)
        m_ui->CancelButton->setFocus();
}

void FinderDialog::onTrying(const buslink::FinderTry& t)
{
    m_lastTry = t.index;
    // index counts from 0, so the bar shows the tries already made while the text names the
    // current one: index 0 of 247 shows an empty bar and "try 1 of 247". Only onFinished() fills
    // the bar.
    m_ui->Progress->setValue(int(t.index));
    m_ui->Progress->setFormat(
        tr("%1 baud, %2, address %3").arg(t.baud).arg(parityName(t.parity)).arg(t.address));
    setProgressText(tr("Trying address %1 at %2 baud, parity %3 (try %4 of %5): %6")
                        .arg(t.address)
                        .arg(t.baud)
                        .arg(parityName(t.parity))
                        .arg(t.index + 1)
                        .arg(m_ui->Progress->maximum())
                        .arg(foundCount(m_finder->finds().size())));
}

// Supplies the file chooser and the message box from outside. Without a chooser, a click on Export
// does nothing.
void FinderDialog::setFileServices(ChooseFile choose, ShowMessage show)
{
    m_chooseFile = std::move(choose);
    m_showMessage = std::move(show);
}

std::optional<QString> FinderDialog::exportTo(const QString& path) const
{
    // An empty result means success; otherwise it holds the text that exportClicked() shows.
    return settings::writeFileAtomically(path, headless::findsCsv(m_finder->finds()));
}

void FinderDialog::exportClicked()
{
    if (!m_chooseFile)
        return;
    const QString path =
        m_chooseFile(tr("Export finds"), QDir::home().filePath(QStringLiteral("finds.csv")),
                     tr("CSV files (*.csv);;All files (*)"));
    // An empty path means that the user has chosen no file.
    if (path.isEmpty())
        return;
    // Path and error go into one arg() call, which replaces both in a single pass, so a "%2"
    // inside the path is not taken for a placeholder.
    if (const auto error = exportTo(path); error && m_showMessage)
        m_showMessage(tr("Export finds"), tr("The finds could not be written to %1:\n%2")
                                              .arg(QDir::toNativeSeparators(path), *error));
}

void FinderDialog::onFound(const buslink::FinderFind& find)
{
    m_export->setEnabled(true);
    auto* item = new QTreeWidgetItem(m_ui->Results);
    item->setText(0, QString::number(find.address));
    item->setText(1, QString::number(find.line.baud));
    item->setText(2, parityName(find.line.chars.parity));
    // The time is optional; without it the column stays blank instead of showing a false 0 ms.
    if (find.record.lastByteMs)
        item->setText(3, tr("%1 ms").arg(*find.record.lastByteMs, 0, 'f', 1));
    item->setText(4, findText(find));
    item->setToolTip(4, find.record.verdict);
    // Relies on the finder having appended the find before it sends the signal: with three finds
    // in the list, this row gets index 2.
    item->setData(0, kFindRole, int(m_finder->finds().size() - 1));
    for (const int c : {0, 1, 3})
        item->setTextAlignment(c, Qt::AlignRight | Qt::AlignVCenter);
    // The first sound answer is the one most likely wanted.
    if (find.ok() && m_ui->Results->selectedItems().isEmpty())
        m_ui->Results->setCurrentItem(item);
}

void FinderDialog::onFinished(buslink::PrinterFinder::End end)
{
    using End = buslink::PrinterFinder::End;
    // Must come before showCurrentLine(): this enables Start in any case, and showCurrentLine()
    // then disables it again if the port is gone.
    setRunning(false);
    const qint64 done = m_finder->triesDone();
    const QString found = foundCount(m_finder->finds().size());
    switch (end) {
    case End::Done:
        // The last onTrying() left the bar one short of its end, as its index counts from 0.
        m_ui->Progress->setValue(m_ui->Progress->maximum());
        m_ui->Progress->setFormat(tr("Done"));
        setProgressText(tr("Done: %1 in %2 tries, %3.")
                            .arg(found)
                            .arg(done)
                            .arg(duration(m_elapsed.elapsed())));
        break;
    case End::Cancelled:
        m_ui->Progress->setFormat(tr("Cancelled"));
        setProgressText(tr("Cancelled after %1 of %2 tries: %3.")
                            .arg(done)
                            .arg(m_ui->Progress->maximum())
                            .arg(found));
        break;
    case End::PortNotOpened:
    case End::PortLost:
    case End::SendFailed:
        m_ui->Progress->setFormat(tr("Stopped"));
        setProgressText(
            tr("Stopped after %1 tries (%2): %3").arg(done).arg(found, m_finder->failure()));
        break;
    }
    selectionChanged();
    showCurrentLine();
    if (const auto pending = std::exchange(m_pendingUse, std::nullopt))
        use(pending->second);
}

void FinderDialog::selectionChanged()
{
    const bool chosen = !m_ui->Results->selectedItems().isEmpty();
    m_ui->UseA->setEnabled(chosen);
    m_ui->UseB->setEnabled(chosen);
}

void FinderDialog::use(bool printerB)
{
    const QList<QTreeWidgetItem*> chosen = m_ui->Results->selectedItems();
    if (chosen.isEmpty())
        return;
    const int index = chosen.first()->data(0, kFindRole).toInt();
    // Guards the index against a list of finds that no longer matches the rows.
    if (index < 0 || index >= m_finder->finds().size())
        return;
    // A copy, so it stays usable whatever the receivers of useFind do to the finder's list.
    const buslink::FinderFind find = m_finder->finds().at(index);
    if (scanning()) {
        // The port is the scan's until it stops; the choice is applied then, on the port as
        // the scan leaves it.
        m_pendingUse = std::make_pair(find, printerB);
        // The pending choice is already stored at this point, so a finish reported from within
        // cancel() would find it.
        m_finder->keepLine();
        m_finder->cancel();
        setProgressText(tr("Stopping the scan to use address %1...").arg(find.address));
        return;
    }
    Q_EMIT useFind(find, printerB);
    // Reads the line again after the signal, so the labels and the estimate show the line as the
    // direct receivers have left it.
    showCurrentLine();
    setProgressText(tr("Printer %1: address %2, %3 baud, parity %4.")
                        .arg(printerB ? QStringLiteral("B") : QStringLiteral("A"))
                        .arg(find.address)
                        .arg(find.line.baud)
                        .arg(parityName(find.line.chars.parity)));
}

// Reached from the Close button and from Escape alike. With the pending choice dropped, a finish
// that arrives after closing does not apply a find.
void FinderDialog::reject()
{
    m_finder->cancel();
    m_pendingUse.reset();
    QDialog::reject();
}
