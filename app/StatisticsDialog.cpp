/*
 * Collects the link's exchanges into statistics and shows them as a table, two plots and a
 * suggested time-out. StatisticsKeeper turns signals of the link into add() calls.
 * StatisticsDialog compares the statistics' generation with the one it last showed and, when they
 * differ, runs refresh(): fillTable() rebuilds the rows, then showChosen() brings the plots and
 * the suggestion in line with the selected row. The selection is the dialog's one piece of
 * steering state: an empty slave number stands for the whole line throughout.
 */
#include "app/StatisticsDialog.h"

#include "buslink/Link.h"

#include "app/StatisticsPlots.h"

#include "settings/FileAccess.h"

#include <QDialogButtonBox>
#include <QDir>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLocale>
#include <QPushButton>
#include <QSplitter>
#include <QTableWidget>
#include <QTimer>
#include <QVBoxLayout>

#include <iterator>

namespace {

// A label whose text the view changes: screen readers find it by its description and read its
// text, which an accessible name would hide.
QLabel* changingLabel(const char* name, QWidget* parent)
{
    auto* l = new QLabel(parent);
    l->setObjectName(QLatin1String(name));
    l->setAccessibleDescription(QLatin1String(name));
    return l;
}

// Short titles, so that the table fits the view's width; the tooltips say the rest.
const std::pair<const char*, const char*> kColumns[] = {
    {QT_TRANSLATE_NOOP("StatisticsDialog", "Slave"), ""},
    {QT_TRANSLATE_NOOP("StatisticsDialog", "Requests"), "OK + faults + not sent"},
    {QT_TRANSLATE_NOOP("StatisticsDialog", "OK"), "Sound replies; a broadcast counts as OK"},
    {QT_TRANSLATE_NOOP("StatisticsDialog", "No reply"), ""},
    {QT_TRANSLATE_NOOP("StatisticsDialog", "CRC errors"), ""},
    {QT_TRANSLATE_NOOP("StatisticsDialog", "Exceptions"), ""},
    {QT_TRANSLATE_NOOP("StatisticsDialog", "Other faults"),
     "Wrong slave or function, unexpected length, incomplete, echo differs, port lost"},
    {QT_TRANSLATE_NOOP("StatisticsDialog", "Not sent"), "Built, but the frame did not go out"},
    {QT_TRANSLATE_NOOP("StatisticsDialog", "Min"), "Shortest response time, ms"},
    {QT_TRANSLATE_NOOP("StatisticsDialog", "Median"), "Median response time, ms"},
    {QT_TRANSLATE_NOOP("StatisticsDialog", "95%"), "95th percentile of the response times, ms"},
    {QT_TRANSLATE_NOOP("StatisticsDialog", "Max"), "Longest response time, ms"},
    {QT_TRANSLATE_NOOP("StatisticsDialog", "Time-out"), "Suggested reply time-out, ms"},
    {QT_TRANSLATE_NOOP("StatisticsDialog", "Last fault"), ""},
};

// The line's row carries the marker StatisticsRow::Line in place of a slave number, so its first
// cell gets words instead.
QStringList rowTexts(const monitor::StatisticsRow& r)
{
    QStringList texts = monitor::statisticsTextFields(r);
    if (r.slave == monitor::StatisticsRow::Line)
        texts[0] = QObject::tr("Whole line");
    return texts;
}

} // namespace

// Three sources feed the same add(): exchanges of our own, exchanges overheard on the bus, and
// frames that did not go out.
StatisticsKeeper::StatisticsKeeper(buslink::Link* link, QObject* parent) : QObject(parent)
{
    // Read at each signal rather than once, so a change of the line's settings counts from the
    // next exchange on. The division turns ticks into milliseconds: 1,000,000 ticks give 1.0.
    const auto charMs = [link] { return double(link->line().charTicks()) / 1e6; };
    connect(link, &buslink::Link::exchangeSettled, this,
            [this, charMs](const monitor::ExchangeRecord& r) { add(r, charMs()); });
    connect(link, &buslink::Link::exchangeHeard, this,
            [this, charMs](const monitor::BusExchange& e) { add(e.record, charMs()); });
    connect(link, &buslink::Link::sendEnded, this, [this, link](const buslink::SendReport& report) {
        // notSentRecord() yields a record only for some reports; the others add nothing. No
        // character time applies to a frame that was not sent, hence 0.
        if (const auto record = link->notSentRecord(report))
            add(*record, 0);
    });
}

