#include "Main_Unit1.h"
#include "ui_Main_Unit1.h"

#include "link/RepeatScheduler.h"
#include "message/MessOEMMemo.h"
#include "monitor/ExchangeLog.h"
#include "monitor/LogExport.h"
#include "monitor/PcapWriter.h"
#include "settings/Environment.h"
#include "settings/FileAccess.h"
#include "settings/Session.h"

#include <QDateTime>
#include <QDir>
#include <QElapsedTimer>
#include <QEvent>
#include <QFileDialog>
#include <QFileInfo>
#include <QGuiApplication>
#include <QLocale>
#include <QMenu>
#include <QPointer>
#include <QScreen>
#include <QStandardPaths>
#include <QTimer>

#include <utility>

#include "FormCommon.h"

namespace {

// A change is written this long after it was made, so that a crash loses at most these
// seconds; later changes within the delay ride along with the first.
constexpr int kAutosaveDelayMs = 3000;

} // namespace

// The Log menu, the kept session and the repeated requests. A child of the window, so that
// the window's header carries no more than a pointer; it is destroyed with the window's
// children and touches nothing of the window from then on.
struct TForm1::LogMenuState : QObject
{
    explicit LogMenuState(TForm1* window) : QObject(window), w(window) {}

    void build();
    void buildRepeats();
    void buildSession();
    settings::Session capture() const;
    void apply(const settings::Session& s);
    QString sessionPath() const;
    void saveSession();
    void changed();

    void saveLogAs();
    void saveExchangesCsv();
    void saveCapture();
    QString ask(const QString& caption, const QString& name, const QString& filters,
                QString* filter);
    void chooseInterval();
    void setInterval(int ms);

    void requestClicked(QAbstractButton* button);
    void sendEnded(bool ok);
    void exchangeFinished();
    void repeatToggled(bool on);
    void repeatDue();
    void stopRepeat();
    buslink::RepeatScheduler::Line line() const;
    qint64 now() const { return clock.elapsed(); }
    void carry(buslink::RepeatScheduler::Action action);

    bool eventFilter(QObject* watched, QEvent* event) override;

    TForm1* w;
    QAction* timestamps = nullptr;
    QAction* repeat = nullptr;
    QAction* repeatInterval = nullptr;

    settings::Session loaded; // the window's place is taken from here until it is shown
    bool applying = false;
    bool shown = false;
    bool saveFailureShown = false; // a failed save is reported once per run
    QTimer autosave;
    QString lastFolder;

    int interval = settings::DefaultRepeatInterval;
    QPointer<QAbstractButton> lastButton;
    buslink::RepeatScheduler scheduler;
    QTimer repeatTimer;
    QElapsedTimer clock;
};

void TForm1::setupLogMenu()
{
    m_logMenu = new LogMenuState(this);
    m_logMenu->build();
}

void TForm1::stopRepeating()
{
    if (m_logMenu)
        m_logMenu->stopRepeat();
}

void TForm1::sessionChanged()
{
    if (m_logMenu)
        m_logMenu->changed();
}

void TForm1::LogMenuState::build()
{
    Ui::TForm1* ui = w->m_ui.get();

    auto* logMenu = new QMenu(tr("Log"), ui->MainMenu1);
    logMenu->setObjectName(QStringLiteral("LogMenu"));
    ui->MainMenu1->addMenu(logMenu);
    QAction* clear = logMenu->addAction(tr("Clear"));
    QAction* saveAs = logMenu->addAction(tr("Save as..."));
    QAction* saveCsv = logMenu->addAction(tr("Save exchanges as CSV..."));
    QAction* saveCapture = logMenu->addAction(tr("Save capture for Wireshark..."));
    logMenu->addSeparator();
    timestamps = logMenu->addAction(tr("Timestamps"));
    timestamps->setCheckable(true);

    ui->Serie1->addSeparator();
    repeat = ui->Serie1->addAction(tr("Repeat last request"));
    repeat->setCheckable(true);
    repeatInterval = ui->Serie1->addAction(tr("Repeat interval..."));

    connect(clear, &QAction::triggered, this, [this] { w->m_log->clear(); });
    connect(saveAs, &QAction::triggered, this, &LogMenuState::saveLogAs);
    connect(saveCsv, &QAction::triggered, this, &LogMenuState::saveExchangesCsv);
    connect(saveCapture, &QAction::triggered, this, &LogMenuState::saveCapture);
    connect(timestamps, &QAction::toggled, this, [this](bool on) {
        w->m_log->setTimestamps(on);
        changed();
    });
    buildRepeats();
    buildSession();
}

