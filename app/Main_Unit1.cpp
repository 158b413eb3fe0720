#include "Main_Unit1.h"
#include "ui_Main_Unit1.h"

#include "monitor/ExchangeLog.h"
#include "monitor/ExchangeLogView.h"
#include "settings/Environment.h"
#include "settings/IniSettings.h"

#include <QCloseEvent>
#include <QCoreApplication>
#include <QFileInfo>
#include <QHelpEvent>
#include <QInputDialog>
#include <QKeyEvent>
#include <QLocale>
#include <QMessageBox>
#include <QValidator>

namespace {

// Text that reaches a number box other than by typing (pasted, dropped) passes only when
// every character would have passed the key filter.
class NumberTextValidator final : public QValidator
{
public:
    using QValidator::QValidator;
    State validate(QString& input, int&) const override
    {
        for (QChar c : std::as_const(input)) {
            if (!TForm1::EditNumKeyPress(c))
                return Invalid;
        }
        return Acceptable;
    }
};

} // namespace

#include "FormCommon.h"

using namespace form;

TForm1::TForm1(TForm1Services services, QWidget* parent)
    : QMainWindow(parent), m_ui(std::make_unique<Ui::TForm1>()), m_services(std::move(services))
{
    m_ui->setupUi(this);
    m_link = new buslink::Link(
        {m_services.portProbe, m_services.portInfoProbe, m_services.makePort, m_services.clock},
        this);

    m_log = new monitor::ExchangeLog(m_ui->ExchangeRichEdit->document(), this);
    m_log->setAsciiModeSource([this] { return m_ui->Asciimode->isChecked(); });
    monitor::ExchangeLogView::attach(*m_log, m_ui->ExchangeRichEdit);
    connect(m_log, &monitor::ExchangeLog::analysisChanged, this, &TForm1::showAnalysis);

    setupLook();

    // Parity items index the letters 'N', 'E', 'O' by their tag.
    m_ui->ParityNone->setData(0);
    m_ui->ParityEven->setData(1);
    m_ui->ParityOdd->setData(2);

    connectControls();

    setupSupervision();
    setupLogMenu();
    setupPortMenu();
    setupListen();
    setupFieldTools();
    setupStatistics();
    setupChecklist();

    FormCreate();
}

void TForm1::setupLook()
{
    // Fonts and colours of the design: the desktop's UI font at 8 pt, so that the
    // captions fit the fixed panel widths.
    QFont uiFont = font();
    uiFont.setPointSize(8);
    setFont(uiFont);
    QFont speed = m_ui->SpeedLabel->font();
    speed.setBold(true);
    speed.setItalic(true);
    speed.setPixelSize(10);
    m_ui->SpeedLabel->setFont(speed);
    setColour(m_ui->Label6, QPalette::WindowText, kBlue);
    setColour(m_ui->Label7, QPalette::WindowText, kGreen);
    setColour(m_ui->LabelWarnRTS, QPalette::WindowText, kRed);
    // The fixed blue, green and red texts (labels and the log's characters) and the grey
    // help box are meant for a light background: those keep the light background and dark
    // default text they have on the classic desktop, whatever the theme. Everything else
    // follows the theme.
    for (QLabel* label :
         {m_ui->Label6, m_ui->Label7, m_ui->LabelWarnRTS, m_ui->LabelAnalyse, m_ui->LabelStatus}) {
        label->setAutoFillBackground(true);
        setColour(label, QPalette::Window, kLightFace);
    }
    setColour(m_ui->LabelAnalyse, QPalette::WindowText, kDarkText);
    setColour(m_ui->LabelStatus, QPalette::WindowText, kDarkText);
    setColour(m_ui->ExchangeRichEdit, QPalette::Base, kLightBase);
    setColour(m_ui->ExchangeRichEdit, QPalette::Text, kDarkText);
    setColour(m_ui->Memo1, QPalette::Text, kDarkText);
    for (QLabel* lamp : {m_ui->CTSLabel, m_ui->DCDLabel, m_ui->RILabel, m_ui->DSRLabel}) {
        QFont f = lamp->font();
        f.setBold(true);
        lamp->setFont(f);
        setLamp(lamp, kFuchsia, lamp == m_ui->CTSLabel ? kWhite : kInactiveCaptionText);
    }
    m_ui->Splitter1->setStretchFactor(0, 1);
    m_ui->Splitter1->setStretchFactor(1, 0);
    m_ui->Splitter1->setSizes({10000, 110});
    m_ui->Splitter1->handle(1)->setCursor(Qt::SizeVerCursor);
}