StatisticsDialog::StatisticsDialog(const monitor::ExchangeStatistics& statistics,
                                   ChooseFile chooseFile, ShowMessage showMessage, QWidget* parent)
    : QDialog(parent), m_chooseFile(std::move(chooseFile)), m_showMessage(std::move(showMessage)),
      m_statistics(statistics), m_since(changingLabel("StatisticsSince", this)),
      m_latency(changingLabel("AdapterLatency", this)), m_table(new QTableWidget(this)),
      m_suggestion(changingLabel("SuggestedTimeout", this)),
      m_use(new QPushButton(tr("Use as time-out"), this)), m_plot(new ResponseTimePlot(this)),
      m_histogram(new ResponseTimeHistogram(this)), m_tick(new QTimer(this))
{
    setObjectName(QStringLiteral("StatisticsDialog"));
    setWindowTitle(tr("Statistics"));
    m_table->setObjectName(QStringLiteral("StatisticsTable"));
    m_table->setAccessibleName(QStringLiteral("StatisticsTable"));
    // The columns follow kColumns, and fillTable() puts text c of a row into column c, so the
    // order of kColumns must match that of statisticsTextFields().
    m_table->setColumnCount(int(std::size(kColumns)));
    for (int c = 0; c < m_table->columnCount(); ++c) {
        auto* title = new QTableWidgetItem(tr(kColumns[c].first));
        // An empty second string means the title explains itself and gets no tooltip.
        if (*kColumns[c].second)
            title->setToolTip(tr(kColumns[c].second));
        m_table->setHorizontalHeaderItem(c, title);
    }
    m_table->verticalHeader()->hide();
    m_table->horizontalHeader()->setStretchLastSection(true);
    m_table->setEditTriggers(QAbstractItemView::NoEditTriggers);
    m_table->setSelectionBehavior(QAbstractItemView::SelectRows);
    // With one row at most selected, chosenSlave() can take the slave from whichever selected cell
    // comes first.
    m_table->setSelectionMode(QAbstractItemView::SingleSelection);
    m_plot->setObjectName(QStringLiteral("ResponseTimePlot"));
    m_plot->setAccessibleName(tr("Response times over time"));
    m_histogram->setObjectName(QStringLiteral("ResponseTimeHistogram"));
    m_histogram->setAccessibleName(tr("Histogram of response times"));
    m_use->setObjectName(QStringLiteral("UseAsTimeout"));

    auto* rule = new QLabel(monitor::suggestedTimeoutRule(), this);
    rule->setObjectName(QStringLiteral("SuggestionRule"));
    rule->setWordWrap(true);
    auto* plots = new QSplitter(Qt::Horizontal, this);
    plots->addWidget(m_plot);
    plots->addWidget(m_histogram);
    // Extra width is shared 2 to 1 between the plot and the histogram; below, extra height goes 1
    // to 2 between the table and the plots.
    plots->setStretchFactor(0, 2);
    plots->setStretchFactor(1, 1);
    auto* split = new QSplitter(Qt::Vertical, this);
    split->addWidget(m_table);
    split->addWidget(plots);
    split->setStretchFactor(0, 1);
    split->setStretchFactor(1, 2);

    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Close, this);
    QPushButton* reset = buttons->addButton(tr("Reset"), QDialogButtonBox::ResetRole);
    QPushButton* exportCsv = buttons->addButton(tr("Export CSV..."), QDialogButtonBox::ActionRole);
    auto* suggestionRow = new QHBoxLayout;
    suggestionRow->addWidget(m_suggestion, 1);
    suggestionRow->addWidget(m_use);
    auto* layout = new QVBoxLayout(this);
    layout->addWidget(m_since);
    layout->addWidget(m_latency);
    // Takes no room until setAdapterLatency() brings a text.
    m_latency->hide();
    layout->addWidget(split, 1);
    layout->addLayout(suggestionRow);
    layout->addWidget(rule);
    layout->addWidget(buttons);
    resize(900, 560);

    // The Close button has the reject role, so its click arrives as rejected.
    connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
    connect(reset, &QPushButton::clicked, this, &StatisticsDialog::resetRequested);
    connect(exportCsv, &QPushButton::clicked, this, &StatisticsDialog::exportClicked);
    connect(m_use, &QPushButton::clicked, this, [this] {
        // The suggestion is worked out again at the click, so it belongs to the row chosen then;
        // if there is none by now, nothing is emitted.
        if (const auto ms = suggestion())
            Q_EMIT useAsTimeout(*ms);
    });
    connect(m_table, &QTableWidget::itemSelectionChanged, this, &StatisticsDialog::showChosen);
    // Twice a second: a poll every 20 ms would otherwise sort the times 50 times a second.
    m_tick->setInterval(500);
    // A hidden dialog does no work, and a visible one only when the generation has moved on since
    // the last refresh.
    connect(m_tick, &QTimer::timeout, this, [this] {
        if (isVisible() && m_shown != m_statistics.generation())
            refresh();
    });
    m_tick->start();
    // Fills the table before the first show, so a row is chosen and the suggestion and its button
    // have a state from the start.
    refresh();
}

// The tick skips a hidden dialog, so whatever was added meanwhile is caught up with here.
void StatisticsDialog::showEvent(QShowEvent* event)
{
    QDialog::showEvent(event);
    refresh();
}

void StatisticsDialog::setAdapterLatency(const QString& text)
{
    m_latency->setText(text);
    // An empty text hides the label altogether, so no blank line is left in the layout.
    m_latency->setVisible(!text.isEmpty());
}