void TForm1::LogMenuState::buildRepeats()
{
    Ui::TForm1* ui = w->m_ui.get();
    connect(repeat, &QAction::toggled, this, &LogMenuState::repeatToggled);
    connect(repeatInterval, &QAction::triggered, this, &LogMenuState::chooseInterval);

    // The window's own handlers were connected first, so by the time these run the request
    // has been built and sent (or refused) and sendEnded, if any, has been seen.
    for (QAbstractButton* b : std::initializer_list<QAbstractButton*>{
             ui->Button1, ui->Button7, ui->BtnStatusAFn03, ui->BtnStatusAFn07, ui->Button2,
             ui->Button6, ui->BtnStatusBFn03, ui->BtnStatusBFn07, ui->Button3, ui->Button4})
        connect(b, &QAbstractButton::clicked, this, [this, b] { requestClicked(b); });
    connect(w, &TForm1::sendEnded, this, &LogMenuState::sendEnded);
    connect(w, &TForm1::exchangeFinished, this, &LogMenuState::exchangeFinished);
    // Listening, nothing is sent: a repeat in progress ends.
    connect(w->m_link, &buslink::Link::listenOnlyChanged, this, [this](bool on) {
        if (on)
            stopRepeat();
    });
    clock.start();
    repeatTimer.setSingleShot(true);
    // A coarse timer may fire up to 5 % early; the interval is a minimum.
    repeatTimer.setTimerType(Qt::PreciseTimer);
    connect(&repeatTimer, &QTimer::timeout, this, &LogMenuState::repeatDue);
}

void TForm1::LogMenuState::buildSession()
{
    Ui::TForm1* ui = w->m_ui.get();
    // The kept session, over the design's contents.
    loaded = capture();
    if (!w->m_services.freshSession)
        loaded = settings::readSession(settings::sessionFilePath(w->chosenSettingsPath()), loaded);
    apply(loaded);

    autosave.setSingleShot(true);
    autosave.setInterval(kAutosaveDelayMs);
    connect(&autosave, &QTimer::timeout, this, &LogMenuState::saveSession);
    for (TMessOEMMemo* memo : {ui->PrinterAOEMMemo, ui->PrinterBOEMMemo, ui->MessOEMRaw})
        connect(memo, &QPlainTextEdit::textChanged, this, &LogMenuState::changed);
    for (QLineEdit* edit :
         {ui->SlaveA, ui->SlaveB, ui->UserEdit1, ui->UserEdit2, ui->CommandValue, ui->SizeEdit})
        connect(edit, &QLineEdit::textChanged, this, &LogMenuState::changed);
    for (QCheckBox* box : {ui->CommandError, ui->LengthError, ui->ChecksumError, ui->Asciimode})
        connect(box, &QCheckBox::toggled, this, &LogMenuState::changed);
    connect(ui->Splitter1, &QSplitter::splitterMoved, this, &LogMenuState::changed);
    w->installEventFilter(this);
}

// ---------------------------------------------------------------------------------------
// The kept session