void TForm1::connectControls()
{
    for (QAction* a : {m_ui->ParityNone, m_ui->ParityEven, m_ui->ParityOdd})
        connect(a, &QAction::triggered, this, [this, a] { ParityXClick(a); });
    connect(m_ui->AdapUSBRS485, &QAction::triggered, this, &TForm1::AdapUSBRS485Click);
    connect(m_ui->AdapComRS485, &QAction::triggered, this, &TForm1::AdapComRS485Click);
    connect(m_ui->RadioRTSBas, &QRadioButton::clicked, this,
            [this] { RadioRTSBasClick(m_ui->RadioRTSBas); });
    connect(m_ui->RadioRTSHaut, &QRadioButton::clicked, this,
            [this] { RadioRTSHautClick(m_ui->RadioRTSHaut); });
    connect(m_ui->RadioRTSAuto, &QRadioButton::clicked, this,
            [this] { RadioRTSAutoClick(m_ui->RadioRTSAuto); });
    connect(m_ui->CheckBytesOrder, &QCheckBox::toggled, this, &TForm1::CheckBytesOrderClick);
    for (QLineEdit* e : {m_ui->SlaveA, m_ui->SlaveB, m_ui->CommandValue, m_ui->SizeEdit}) {
        e->installEventFilter(this);
        e->setValidator(new NumberTextValidator(e));
    }
    connect(m_ui->Button1, &QPushButton::clicked, this, &TForm1::Button1Click);
    connect(m_ui->Button2, &QPushButton::clicked, this, &TForm1::Button2Click);
    connect(m_ui->Button7, &QPushButton::clicked, this, &TForm1::Button7Click);
    connect(m_ui->Button6, &QPushButton::clicked, this, &TForm1::Button6Click);
    connect(m_ui->BtnStatusAFn03, &QPushButton::clicked, this, &TForm1::BtnStatusAFn03Click);
    connect(m_ui->BtnStatusBFn03, &QPushButton::clicked, this, &TForm1::BtnStatusBFn03Click);
    connect(m_ui->BtnStatusAFn07, &QPushButton::clicked, this, &TForm1::BtnStatusAFn07Click);
    connect(m_ui->BtnStatusBFn07, &QPushButton::clicked, this, &TForm1::BtnStatusBFn07Click);
    connect(m_ui->Button3, &QPushButton::clicked, this, &TForm1::Button3Click);
    connect(m_ui->Button4, &QPushButton::clicked, this, &TForm1::Button4Click);
    connect(m_link, &buslink::Link::bytes, this,
            [this](const QByteArray& data, monitor::Direction direction) {
                // Listening, the log takes the bytes framed (showHeardFrame).
                if (!m_link->listenOnly())
                    m_log->DispatchExchange(data, quint8(direction));
            });
    connect(m_link, &buslink::Link::readFailed, this, &TForm1::reportError);
    connect(m_link, &buslink::Link::modemLinesChanged, this,
            [this] { ComPort1TriggerModemStatus(m_link->port()); });
    connect(m_link, &buslink::Link::portLost, this, &TForm1::onPortLost);
    connect(m_link, &buslink::Link::sendStarting, this, &TForm1::onSendStarting);
    connect(m_link, &buslink::Link::sendEnded, this, &TForm1::onSendEnded);
}

TForm1::~TForm1()
{
    m_closing = true;
    m_link->shutDown();
    Close_Comm();
}

// ---------------------------------------------------------------------------------------
// Start-up and shutdown

QString TForm1::chosenSettingsPath() const
{
    return m_services.settingsPath.isEmpty() ? settings::settingsFilePath()
                                             : m_services.settingsPath;
}

void TForm1::FormCreate()
{
    m_startingUp = true;
    // The settings file may map COM numbers to devices; the port menu needs that first. It
    // is read once, here; step 6 applies the rest.
    const bool ownSettingsFile = !m_services.settingsPath.isEmpty();
    SettingsPath = chosenSettingsPath();
    const settings::Settings stored =
        settings::normalisedSettings(settings::readSettings(SettingsPath));
    portMap().setOverrides(stored.Ports);

    // 1. Port menu.
    fillPortMenu();

    // 2. Rate menu.
    fillBaudMenu();

    // 3. Line defaults: the link's line starts at 9600 baud, 8N1.
    MessageCounter = 0;
    m_log->LineBreakPending = false;

    // 4.-5. Settings folder and file. A file named on the command line lives in a folder
    // that exists already; the file itself is created by the first save.
    if (!ownSettingsFile) {
        settings::ensureSettingsFolder();
        SettingsPath = settings::settingsFilePath();
    }

    // 6. Settings, and the line they give.
    const serial::LineSettings line = applyConfiguration(stored, SettingsPath);

    // 7. Configure and open the port, once.
    init_rs232(this, line);
    finishStartUp();
}

