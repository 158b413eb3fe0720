/*
 * Runs a checklist from an editor and shows each exchange as a table row. begin() parses the text,
 * asks whether a run may start and hands the steps to startPass(), which clears the transcript,
 * resets the model and starts the driver. The driver's signals then fill the transcript and tell
 * the model which row changed; onFinished() starts the next pass of a loop or ends the run. The
 * model holds the plan but only refers to the panel's transcript, so a result must be in the
 * transcript before the model is told of it. showState() derives the footer and the buttons from
 * driver and transcript.
 */
#include "app/ChecklistPanel.h"

#include "app/FormCommon.h"

#include "headless/Expectation.h"
#include "monitor/ExchangeStatistics.h"
#include "monitor/ReplySupervisor.h"
#include "settings/FileAccess.h"

#include <QAbstractTableModel>
#include <QCheckBox>
#include <QDir>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QSpinBox>
#include <QSplitter>
#include <QTableView>
#include <QTextBlock>
#include <QTimer>
#include <QVBoxLayout>

#include <limits>

namespace {

// Beyond every checklist a person writes, and small enough to read whole (as --run reads it).
const QColor kWaitingGrey(128, 128, 128);

} // namespace

// One row per exchange the steps make, a repeat expanded; the rows are made on demand from
// the plan and the run's transcript, so a repeat of a million costs nothing until shown.
class ChecklistModel : public QAbstractTableModel
{
public:
    enum Column { Number, Line, Step, Expectation, State, Time, Reply, Verdict, ColumnCount };

    // Only binds the reference. The panel creates this model before its own transcript member is
    // constructed, so the transcript must not be read here.
    ChecklistModel(const headless::RunTranscript& transcript, QObject* parent)
        : QAbstractTableModel(parent), m_transcript(transcript)
    {
    }

    // The total is passed in beside the plan because one plan entry with a repeat stands for many
    // rows.
    void reset(QList<headless::PlannedRequest> plan, qint64 total)
    {
        beginResetModel();
        m_plan = std::move(plan);
        m_total = total;
        m_running = -1;
        m_ended = false;
        endResetModel();
    }
    void setRunning(qint64 row)
    {
        // Two rows need repainting, the one that was running and the new one. With none running
        // the old value is -1, which changed() ignores.
        const qint64 was = std::exchange(m_running, row);
        changed(was);
        changed(row);
    }
    void reported(qint64 row)
    {
        // The row counts as reported through the transcript, not through a flag here, so the
        // result has to be added there before this call.
        if (m_running == row)
            m_running = -1;
        changed(row);
    }
    void setEnded(bool ended)
    {
        m_ended = ended;
        m_running = -1;
        // Reported rows keep their state; the rest turn from waiting to not sent. With 10 rows and
        // 4 reported, rows 4 to 9 are repainted, and when every row was reported there is nothing
        // to announce.
        const qint64 from = m_transcript.steps().size();
        if (from < rowCount())
            Q_EMIT dataChanged(index(int(from), State), index(rowCount() - 1, State));
    }

    int rowCount(const QModelIndex& parent = {}) const override
    {
        // Qt counts rows in int, so a total beyond that is cut to the largest int instead of
        // wrapping to a negative count.
        return parent.isValid() ? 0
                                : int(std::min<qint64>(m_total, std::numeric_limits<int>::max()));
    }
    int columnCount(const QModelIndex& parent = {}) const override
    {
        return parent.isValid() ? 0 : ColumnCount;
    }

    QVariant headerData(int section, Qt::Orientation o, int role) const override
    {
        if (o != Qt::Horizontal || role != Qt::DisplayRole)
            return {};
        static const char* const names[] = {"#",     "Line",          "Step",  "Expectation",
                                            "State", "Response (ms)", "Reply", "Verdict"};
        return ChecklistPanel::tr(names[section]);
    }