settings::Session TForm1::LogMenuState::capture() const
{
    const Ui::TForm1* ui = w->m_ui.get();
    settings::Session s;
    // As typed: toPlainText() turns no-break spaces into blanks, it and lines() a U+2028 line
    // separator into a line break. Blocks are separated by U+2029 in the raw text.
    auto typed = [](const TMessOEMMemo* memo) {
        return memo->document()->toRawText().replace(QChar::ParagraphSeparator, u'\n');
    };
    s.printerAMessage = typed(ui->PrinterAOEMMemo);
    s.printerBMessage = typed(ui->PrinterBOEMMemo);
    s.rawMessage = typed(ui->MessOEMRaw);
    s.slaveA = ui->SlaveA->text();
    s.slaveB = ui->SlaveB->text();
    s.userField1 = ui->UserEdit1->text();
    s.userField2 = ui->UserEdit2->text();
    s.commandError = ui->CommandError->isChecked();
    s.commandValue = ui->CommandValue->text();
    s.lengthError = ui->LengthError->isChecked();
    s.sizeEdit = ui->SizeEdit->text();
    s.checksumError = ui->ChecksumError->isChecked();
    s.asciiMode = ui->Asciimode->isChecked();
    s.timestamps = timestamps->isChecked();
    s.repeatInterval = interval;
    s.silenceGap = w->SilenceGap;
    // Until the window is shown its place and the splitter's sizes are not yet laid out
    // (the splitter reports its panes' unlaid sizes): the loaded ones stand.
    if (shown) {
        s.maximized = w->isMaximized();
        // A window shown maximised from the start has no normal geometry of its own yet.
        const QRect normal = s.maximized ? w->normalGeometry() : w->geometry();
        s.geometry = normal.isValid() ? std::optional<QRect>(normal) : loaded.geometry;
        s.splitterSizes = ui->Splitter1->sizes();
        s.checklistGeometry = w->checklistGeometry();
    } else {
        s.geometry = loaded.geometry;
        s.maximized = loaded.maximized;
        s.splitterSizes = loaded.splitterSizes;
        s.checklistGeometry = loaded.checklistGeometry;
    }
    return s;
}

void TForm1::LogMenuState::apply(const settings::Session& s)
{
    Ui::TForm1* ui = w->m_ui.get();
    applying = true;
    ui->PrinterAOEMMemo->setPlainText(s.printerAMessage);
    ui->PrinterBOEMMemo->setPlainText(s.printerBMessage);
    ui->MessOEMRaw->setPlainText(s.rawMessage);
    ui->SlaveA->setText(s.slaveA);
    ui->SlaveB->setText(s.slaveB);
    ui->UserEdit1->setText(s.userField1);
    ui->UserEdit2->setText(s.userField2);
    ui->CommandError->setChecked(s.commandError);
    ui->CommandValue->setText(s.commandValue);
    ui->LengthError->setChecked(s.lengthError);
    ui->SizeEdit->setText(s.sizeEdit);
    ui->ChecksumError->setChecked(s.checksumError);
    ui->Asciimode->setChecked(s.asciiMode);
    timestamps->setChecked(s.timestamps);
    setInterval(s.repeatInterval);
    w->SilenceGap = s.silenceGap;

    if (s.geometry) {
        QList<QRect> screens;
        for (const QScreen* screen : QGuiApplication::screens())
            screens << screen->availableGeometry();
        w->setGeometry(settings::fitOnScreens(*s.geometry, screens));
    }
    if (s.maximized)
        w->setWindowState(w->windowState() | Qt::WindowMaximized);
    if (s.splitterSizes.size() == ui->Splitter1->count())
        ui->Splitter1->setSizes(s.splitterSizes);
    w->m_checklistGeometry = s.checklistGeometry;
    applying = false;
}

QString TForm1::LogMenuState::sessionPath() const
{
    // SettingsPath is set before anything can save the session.
    return settings::sessionFilePath(w->SettingsPath);
}