void StatisticsDialog::refresh()
{
    // Noted on every refresh, whoever asked for it, so the next tick does not repeat the work.
    m_shown = m_statistics.generation();
    const QDateTime since = m_statistics.since();
    m_since->setText(since.isValid()
                         ? tr("Since %1 (response times in ms, to the reply's last byte)")
                               .arg(QLocale().toString(since, QLocale::ShortFormat))
                         : tr("No exchange yet"));
    fillTable();
    // Called directly because fillTable() blocks the table's signals, and itemSelectionChanged
    // would not bring it about.
    showChosen();
}

// Rewrites the cells in place and restores the selection by slave number, since a slave's row
// index can shift when rows are added.
void StatisticsDialog::fillTable()
{
    // The row chosen stays chosen: by its slave, the whole line's by default.
    const std::optional<int> chosen = chosenSlave();
    const QList<monitor::StatisticsRow> rows = m_statistics.rows();
    // Setting the row count and selecting a row would otherwise emit itemSelectionChanged and
    // redraw the plots in the middle of the filling.
    const QSignalBlocker quiet(m_table);
    m_table->setRowCount(int(rows.size()));
    // The last row is the fallback: with 4 rows select starts at 3. It stands when nothing or the
    // whole line was chosen, and when the chosen slave is no longer among the rows, as after a
    // reset.
    int select = int(rows.size()) - 1;
    for (int r = 0; r < rows.size(); ++r) {
        const QStringList texts = rowTexts(rows[r]);
        for (int c = 0; c < texts.size(); ++c) {
            QTableWidgetItem* item = m_table->item(r, c);
            // Cells are made once and reused; the table owns them after setItem().
            if (!item) {
                item = new QTableWidgetItem;
                m_table->setItem(r, c, item);
            }
            item->setText(texts[c]);
            // Each cell carries the slave number, as the text in the first one may be words.
            item->setData(Qt::UserRole, rows[r].slave);
            // The last column, the fault in words, is left-aligned and the rest right-aligned.
            // With 14 texts, c = 12 gives 13 < 14 and goes right, c = 13 gives 14 < 14 and goes
            // left.
            item->setTextAlignment(Qt::AlignVCenter |
                                   (c + 1 < texts.size() ? Qt::AlignRight : Qt::AlignLeft));
        }
        if (chosen && rows[r].slave == *chosen)
            select = r;
    }
    m_table->selectRow(select);
    m_table->resizeColumnsToContents();
}

// Empty in two cases, when no row is selected and when the whole line's row is; callers treat both
// as the whole line.
std::optional<int> StatisticsDialog::chosenSlave() const
{
    const QList<QTableWidgetItem*> items = m_table->selectedItems();
    if (items.isEmpty())
        return std::nullopt;
    const int slave = items.first()->data(Qt::UserRole).toInt();
    return slave == monitor::StatisticsRow::Line ? std::nullopt : std::optional<int>(slave);
}

// Empty while the chosen slave, or the line, has no suggested time-out.
std::optional<int> StatisticsDialog::suggestion() const
{
    const std::optional<int> slave = chosenSlave();
    return (slave ? m_statistics.row(*slave) : m_statistics.line()).suggestedTimeoutMs;
}

// Brings everything that depends on the selected row up to date; runs on a click in the table and
// at the end of each refresh.
void StatisticsDialog::showChosen()
{
    const std::optional<int> slave = chosenSlave();
    m_plot->show(&m_statistics, slave);
    m_histogram->show(&m_statistics, slave);
    const QString whose = slave ? tr("slave %1").arg(*slave) : tr("the whole line");
    const std::optional<int> ms = suggestion();
    // Without a suggestion the label names the number of replies it takes, and the button below is
    // disabled.
    m_suggestion->setText(ms ? tr("Suggested time-out for %1: %2 ms").arg(whose).arg(*ms)
                             : tr("No suggested time-out for %1 yet: it takes %2 replies.")
                                   .arg(whose)
                                   .arg(monitor::ExchangeStatistics::SuggestMinReplies));
    m_use->setEnabled(ms.has_value());
}

// Returns the error's text, or nothing when the file was written. The path comes from the caller,
// so no dialog is involved.
std::optional<QString> StatisticsDialog::exportTo(const QString& path) const
{
    return settings::writeFileAtomically(path, monitor::statisticsCsv(m_statistics));
}

// Asks for a file, writes it through exportTo() and speaks up only on failure.
void StatisticsDialog::exportClicked()
{
    const QString path = m_chooseFile(tr("Export statistics"),
                                      QDir::home().filePath(QStringLiteral("statistics.csv")),
                                      tr("CSV files (*.csv);;All files (*)"));
    // An empty path means that no file was chosen, so nothing is written and nothing reported.
    if (path.isEmpty())
        return;
    if (const auto error = exportTo(path))
        m_showMessage(tr("Export statistics"), tr("The statistics could not be written to %1:\n%2")
                                                   .arg(QDir::toNativeSeparators(path), *error));
}