    QVariant data(const QModelIndex& i, int role) const override
    {
        if (!i.isValid())
            return {};
        if (role == Qt::DisplayRole)
            return text(i.row(), i.column());
        if (role == Qt::ForegroundRole && i.column() == State)
            return colour(i.row());
        // Rows without a report have no entry in the transcript, so the count is checked before
        // at() is called.
        if (role == Qt::ForegroundRole && i.column() == Verdict && i.row() < reportedCount())
            return verdictColour(m_transcript.steps().at(i.row()).record.outcome);
        if (role == Qt::ToolTipRole && i.column() == Verdict && i.row() < reportedCount()) {
            const headless::StepResult& r = m_transcript.steps().at(i.row());
            return r.status.isEmpty() ? r.record.verdict : r.record.verdict + u'\n' + r.status;
        }
        return {};
    }

    enum class RowState { Waiting, Running, Met, NotMet, NotSent };
    RowState state(int row) const
    {
        // A report outranks the other marks: a row is judged from the transcript as soon as it has
        // a result there, even if it is still marked as running.
        if (row < reportedCount()) {
            const headless::StepResult& r = m_transcript.steps().at(row);
            // Whether the step was met is asked before the outcome, so a step that expected a
            // fault can read as met here while its verdict is coloured red.
            if (r.met)
                return RowState::Met;
            return r.record.outcome == monitor::notSentOutcome() ? RowState::NotSent
                                                                 : RowState::NotMet;
        }
        if (row == m_running)
            return RowState::Running;
        // A row never reached is waiting during the run and not sent after it, which is why
        // setEnded() has to repaint these rows.
        return m_ended ? RowState::NotSent : RowState::Waiting;
    }

private:
    qsizetype reportedCount() const { return m_transcript.steps().size(); }

    void changed(qint64 row)
    {
        // Guards both ends: -1 for no row, and rows past the count that the view knows.
        if (row >= 0 && row < rowCount())
            Q_EMIT dataChanged(index(int(row), 0), index(int(row), ColumnCount - 1));
    }

    QString text(int row, int column) const
    {
        // Finds the plan entry and the place within its repeat. If a single step is followed by
        // one repeated 3 times, row 0 belongs to the first entry and rows 1 to 3 to the second.
        const auto at = headless::exchangeAt(m_plan, row);
        if (!at)
            return {};
        const headless::PlannedRequest& p = m_plan.at(at->first);
        switch (column) {
        case Number:
            return QString::number(qint64(row) + 1);
        case Line:
            return QString::number(p.line);
        case Step:
            return p.repeatCount > 1 ? ChecklistPanel::tr("%1  (%2 of %3)")
                                           .arg(p.request)
                                           .arg(at->second)
                                           .arg(p.repeatCount)
                                     : p.request;
        case Expectation:
            return p.expectation;
        case State:
            return stateText(state(row));
        default:
            break;
        }
        // The columns above come from the plan and are filled for every row; those below need a
        // result and stay blank until the row is reported.
        if (row >= reportedCount())
            return {};
        const headless::StepResult& r = m_transcript.steps().at(row);
        switch (column) {
        case Time:
            // Without a last byte there is no time to show, so the cell is left empty, not 0. A
            // value of 12.34 is shown as 12.3.
            return r.record.lastByteMs ? QString::number(*r.record.lastByteMs, 'f', 1) : QString();
        case Reply:
            return QString::fromLatin1(headless::judgedReply(r.record).toHex(' ').toUpper());
        case Verdict: {
            // As the text report has it: "OK  reply in 12.4 ms  Status is OK".
            QStringList fields{r.record.outcome, r.record.verdict};
            if (!r.status.isEmpty())
                fields << r.status;
            return fields.join(QLatin1String("  "));
        }
        default:
            return {};
        }
    }

    static QString stateText(RowState s)
    {
        switch (s) {
        case RowState::Waiting:
            return ChecklistPanel::tr("waiting");
        case RowState::Running:
            return ChecklistPanel::tr("running");
        case RowState::Met:
            return ChecklistPanel::tr("met");
        case RowState::NotMet:
            return ChecklistPanel::tr("not met");
        case RowState::NotSent:
            return ChecklistPanel::tr("not sent");
        }
        return {};
    }

