#include "app/SessionKeeper.h"
#include "app/LogMenu.h"
#include "app/Main_Unit1.h"
#include "app/RepeatCarrier.h"
#include "ui_Main_Unit1.h"

#include "message/MessOEMMemo.h"

#include <QDir>
#include <QEvent>
#include <QGuiApplication>
#include <QScreen>

#include <utility>

namespace {

// A change is written this long after it was made.
constexpr int kAutosaveDelayMs = 3000;

} // namespace

SessionKeeper::SessionKeeper(TForm1* window, LogMenu* log, RepeatCarrier* repeat)
    : QObject(window), w(window), m_log(log), m_repeat(repeat)
{
    Ui::TForm1* ui = w->ui();
    // The kept session, over the design's contents.
    m_loaded = capture();
    if (!w->services().freshSession)
        m_loaded =
            settings::readSession(settings::sessionFilePath(w->chosenSettingsPath()), m_loaded);
    apply(m_loaded);

    m_autosave.setSingleShot(true);
    m_autosave.setInterval(kAutosaveDelayMs);
    connect(&m_autosave, &QTimer::timeout, this, &SessionKeeper::save);
    connect(m_log, &LogMenu::changed, this, &SessionKeeper::changed);
    connect(m_repeat, &RepeatCarrier::intervalChanged, this, &SessionKeeper::changed);
    for (TMessOEMMemo* memo : {ui->PrinterAOEMMemo, ui->PrinterBOEMMemo, ui->MessOEMRaw})
        connect(memo, &QPlainTextEdit::textChanged, this, &SessionKeeper::changed);
    for (QLineEdit* edit :
         {ui->SlaveA, ui->SlaveB, ui->UserEdit1, ui->UserEdit2, ui->CommandValue, ui->SizeEdit})
        connect(edit, &QLineEdit::textChanged, this, &SessionKeeper::changed);
    for (QCheckBox* box : {ui->CommandError, ui->LengthError, ui->ChecksumError, ui->Asciimode})
        connect(box, &QCheckBox::toggled, this, &SessionKeeper::changed);
    connect(ui->Splitter1, &QSplitter::splitterMoved, this, &SessionKeeper::changed);
    w->installEventFilter(this);
}

settings::Session SessionKeeper::capture() const
{
    const Ui::TForm1* ui = w->ui();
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
    s.timestamps = m_log->timestamps();
    s.repeatInterval = m_repeat->interval();
    s.silenceGap = w->SilenceGap;
    // Until the window is shown its place and the splitter's sizes are not yet laid out
    // (the splitter reports its panes' unlaid sizes): the loaded ones stand.
    if (m_shown) {
        s.maximized = w->isMaximized();
        // A window shown maximised from the start has no normal geometry of its own yet.
        const QRect normal = s.maximized ? w->normalGeometry() : w->geometry();
        s.geometry = normal.isValid() ? std::optional<QRect>(normal) : m_loaded.geometry;
        s.splitterSizes = ui->Splitter1->sizes();
        s.checklistGeometry = w->checklistGeometry();
    } else {
        s.geometry = m_loaded.geometry;
        s.maximized = m_loaded.maximized;
        s.splitterSizes = m_loaded.splitterSizes;
        s.checklistGeometry = m_loaded.checklistGeometry;
    }
    return s;
}

void SessionKeeper::apply(const settings::Session& s)
{
    Ui::TForm1* ui = w->ui();
    m_applying = true;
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
    m_log->setTimestamps(s.timestamps);
    m_repeat->setInterval(s.repeatInterval);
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
    w->setChecklistGeometry(s.checklistGeometry);
    m_applying = false;
}

QString SessionKeeper::path() const
{
    // SettingsPath is set before anything can save the session.
    return settings::sessionFilePath(w->SettingsPath);
}

void SessionKeeper::save()
{
    m_autosave.stop();
    // Like the settings file, a session that cannot be written is reported once: the tool
    // works on, and the next change or the close tries again.
    const auto error = settings::writeSession(path(), capture());
    if (error && !std::exchange(m_saveFailureShown, true))
        w->messageBox(tr("The session cannot be saved to %1:\n%2\nThe tool works on; the "
                         "texts and the window's place will not be kept for the next run. "
                         "This is said only once.")
                          .arg(QDir::toNativeSeparators(path()), *error));
}

void SessionKeeper::changed()
{
    if (!m_applying && !m_autosave.isActive())
        m_autosave.start();
}

bool SessionKeeper::eventFilter(QObject* watched, QEvent* event)
{
    if (watched == w) {
        switch (event->type()) {
        case QEvent::Show:
            m_shown = true;
            break;
        case QEvent::Move:
        case QEvent::Resize:
        case QEvent::WindowStateChange:
            if (m_shown)
                changed();
            break;
        case QEvent::Close:
            // Before the window's own close handling: the repeat ends and the geometry is
            // still the shown one.
            m_repeat->stop();
            save();
            break;
        default:
            break;
        }
    }
    return QObject::eventFilter(watched, event);
}