void TForm1::LogMenuState::saveSession()
{
    autosave.stop();
    // Like the settings file, a session that cannot be written is reported once: the tool
    // works on, and the next change or the close tries again.
    const auto error = settings::writeSession(sessionPath(), capture());
    if (error && !std::exchange(saveFailureShown, true))
        w->messageBox(tr("The session cannot be saved to %1:\n%2\nThe tool works on; the "
                         "texts and the window's place will not be kept for the next run. "
                         "This is said only once.")
                          .arg(QDir::toNativeSeparators(sessionPath()), *error));
}

void TForm1::LogMenuState::changed()
{
    if (!applying && !autosave.isActive())
        autosave.start();
}

bool TForm1::LogMenuState::eventFilter(QObject* watched, QEvent* event)
{
    if (watched == w) {
        switch (event->type()) {
        case QEvent::Show:
            shown = true;
            break;
        case QEvent::Move:
        case QEvent::Resize:
        case QEvent::WindowStateChange:
            if (shown)
                changed();
            break;
        case QEvent::Close:
            // Before the window's own close handling: the geometry is still the shown one.
            stopRepeat();
            saveSession();
            break;
        default:
            break;
        }
    }
    return QObject::eventFilter(watched, event);
}

// ---------------------------------------------------------------------------------------
// Log menu

QString TForm1::LogMenuState::ask(const QString& caption, const QString& name,
                                  const QString& filters, QString* filter)
{
    if (lastFolder.isEmpty()) {
        lastFolder = QStandardPaths::writableLocation(QStandardPaths::DocumentsLocation);
        if (lastFolder.isEmpty() || !QFileInfo(lastFolder).isDir())
            lastFolder = QDir::homePath();
    }
    const QString suggested = QDir(lastFolder).filePath(name);
    if (w->m_services.chooseSaveFile)
        return w->m_services.chooseSaveFile(caption, suggested, filters, filter);
    return QFileDialog::getSaveFileName(w, caption, suggested, filters, filter);
}

void TForm1::LogMenuState::saveLogAs()
{
    const QString textFilter = tr("Text files (*.txt)");
    const QString htmlFilter = tr("HTML files, with the colours (*.html *.htm)");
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
    if (!format) {
        format = filter == htmlFilter ? monitor::LogFormat::Html : monitor::LogFormat::Text;
        if (QFileInfo(path).suffix().isEmpty())
            path += format == monitor::LogFormat::Html ? QStringLiteral(".html")
                                                       : QStringLiteral(".txt");
    }

    w->m_log->flush();
    const QString title = QStringLiteral("%1 - exchange log, %2")
                              .arg(QString::fromLatin1(kApplicationTitle),
                                   QLocale::system().toString(now, QLocale::ShortFormat));
    if (const auto error = monitor::saveLog(*w->m_log->document(), path, *format, title)) {
        w->messageBox(tr("The log could not be saved to \"%1\".\n%2\nNo file has been written.")
                          .arg(QDir::toNativeSeparators(path), *error));
        return;
    }
    lastFolder = QFileInfo(path).absolutePath();
}

void TForm1::LogMenuState::saveExchangesCsv()
{
    QString filter;
    QString path =
        ask(tr("Save the exchanges as CSV"),
            monitor::suggestedFileName(QStringLiteral("ModbusExchanges"),
                                       QDateTime::currentDateTime(), QStringLiteral("csv")),
            tr("CSV files (*.csv)"), &filter);
    if (path.isEmpty())
        return;
    if (QFileInfo(path).suffix().isEmpty())
        path += QStringLiteral(".csv");
    if (const auto error =
            settings::writeFileAtomically(path, monitor::exchangesCsv(w->exchangeRecords()))) {
        w->messageBox(
            tr("The exchanges could not be saved to \"%1\".\n%2\nNo file has been written.")
                .arg(QDir::toNativeSeparators(path), *error));
        return;
    }
    lastFolder = QFileInfo(path).absolutePath();
}