    // The status bar's colours: green for a pass, red for a fault, grey while waiting.
    QVariant colour(int row) const
    {
        switch (state(row)) {
        case RowState::Met:
            return form::kGreen;
        case RowState::NotMet:
        case RowState::NotSent:
            return form::kRed;
        default:
            return kWaitingGrey;
        }
    }

    // As the status bar shows the verdict: green for a sound reply (or a broadcast), red for
    // any fault, whatever the step expected.
    static QColor verdictColour(const QString& outcome)
    {
        return outcome == monitor::verdictName(monitor::Verdict::Ok) ||
                       outcome == monitor::verdictName(monitor::Verdict::Broadcast)
                   ? form::kGreen
                   : form::kRed;
    }

    const headless::RunTranscript& m_transcript;
    QList<headless::PlannedRequest> m_plan;
    qint64 m_total = 0;
    qint64 m_running = -1;
    bool m_ended = false;
};

// The initialisers run in member order: the services are moved in first, so the driver can take
// openLine from them, and the model exists before build() gives it to the table. build() in turn
// must come before the first showState(), which writes to the footer and the buttons. The driver
// and the model are children of the panel and are deleted with it.
ChecklistPanel::ChecklistPanel(buslink::Link& link, Services services, QWidget* parent)
    : QWidget(parent, Qt::Window), m_link(link), m_services(std::move(services)),
      m_driver(new headless::StepDriver(link, m_services.openLine, this)),
      m_model(new ChecklistModel(m_transcript, this))
{
    setObjectName(QStringLiteral("ChecklistPanel"));
    setWindowTitle(tr("Checklist"));
    build();

    // The panel decides how a stop ends the run: with the Interrupted code, which also keeps
    // onFinished() from starting another pass, and a text such as "Stopped after 3 of 10 steps."
    m_driver->setStopHandler([this] {
        m_driver->end(headless::Interrupted, tr("Stopped after %1 of %2 steps.")
                                                 .arg(m_driver->stepsReported())
                                                 .arg(m_driver->stepsTotal()));
    });
    connect(m_driver, &headless::StepDriver::lineOpened, this,
            [this](const QString& text, qint64 charUs) { m_transcript.addLine(text, charUs); });
    // The driver counts steps from 1, the table and the panel's own signals count rows from 0:
    // step 1 is row 0.
    connect(m_driver, &headless::StepDriver::stepStarting, this, [this](qint64 step) {
        m_model->setRunning(step - 1);
        Q_EMIT exchangeStarting(step - 1);
    });
    connect(m_driver, &headless::StepDriver::stepReported, this,
            [this](const headless::StepResult& result) {
                // The transcript comes first: the model and showState() both take the number of
                // reported rows from it.
                m_transcript.addStep(result, double(m_link.line().charTicks()) / 1e6);
                m_model->reported(result.step - 1);
                // The table follows the run only while it can be seen; a hidden panel goes on
                // recording without scrolling.
                if (m_table->isVisible())
                    m_table->scrollTo(m_model->index(int(result.step - 1), 0));
                showState();
            });
    connect(m_driver, &headless::StepDriver::pausedAfterStep, this, &ChecklistPanel::showState);
    connect(m_driver, &headless::StepDriver::finished, this, &ChecklistPanel::onFinished);
    showState();
}

ChecklistPanel::~ChecklistPanel() = default;