void TForm1::finishStartUp()
{
    // 8.-9. Exchange log state.
    m_log->LastDirection = 1;
    m_log->LogMark = 0;
    m_log->CalcWidthChar();

    // 10. Version in the caption.
    setWindowTitle(windowTitle() + QStringLiteral(" v") +
                   LectureVersion(QCoreApplication::applicationFilePath()));

    // 11. Help memo background.
    setColour(m_ui->Memo1, QPalette::Base, QColor(200, 200, 200));
    m_startingUp = false;
}

void TForm1::fillBaudMenu()
{
    for (int i = 1; i <= int(BaudTable.size()); ++i) {
        const quint32 rate = quint32(BaudTable[size_t(i - 1)]);
        QAction* item = m_ui->BaudItem->addAction(QString::number(rate));
        item->setObjectName(QStringLiteral("Baud%1").arg(i));
        item->setData(rate);
        item->setCheckable(true);
        connect(item, &QAction::triggered, this, [this, item] { BaudXClick(item); });
    }
}

void TForm1::FormClose()
{
    Close_Comm();
}

void TForm1::closeEvent(QCloseEvent* event)
{
    // A send in progress ends with RTS back at rest.
    m_closing = true;
    m_link->shutDown();
    FormClose();
    event->accept();
}

QString TForm1::LectureVersion(const QString& fileName)
{
    // The version is compiled into the program; other files carry none we can read.
    const QFileInfo self(QCoreApplication::applicationFilePath());
    if (QFileInfo(fileName).canonicalFilePath() != self.canonicalFilePath())
        return {};
    return QStringLiteral(MOS_VERSION);
}

bool TForm1::EditNumKeyPress(QChar& Key)
{
    const QChar decimalPoint = QLocale::system().decimalPoint().at(0);
    const bool allowed = Key == QChar(0x08) || Key == QLatin1Char('+') || Key == QLatin1Char('-') ||
                         (Key >= QLatin1Char('0') && Key <= QLatin1Char('9')) ||
                         Key == decimalPoint;
    if (!allowed)
        Key = QChar(0);
    return allowed;
}

bool TForm1::eventFilter(QObject* watched, QEvent* event)
{
    if (event->type() == QEvent::KeyPress) {
        const auto* key = static_cast<QKeyEvent*>(event);
        // Only typed characters are filtered. Editing and navigation keys (Delete, Tab,
        // Enter, Escape, ...) carry control characters as their text and shortcuts carry
        // Ctrl or Meta: those reach the box, which knows what to do with them.
        const QString text = key->text();
        const bool shortcut = key->modifiers() & (Qt::ControlModifier | Qt::MetaModifier);
        if (!shortcut && !text.isEmpty() && text.at(0).category() != QChar::Other_Control) {
            for (QChar c : text) {
                if (!EditNumKeyPress(c))
                    return true;
            }
        }
    }
    return QMainWindow::eventFilter(watched, event);
}

// ---------------------------------------------------------------------------------------
// Messages

// Messages carry device and file paths: shown as plain text, so that nothing in them is
// taken for markup.
void TForm1::showBox(bool critical, const QString& text)
{
    const QString title = QString::fromLatin1(kApplicationTitle);
    if (m_services.showMessage) {
        m_services.showMessage(title, text);
        return;
    }
    QMessageBox box(critical ? QMessageBox::Critical : QMessageBox::Information, title, text,
                    QMessageBox::Ok, this);
    box.setTextFormat(Qt::PlainText);
    box.exec();
}

std::optional<int> TForm1::askNumber(const NumberQuestion& q)
{
    std::optional<int> chosen;
    if (m_services.askNumber) {
        chosen = m_services.askNumber(q);
    } else {
        QInputDialog dialog(this);
        dialog.setObjectName(q.objectName);
        dialog.setWindowTitle(q.title);
        dialog.setInputMode(QInputDialog::IntInput);
        dialog.setLabelText(q.label);
        dialog.setIntRange(q.min, q.max);
        dialog.setIntStep(q.step);
        dialog.setIntValue(q.current);
        if (dialog.exec() == QDialog::Accepted)
            chosen = dialog.intValue();
    }
    if (chosen == q.current)
        return std::nullopt;
    return chosen;
}

void TForm1::messageBox(const QString& text)
{
    showBox(false, text);
}

void TForm1::reportError(const QString& text)
{
    showBox(true, text);
}