// The exchanges of the history (those heard, when listening) as a capture; the line's character
// time places each query's first byte.
void TForm1::LogMenuState::saveCapture()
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
    if (const auto error = monitor::saveCapture(w->exchangeRecords(),
                                                w->m_link->line().charTicks() / 1000, path)) {
        w->messageBox(tr("The capture could not be saved to \"%1\".\n%2\nNo file has been written.")
                          .arg(QDir::toNativeSeparators(path), *error));
        return;
    }
    lastFolder = QFileInfo(path).absolutePath();
}

// ---------------------------------------------------------------------------------------
// Repeated requests: buslink::RepeatScheduler decides, the menu item and one timer carry it out.

void TForm1::LogMenuState::chooseInterval()
{
    const std::optional<int> chosen =
        w->askNumber({QStringLiteral("RepeatIntervalDialog"), tr("Repeat interval"),
                      tr("Time from the end of one exchange to the next request, in ms (%1 to %2):")
                          .arg(settings::MinRepeatInterval)
                          .arg(settings::MaxRepeatInterval),
                      settings::MinRepeatInterval, settings::MaxRepeatInterval, 10, interval});
    if (!chosen)
        return;
    if (*chosen < settings::MinRepeatInterval || *chosen > settings::MaxRepeatInterval) {
        w->messageBox(tr("The repeat interval must lie between %1 and %2 ms; it stays at %3 ms.")
                          .arg(settings::MinRepeatInterval)
                          .arg(settings::MaxRepeatInterval)
                          .arg(interval));
        return;
    }
    setInterval(*chosen);
    changed();
    // A shorter interval takes effect on the wait in progress.
    carry(scheduler.intervalChanged(interval, line(), now()));
}

void TForm1::LogMenuState::setInterval(int ms)
{
    interval = ms;
    scheduler.setInterval(ms);
    repeatInterval->setStatusTip(tr("Every %1 ms").arg(interval));
}

buslink::RepeatScheduler::Line TForm1::LogMenuState::line() const
{
    buslink::RepeatScheduler::Line l;
    // A port that has gone away is closed before its loss is reported.
    l.portOpen = w->PortOpen && w->m_link->port()->isOpen();
    l.sending = w->sending();
    l.replyPending = w->replyPending();
    l.queuedBytes = w->ComPort1()->OutBuffUsed();
    l.charTicks = w->CharTicks();
    l.replyTimeoutMs = w->ReplyTimeout;
    return l;
}

void TForm1::LogMenuState::carry(buslink::RepeatScheduler::Action action)
{
    using Action = buslink::RepeatScheduler::Action;
    switch (action.kind) {
    case Action::None:
        break;
    case Action::StartTimer:
        repeatTimer.start(action.ms);
        break;
    case Action::Send:
        lastButton->click();
        carry(scheduler.sendDone());
        break;
    case Action::Stop:
        repeatTimer.stop();
        repeat->setChecked(false);
        break;
    }
}

void TForm1::LogMenuState::requestClicked(QAbstractButton* button)
{
    lastButton = button;
    carry(scheduler.clicked(line(), now()));
}

void TForm1::LogMenuState::sendEnded(bool ok)
{
    carry(scheduler.sendEnded(ok, line(), now()));
}

void TForm1::LogMenuState::exchangeFinished()
{
    carry(scheduler.exchangeSettled(line(), now()));
}

void TForm1::LogMenuState::repeatToggled(bool on)
{
    repeatTimer.stop();
    if (on && (w->refusedWhileListening() || w->refusedWhileChecklistRuns())) {
        stopRepeat();
        return;
    }
    carry(scheduler.toggled(on, !lastButton.isNull(), line(), now()));
}

void TForm1::LogMenuState::repeatDue()
{
    carry(scheduler.timerDue(!lastButton.isNull(), line(), now()));
}

void TForm1::LogMenuState::stopRepeat()
{
    repeatTimer.stop();
    scheduler.stop();
    repeat->setChecked(false);
}