void ChecklistPanel::build()
{
    m_file = new QLabel(tr("New checklist"), this);
    m_file->setObjectName(QStringLiteral("ChecklistFile"));
    m_editor = new QPlainTextEdit(this);
    m_editor->setObjectName(QStringLiteral("ChecklistText"));
    m_editor->setLineWrapMode(QPlainTextEdit::NoWrap);
    m_editor->setPlaceholderText(
        tr("One step a line, as for --run:  A status03 expect ready   /   repeat 5 B crlf"));
    m_table = new QTableView(this);
    m_table->setObjectName(QStringLiteral("ChecklistTable"));
    m_table->setModel(m_model);
    m_table->setSelectionBehavior(QAbstractItemView::SelectRows);
    m_table->setEditTriggers(QAbstractItemView::NoEditTriggers);
    m_table->verticalHeader()->hide();
    // Fixed rows and widths: a table of 10,000 rows is never measured whole.
    m_table->verticalHeader()->setSectionResizeMode(QHeaderView::Fixed);
    m_table->verticalHeader()->setDefaultSectionSize(fontMetrics().height() + 6);
    m_table->horizontalHeader()->setStretchLastSection(true);
    // Each column as wide as its title or the widest text it usually holds.
    const QFontMetrics header(m_table->horizontalHeader()->font());
    const QFontMetrics cells(m_table->font());
    const std::pair<int, const char*> widest[] = {
        {ChecklistModel::Number, "100000"},
        {ChecklistModel::Line, "1000"},
        {ChecklistModel::Step, "A status03  (100 of 100)"},
        {ChecklistModel::Expectation, "exception 06"},
        {ChecklistModel::State, "not sent"},
        {ChecklistModel::Time, "1000.0"},
        {ChecklistModel::Reply, "01 03 02 00 00 B8 44"},
    };
    // The wider of title and sample wins, each with its own margin: a title of 90 pixels and a
    // sample of 110 give max(114, 126) = 126. The verdict column is not listed, as the last
    // section stretches over the room left.
    for (const auto& [column, text] : widest) {
        const QString title =
            m_model->headerData(column, Qt::Horizontal, Qt::DisplayRole).toString();
        m_table->setColumnWidth(column,
                                std::max(header.horizontalAdvance(title) + 24,
                                         cells.horizontalAdvance(QLatin1String(text)) + 16));
    }
    connect(m_table, &QTableView::doubleClicked, this,
            [this](const QModelIndex& i) { Q_EMIT showExchange(i.row()); });

    m_error = new QLabel(this);
    m_error->setObjectName(QStringLiteral("ChecklistError"));
    m_error->setWordWrap(true);
    m_error->setTextInteractionFlags(Qt::TextSelectableByMouse);
    form::setColour(m_error, QPalette::WindowText,
                    form::readableOn(form::kRed, palette().color(QPalette::Window)));
    m_footer = new QLabel(this);
    m_footer->setObjectName(QStringLiteral("ChecklistFooter"));

    // Screen readers do not see object names: the edit box and the table are named by theirs,
    // the labels whose text changes described by theirs, with no name to hide the text.
    for (QWidget* w : std::initializer_list<QWidget*>{m_editor, m_table})
        w->setAccessibleName(w->objectName());
    for (QLabel* l : {m_file, m_error, m_footer})
        l->setAccessibleDescription(l->objectName());

    auto* splitter = new QSplitter(Qt::Vertical, this);
    splitter->setObjectName(QStringLiteral("ChecklistSplitter"));
    splitter->addWidget(m_editor);
    splitter->addWidget(m_table);
    // Index 1 is the table, which takes the extra height when the panel grows.
    splitter->setStretchFactor(1, 3);
    splitter->setSizes({140, 360});

    auto* layout = new QVBoxLayout(this);
    // Needs the layout made just above, since it adds its row through layout(). It is called
    // before the other widgets are added, so the buttons stand at the top.
    buildButtons();
    layout->addWidget(m_file);
    layout->addWidget(splitter, 1);
    layout->addWidget(m_error);
    layout->addWidget(m_footer);
    resize(1000, 600);
}

void ChecklistPanel::buildButtons()
{
    auto* row = new QHBoxLayout;
    const auto button = [this, row](const QString& text, const char* name, const QString& tip) {
        auto* b = new QPushButton(text, this);
        b->setObjectName(QLatin1String(name));
        b->setToolTip(tip);
        b->setAutoDefault(false);
        row->addWidget(b);
        return b;
    };
    m_open = button(tr("Open..."), "ChecklistOpen", tr("Read a checklist file"));
    m_save = button(tr("Save..."), "ChecklistSave", tr("Write the checklist to a file"));
    row->addSpacing(12);
    m_run = button(tr("Run"), "ChecklistRun", tr("Send every step in turn"));
    m_step = button(tr("Step"), "ChecklistStep", tr("Send the next step, then wait"));
    m_stop = button(tr("Stop"), "ChecklistStop", tr("End after the step on the line"));
    row->addSpacing(12);
    m_loop = new QCheckBox(tr("Loop"), this);
    m_loop->setObjectName(QStringLiteral("ChecklistLoop"));
    row->addWidget(m_loop);
    m_passes = new QSpinBox(this);
    m_passes->setObjectName(QStringLiteral("ChecklistPasses"));
    m_passes->setAccessibleName(m_passes->objectName());
    m_passes->setRange(0, 1'000'000);
    // A spin box shows its special text at its minimum, so 0 reads as this text and not as a
    // number of passes.
    m_passes->setSpecialValueText(tr("until stopped"));
    m_passes->setSuffix(tr(" times"));
    m_passes->setToolTip(tr("Passes of the loop; 0: until stopped"));
    row->addWidget(m_passes);
    m_stopOnFailure = new QCheckBox(tr("Stop on failure"), this);
    m_stopOnFailure->setObjectName(QStringLiteral("ChecklistStopOnFailure"));
    row->addWidget(m_stopOnFailure);
    row->addStretch(1);
    m_export = button(tr("Export..."), "ChecklistExport",
                      tr("Write the last run as text, CSV or JSON, as --run writes it"));
    static_cast<QVBoxLayout*>(layout())->addLayout(row);

    connect(m_open, &QPushButton::clicked, this, &ChecklistPanel::openClicked);
    connect(m_save, &QPushButton::clicked, this, &ChecklistPanel::saveClicked);
    connect(m_run, &QPushButton::clicked, this, &ChecklistPanel::run);
    connect(m_step, &QPushButton::clicked, this, &ChecklistPanel::step);
    connect(m_stop, &QPushButton::clicked, this, &ChecklistPanel::stop);
    connect(m_export, &QPushButton::clicked, this, &ChecklistPanel::exportClicked);
    // Wired straight to the driver, so a change during a run reaches it at once, and
    // setStopOnFailure() works through the same signal when it alters the box.
    connect(m_stopOnFailure, &QCheckBox::toggled, m_driver,
            &headless::StepDriver::setStopOnFailure);
}

QString ChecklistPanel::footerFor(qint64 met, qint64 notMet, qint64 toGo)
{
    return tr("%1 met, %2 not met, %3 to go").arg(met).arg(notMet).arg(toGo);
}

// Called after each change of the run, and safe to repeat since everything is worked out afresh.
// Of 16 steps with 13 reported and 12 met, a run under way reads "12 met, 1 not met, 3 to go";
// once ended it reads "0 to go" with ", 3 not sent" added.
void ChecklistPanel::showState()
{
    const bool running = m_driver->running();
    const qint64 reported = m_transcript.steps().size();
    const qint64 met = m_driver->stepsMet();
    const qint64 total = m_driver->stepsTotal();
    QString text = footerFor(met, reported - met, running ? total - reported : 0);
    if (!running && total > reported)
        text += tr(", %1 not sent").arg(total - reported);
    if (m_loop->isChecked() && m_pass > 0)
        text += m_passes->value() > 0 ? tr("  -  pass %1 of %2").arg(m_pass).arg(m_passes->value())
                                      : tr("  -  pass %1").arg(m_pass);
    if (m_driver->paused())
        text += tr("  -  paused: Step sends the next, Run the rest");
    form::setTextIfChanged(m_footer, text);

    // A paused run still counts as running, but Run and Step stay enabled then because they are
    // what resumes it.
    m_run->setEnabled(!running || m_driver->paused());
    m_step->setEnabled(!running || m_driver->paused());
    m_stop->setEnabled(running);
    m_open->setEnabled(!running);
    // The steps were parsed when the run began, so edits made during it would not reach the line.
    m_editor->setReadOnly(running);
    m_export->setEnabled(!running && !m_transcript.steps().isEmpty());
}

void ChecklistPanel::setText(const QString& text)
{
    m_editor->setPlainText(text);
}

QString ChecklistPanel::text() const
{
    return m_editor->toPlainText();
}

QString ChecklistPanel::footerText() const
{
    return m_footer->text();
}

QString ChecklistPanel::errorText() const
{
    return m_error->text();
}

void ChecklistPanel::setLoop(bool on, int passes)
{
    m_loop->setChecked(on);
    m_passes->setValue(passes);
}

void ChecklistPanel::setStopOnFailure(bool on)
{
    m_stopOnFailure->setChecked(on);
}

bool ChecklistPanel::openFile(const QString& path)
{
    const headless::ChecklistFile file = headless::readChecklistFile(path);
    // An unreadable file leaves the editor's text and the current path as they were.
    if (!file.problem.isEmpty()) {
        m_error->setText(tr("%1: cannot read the checklist: %2")
                             .arg(QDir::toNativeSeparators(path), file.problem));
        return false;
    }
    QByteArray data = file.data;
    // Drops the UTF-8 byte order mark, so it is no part of the text; saveTo() does not write it
    // back.
    if (data.startsWith("\xEF\xBB\xBF"))
        data.remove(0, 3);
    // Set before the text is checked, because parsed() names this file in its errors. If the check
    // fails the text stays in the editor to be corrected, though false is returned.
    m_path = path;
    m_file->setText(QDir::toNativeSeparators(path));
    setText(QString::fromUtf8(data));
    m_error->clear();
    // Checked at once: a file with an error says where before anything is run.
    return parsed().has_value();
}

std::optional<QString> ChecklistPanel::saveTo(const QString& path)
{
    // A failed write returns before the path changes, so the panel goes on naming the file it had.
    if (const auto error = settings::writeFileAtomically(path, text().toUtf8()))
        return error;
    m_path = path;
    m_file->setText(QDir::toNativeSeparators(path));
    return std::nullopt;
}

std::optional<QList<headless::Step>> ChecklistPanel::parsed()
{
    // The name only labels the parser's errors; the text always comes from the editor, including
    // edits not yet saved.
    const QString name = m_path.isEmpty() ? tr("checklist") : QFileInfo(m_path).fileName();
    const headless::Checklist c = headless::parseChecklist(text().toUtf8(), name);
    if (c.error) {
        m_error->setText(c.error->text());
        // The cursor where the fault is, so it can be mended at once.
        if (c.error->line > 0) {
            const QTextBlock block = m_editor->document()->findBlockByNumber(c.error->line - 1);
            QTextCursor cursor(block);
            cursor.movePosition(QTextCursor::Right, QTextCursor::MoveAnchor,
                                std::min(c.error->column - 1, block.length() - 1));
            m_editor->setTextCursor(cursor);
        }
        return std::nullopt;
    }
    m_error->clear();
    return c.steps;
}

// Serves both Run and Step, which differ only in whether the driver pauses after each request.
// With a run under way it changes that mode and resumes, so Run after Step sends the rest without
// a pause; the text is not read again. Otherwise it starts a new run, and returns false with the
// reason shown if the text has an error or the window refuses.
bool ChecklistPanel::begin(bool stepwise)
{
    if (m_driver->running()) {
        m_driver->setPauseAfterEachRequest(stepwise);
        m_driver->resume();
        showState();
        return true;
    }
    const std::optional<QList<headless::Step>> steps = parsed();
    if (!steps)
        return false;
    // Asked after the text was parsed, so an error in the text is shown ahead of a refusal.
    // Without the service nothing refuses.
    if (const QString why = m_services.refusal ? m_services.refusal() : QString(); !why.isEmpty()) {
        m_error->setText(why);
        return false;
    }
    // Kept for the whole loop: each pass starts from this list, not from the editor.
    m_steps = *steps;
    m_pass = 0;
    m_stopAsked = false;
    m_driver->setPauseAfterEachRequest(stepwise);
    m_active = true;
    // Must come before startPass(): the window's side notes its line and clears its log marks on
    // this signal, and the first step may change the line.
    Q_EMIT runningChanged(true);
    startPass();
    return true;
}

bool ChecklistPanel::run()
{
    return begin(false);
}

bool ChecklistPanel::step()
{
    return begin(true);
}

void ChecklistPanel::stop()
{
    // Set ahead of the request, so onFinished() sees it even if the driver ends within the call.
    // It also ends a loop when Stop comes between two passes, when the driver has no run to stop.
    m_stopAsked = true;
    m_driver->requestStop();
}

// The order matters. The old results go first, or the new rows would show as already reported; the
// model is reset next; the driver starts last, because its signals write to both. The transcript
// thus holds one pass, and an export after a loop contains the last one.
void ChecklistPanel::startPass()
{
    ++m_pass;
    m_transcript.clear();
    m_model->reset(headless::plannedRequests(m_steps), headless::requestCount(m_steps));
    m_driver->start(m_steps, m_services.setup ? m_services.setup() : headless::StepDriver::Setup{});
    showState();
}

void ChecklistPanel::onFinished()
{
    m_model->setEnded(true);
    if (!m_driver->failure().isEmpty())
        m_error->setText(m_driver->failure());
    // Another pass unless stopped, ended by a fault of the line, or the passes are done.
    const bool again = m_loop->isChecked() && !m_stopAsked && !m_driver->endCode() &&
                       (m_passes->value() == 0 || m_pass < m_passes->value());
    // With 3 passes set, the ends of passes 1 and 2 lead here and the end of pass 3 does not; with
    // 0 the count never ends the loop. No runningChanged is emitted between passes, so the window
    // goes on holding its requests.
    if (again) {
        showState();
        // From the event loop: the window shows this pass's end first.
        QTimer::singleShot(0, this, [this] {
            // Things may have changed before the timer fires. After a stop in the gap,
            // onFinished() runs once more, finds no further pass due and ends the run properly.
            if (m_active && !m_driver->running() && !m_stopAsked)
                startPass();
            else if (m_active)
                onFinished();
        });
        return;
    }
    showState();
    // Clearing the flag as it is read pairs each runningChanged(true) with one false, even if this
    // is reached again.
    if (std::exchange(m_active, false))
        Q_EMIT runningChanged(false);
}

std::optional<QString> ChecklistPanel::exportTo(const QString& path,
                                                headless::OutputFormat format) const
{
    // Empty on success, otherwise the reason. The report is built from the transcript, so later
    // edits to the checklist do not alter it.
    return settings::writeFileAtomically(path, m_transcript.report(format));
}

void ChecklistPanel::openClicked()
{
    if (!m_services.chooseOpenFile)
        return;
    const QString path =
        m_services.chooseOpenFile(tr("Open a checklist"), tr("Checklists (*.txt);;All files (*)"));
    // The result is not needed here: openFile() shows its own errors. An empty path means the
    // dialog was cancelled.
    if (!path.isEmpty())
        openFile(path);
}

void ChecklistPanel::saveClicked()
{
    if (!m_services.chooseSaveFile)
        return;
    // Suggests the file the text came from or last went to, so saving again defaults to the same
    // place.
    const QString path = m_services.chooseSaveFile(
        tr("Save the checklist"), m_path.isEmpty() ? QStringLiteral("checklist.txt") : m_path,
        tr("Checklists (*.txt);;All files (*)"));
    if (path.isEmpty())
        return;
    if (const auto error = saveTo(path))
        m_error->setText(tr("The checklist could not be saved to \"%1\": %2")
                             .arg(QDir::toNativeSeparators(path), *error));
}

void ChecklistPanel::exportClicked()
{
    if (!m_services.chooseSaveFile)
        return;
    QString path =
        m_services.chooseSaveFile(tr("Export the last run"), QStringLiteral("checklist-run.txt"),
                                  tr("Text report (*.txt);;CSV (*.csv);;JSON lines (*.json)"));
    if (path.isEmpty())
        return;
    // The suffix of the chosen name sets the format, not the filter picked in the dialog:
    // "run.CSV" is written as CSV, while a name with another suffix or none gets the text report.
    const QString suffix = QFileInfo(path).suffix().toLower();
    const headless::OutputFormat format =
        suffix == QLatin1String("csv")    ? headless::OutputFormat::Csv
        : suffix == QLatin1String("json") ? headless::OutputFormat::Json
                                          : headless::OutputFormat::Text;
    if (const auto error = exportTo(path, format))
        m_error->setText(tr("The run could not be exported to \"%1\": %2")
                             .arg(QDir::toNativeSeparators(path), *error));
}
