#include "Main_Unit1.h"
#include "ui_Main_Unit1.h"

#include "Crc16.h"
#include "Environment.h"
#include "ExchangeLog.h"
#include "ExchangeLogView.h"
#include "IniSettings.h"
#include "LineTiming.h"
#include "MessOEMMemo.h"
#include "QtComPort.h"
#include "Requests.h"
#include "Turnaround.h"

#include <QCloseEvent>
#include <QCoreApplication>
#include <QFileInfo>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QLocale>
#include <QMessageBox>

#include <algorithm>

const quint32 TForm1::BaudTable[8] = {1200, 2400, 4800, 9600, 19200, 38400, 57600, 115200};

namespace {

const QColor kBlue(0, 0, 255);
const QColor kGreen(0, 128, 0);
const QColor kRed(255, 0, 0);
const QColor kLampGreen(0, 128, 0);
const QColor kLampRed(255, 0, 0);
const QColor kFuchsia(255, 0, 255);
const QColor kYellow(255, 255, 0);
const QColor kWhite(255, 255, 255);
const QColor kInactiveCaptionText(67, 78, 84);

const char kWarnSoftware[] = "Warning: RTS is sometimes bad positioned ! Not fulling 100%";
const char kWarnAuto[] = "Warning: RTS auto, need a 20msecs latency";

void setColour(QWidget* w, QPalette::ColorRole role, const QColor& c)
{
    QPalette p = w->palette();
    p.setColor(role, c);
    w->setPalette(p);
}

QString notAnInteger(const QString& text)
{
    return QStringLiteral("'%1' is not a valid integer value").arg(text);
}

} // namespace

TForm1::TForm1(TForm1Services services, QWidget* parent)
    : QMainWindow(parent), m_ui(std::make_unique<Ui::TForm1>()), m_services(std::move(services)),
      m_portMap(m_services.portProbe ? m_services.portProbe
                                     : serial::PortMap::Probe(&serial::PortMap::systemPorts))
{
    m_ui->setupUi(this);
    m_clock = m_services.clock ? m_services.clock : &m_steadyClock;
    m_port = m_services.makePort ? m_services.makePort(m_portMap, this)
                                 : new serial::QtComPort(m_portMap, this);
    m_port->setParent(this);
    // Design-time settings of the port: it opens only when configured, RTS off.
    m_port->setRTS(false);

    m_log = new monitor::ExchangeLog(m_ui->ExchangeRichEdit->document(), this);
    m_log->setAsciiModeSource([this] { return m_ui->Asciimode->isChecked(); });
    monitor::ExchangeLogView::attach(*m_log, m_ui->ExchangeRichEdit);
    connect(m_log, &monitor::ExchangeLog::analysisChanged, this, &TForm1::showAnalysis);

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

    // Parity items index the letters 'N', 'E', 'O' by their tag.
    m_ui->ParityNone->setData(0);
    m_ui->ParityEven->setData(1);
    m_ui->ParityOdd->setData(2);

    // Event bindings.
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
    for (QLineEdit* e : {m_ui->SlaveA, m_ui->SlaveB, m_ui->CommandValue, m_ui->SizeEdit})
        e->installEventFilter(this);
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
    connect(m_port, &serial::ComPort::TriggerAvail, this,
            [this](int count) { ComPort1TriggerAvail(m_port, count); });
    connect(m_port, &serial::ComPort::ModemStatusChanged, this,
            [this] { ComPort1TriggerModemStatus(m_port); });
    connect(m_port, &serial::ComPort::PortLost, this, &TForm1::onPortLost);

    FormCreate();
}

TForm1::~TForm1()
{
    m_closing = true;
    Close_Comm();
}

// ---------------------------------------------------------------------------------------
// Start-up and shutdown

void TForm1::FormCreate()
{
    // The settings file may map COM numbers to devices; the port menu needs that first.
    SettingsPath = settings::settingsFilePath();
    m_portMap.setOverrides(settings::readSettings(SettingsPath).Ports);

    // 1. Port menu.
    for (int n = 1; n <= serial::PortMap::MaxPort; ++n) {
        if (!m_portMap.PortAvailable(n))
            continue;
        const QString name = QStringLiteral("COM%1").arg(n);
        QAction* item = m_ui->Comitem->addAction(name);
        item->setObjectName(name);
        item->setData(n);
        item->setCheckable(true);
        item->setToolTip(m_portMap.devicePath(n));
        item->setStatusTip(m_portMap.devicePath(n));
        connect(item, &QAction::triggered, this, [this, item] { ComXClick(item); });
    }
    m_ui->Comitem->setToolTipsVisible(true);

    // 2. Rate menu.
    for (int i = 1; i <= 8; ++i) {
        const quint32 rate = BaudTable[i - 1];
        QAction* item = m_ui->BaudItem->addAction(QString::number(rate));
        item->setObjectName(QStringLiteral("Baud%1").arg(i));
        item->setData(rate);
        item->setCheckable(true);
        connect(item, &QAction::triggered, this, [this, item] { BaudXClick(item); });
    }

    // 3. Line defaults.
    BaudRate = 9600;
    StopBitsChar = '1';
    DataBitsChar = '8';
    ParityChar = 'N';
    MessageCounter = 0;
    m_log->LineBreakPending = false;

    // 4.-5. Settings folder and file.
    settings::ensureSettingsFolder();
    SettingsPath = settings::settingsFilePath();

    // 6. Settings; this already configures the port once.
    load_configuration(SettingsPath);

    // 7. Configure and open the port; a failure is reported once the window is set up.
    const bool opened = init_rs232(this);

    // 8.-9. Exchange log state.
    m_log->LastDirection = 1;
    m_log->LogMark = 0;
    m_log->CalcWidthChar();

    // 10. Version in the caption.
    setWindowTitle(windowTitle() + QStringLiteral(" v") +
                   LectureVersion(QCoreApplication::applicationFilePath()));

    // 11. Help memo background.
    setColour(m_ui->Memo1, QPalette::Base, QColor(200, 200, 200));

    if (!opened && PortNumber != 0)
        reportError(m_lastPortError);
}

void TForm1::FormClose()
{
    Close_Comm();
}

void TForm1::closeEvent(QCloseEvent* event)
{
    // A send in progress sees m_closing and ends with RTS back at rest.
    m_closing = true;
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
        auto* key = static_cast<QKeyEvent*>(event);
        const QString text = key->text();
        // Only typed characters are filtered; navigation keys carry no text.
        if (text.size() == 1) {
            QChar c = text.at(0);
            if (!EditNumKeyPress(c))
                return true;
        }
    }
    return QMainWindow::eventFilter(watched, event);
}

// ---------------------------------------------------------------------------------------
// Messages

void TForm1::messageBox(const QString& text)
{
    const QString title = QString::fromLatin1(kApplicationTitle);
    if (m_services.showMessage)
        m_services.showMessage(title, text);
    else
        QMessageBox::information(this, title, text);
}

void TForm1::reportError(const QString& text)
{
    const QString title = QString::fromLatin1(kApplicationTitle);
    if (m_services.showMessage)
        m_services.showMessage(title, text);
    else
        QMessageBox::critical(this, title, text);
}

// ---------------------------------------------------------------------------------------
// Settings

void TForm1::load_configuration(const QString& path)
{
    LoadingSettings = true;
    QGuiApplication::setOverrideCursor(Qt::WaitCursor);

    const settings::StoredSettings s = settings::readSettings(path);
    m_portMap.setOverrides(s.Ports);

    PortNumber = quint8(s.Com & 0xFF);
    if (!m_portMap.PortAvailable(PortNumber))
        PortNumber = 0;

    if (s.Baud > 0 && s.Baud <= 0xFFFFFFFFLL) {
        BaudRate = quint32(s.Baud);
    } else {
        // A rate the line cannot run at is refused here, before it reaches the port or
        // the character-time arithmetic; the default stays and the next save fixes the file.
        messageBox(tr("The settings file gives the baud rate %1, which is not usable.\n"
                      "%2 baud is used instead.")
                       .arg(s.Baud)
                       .arg(BaudRate));
    }
    ParityChar = settings::firstChar(s.Parity, 'N');
    DataBitsChar = settings::firstChar(s.DataBits, '8');
    StopBitsChar = settings::firstChar(s.StopBits, '1');

    if (settings::isUsbAdapter(s.Adapter))
        AdapUSBRS485Click();
    else
        AdapComRS485Click();

    // The RTS handler configures and opens the port; its failure is shown there and
    // the load goes on.
    switch (settings::rtsModeFromText(s.Rts)) {
    case 0:
        RadioRTSHautClick(this);
        break;
    case 1:
        RadioRTSBasClick(this);
        break;
    default:
        RadioRTSAutoClick(this);
        break;
    }

    m_ui->CheckBytesOrder->setChecked(s.ByteOrder);
    DevMode = s.DevEnable;
    m_ui->PanelFake->setVisible(DevMode);
    m_ui->GroupBox4->setVisible(DevMode);

    QGuiApplication::restoreOverrideCursor();
    LoadingSettings = false;
}

void TForm1::save_configuration(const QString& path)
{
    if (LoadingSettings)
        return;
    QGuiApplication::setOverrideCursor(Qt::WaitCursor);
    settings::SavedSettings v;
    v.Com = PortNumber;
    v.Baud = BaudRate;
    v.Parity = ParityChar;
    v.DataBits = DataBitsChar;
    v.StopBits = StopBitsChar;
    v.UsbAdapter = m_ui->AdapUSBRS485->isChecked();
    v.RtsMode = RtsMode;
    v.ByteOrder = m_ui->CheckBytesOrder->isChecked();
    v.DevEnable = DevMode;
    // A file that cannot be written is left as it was; the tool works on without it.
    settings::writeSettings(path, v);
    QGuiApplication::restoreOverrideCursor();
}

void TForm1::AdapUSBRS485Click()
{
    m_ui->AdapUSBRS485->setChecked(true);
    m_ui->AdapComRS485->setChecked(false);
    m_ui->GroupBoxRTS->setVisible(false);
    if (!LoadingSettings)
        save_configuration(SettingsPath);
}

void TForm1::AdapComRS485Click()
{
    m_ui->AdapComRS485->setChecked(true);
    m_ui->AdapUSBRS485->setChecked(false);
    m_ui->GroupBoxRTS->setVisible(true);
    if (!LoadingSettings)
        save_configuration(SettingsPath);
}

void TForm1::CheckBytesOrderClick()
{
    if (!LoadingSettings)
        save_configuration(SettingsPath);
}

// ---------------------------------------------------------------------------------------
// Port configuration

void TForm1::Close_Comm()
{
    if (PortOpen) {
        m_port->close();
        PortOpen = false;
    }
}

bool TForm1::init_rs232(QObject* Sender)
{
    Close_Comm();
    PortOpen = false;

    m_port->setComNumber(PortNumber);
    for (QAction* item : m_ui->Comitem->actions())
        item->setChecked(item->data().toInt() == PortNumber);

    m_port->setBaud(BaudRate);
    for (QAction* item : m_ui->BaudItem->actions())
        item->setChecked(item->data().toUInt() == BaudRate);

    m_ui->ParityEven->setChecked(false);
    m_ui->ParityOdd->setChecked(false);
    m_ui->ParityNone->setChecked(false);
    const serial::LineChars line = serial::normalised({ParityChar, DataBitsChar, StopBitsChar});
    ParityChar = line.parity;
    DataBitsChar = line.dataBits;
    StopBitsChar = line.stopBits;
    switch (ParityChar) {
    case 'E':
        m_port->setParity(serial::Parity::pEven);
        m_ui->ParityEven->setChecked(true);
        break;
    case 'O':
        m_port->setParity(serial::Parity::pOdd);
        m_ui->ParityOdd->setChecked(true);
        break;
    default:
        m_port->setParity(serial::Parity::pNone);
        m_ui->ParityNone->setChecked(true);
        break;
    }
    m_port->setDataBits(DataBitsChar == '7' ? 7 : 8);
    m_port->setStopBits(StopBitsChar == '1' ? 1 : 2);
    m_port->setDTR(true);
    m_port->setHWFlow(false);
    if (RtsMode == 2) {
        m_port->setRS485Mode(true);
    } else {
        m_port->setRS485Mode(false);
        m_port->setRTS(RtsIdleLevel);
    }
    m_port->setSWFlow(false);
    m_ui->SpeedLabel->setText(serial::speedLabelText(PortNumber, BaudRate, line));
    m_ui->SpeedLabel->setToolTip(m_portMap.devicePath(PortNumber));
    m_port->setOutSize(4096);
    m_port->setInSize(4096);

    if (PortNumber != 0) {
        if (!m_port->open()) {
            PortOpen = false;
            m_lastPortError = m_port->errorString();
            m_ui->SpeedLabel->setText(serial::unavailableText(PortNumber));
            messageBox(QStringLiteral("Com%1 Port Error").arg(PortNumber));
            return false;
        }
        PortOpen = true;
        ComPort1TriggerModemStatus(Sender);
    }

    if (!LoadingSettings)
        save_configuration(SettingsPath);

    PerfFrequency = serial::Clock::Frequency;
    CharTicks = serial::charTicks(PerfFrequency, serial::bitsPerChar(line), BaudRate);
    return true;
}

void TForm1::ComXClick(QObject* Sender)
{
    if (auto* item = qobject_cast<QAction*>(Sender))
        PortNumber = quint8(item->data().toInt() & 0xFF);
    if (!init_rs232(Sender))
        reportError(m_lastPortError);
}

void TForm1::BaudXClick(QObject* Sender)
{
    if (auto* item = qobject_cast<QAction*>(Sender))
        BaudRate = item->data().toUInt();
    if (!init_rs232(Sender))
        reportError(m_lastPortError);
}

void TForm1::ParityXClick(QObject* Sender)
{
    static const char letters[3] = {'N', 'E', 'O'};
    if (auto* item = qobject_cast<QAction*>(Sender))
        ParityChar = letters[qBound(0, item->data().toInt(), 2)];
    if (!init_rs232(Sender))
        reportError(m_lastPortError);
}

void TForm1::setRtsMode(quint8 mode, QObject* radio, const QString& warning, QObject* Sender)
{
    RtsMode = mode;
    if (auto* button = qobject_cast<QRadioButton*>(radio))
        button->setChecked(true);
    m_ui->LabelWarnRTS->setText(warning);
    if (mode == 0) {
        RtsIdleLevel = false;
        RtsSendLevel = true;
    } else if (mode == 1) {
        RtsIdleLevel = true;
        RtsSendLevel = false;
    }
    // During the settings load the failure has been shown and the load carries on.
    if (!init_rs232(Sender) && !LoadingSettings)
        reportError(m_lastPortError);
}

void TForm1::RadioRTSHautClick(QObject* Sender)
{
    setRtsMode(0, m_ui->RadioRTSHaut, QString::fromLatin1(kWarnSoftware), Sender);
}

void TForm1::RadioRTSBasClick(QObject* Sender)
{
    setRtsMode(1, m_ui->RadioRTSBas, QString::fromLatin1(kWarnSoftware), Sender);
}

void TForm1::RadioRTSAutoClick(QObject* Sender)
{
    setRtsMode(2, m_ui->RadioRTSAuto, QString::fromLatin1(kWarnAuto), Sender);
}

void TForm1::setLamp(QLabel* lamp, const QColor& background, const QColor& text)
{
    lamp->setAutoFillBackground(true);
    QPalette p = lamp->palette();
    p.setColor(QPalette::Window, background);
    p.setColor(QPalette::WindowText, text);
    lamp->setPalette(p);
}

void TForm1::ComPort1TriggerModemStatus(QObject* Sender)
{
    Q_UNUSED(Sender);
    if (PortNumber == 0 || !PortOpen)
        return;
    auto paint = [this](QLabel* lamp, bool on) {
        const QColor text = lamp->palette().color(QPalette::WindowText);
        setLamp(lamp, on ? kLampGreen : kLampRed, text);
    };
    setColour(m_ui->CTSLabel, QPalette::WindowText, kYellow);
    paint(m_ui->RILabel, m_port->RI());
    paint(m_ui->DSRLabel, m_port->DSR());
    paint(m_ui->CTSLabel, m_port->CTS());
    paint(m_ui->DCDLabel, m_port->DCD());
}

void TForm1::onPortLost(const QString& reason)
{
    PortOpen = false;
    m_ui->SpeedLabel->setText(serial::unavailableText(PortNumber));
    messageBox(tr("Com%1 Port Error\n%2\nThe port has been closed. Choose it again in the "
                  "\"Com port\" menu once the device is back.")
                   .arg(PortNumber)
                   .arg(reason));
}

// ---------------------------------------------------------------------------------------
// Requests

bool TForm1::compileInto(TMessOEMMemo* memo)
{
    message::Buffer block{};
    qint32 count = 0;
    const message::CompileResult r = memo->CompileWithLength(
        count, m_ui->UserEdit1->text(), m_ui->UserEdit2->text(), MessageCounter, block);
    if (r.overflow) {
        messageBox(tr("The message is too long: it compiles to more than %1 bytes.\n"
                      "Nothing has been sent.")
                       .arg(r.limit));
        return false;
    }
    std::copy(block.begin(), block.end(), Frame.FrameBuffer.begin());
    Frame.FrameLength = count;
    return true;
}

bool TForm1::buildDone(const modbus::BuildResult& r, const QString& slaveText)
{
    const int limit = r.limit;
    switch (r.error) {
    case modbus::BuildError::None:
        return true;
    case modbus::BuildError::EmptyMessage:
        messageBox(modbus::emptyMessageText());
        return false;
    case modbus::BuildError::SlaveNotInteger:
        reportError(notAnInteger(slaveText));
        return false;
    case modbus::BuildError::MessageTooLong:
        messageBox(tr("The print message is too long: at most %1 bytes fit in one request.\n"
                      "Nothing has been sent.")
                       .arg(limit));
        return false;
    case modbus::BuildError::RawTooLong:
        messageBox(tr("The raw frame is too long: at most %1 bytes fit before the CRC.\n"
                      "Nothing has been sent.")
                       .arg(limit));
        return false;
    case modbus::BuildError::NegativeFakeLength:
        messageBox(tr("The length in \"Error on Length\" must not be negative.\n"
                      "Nothing has been sent."));
        return false;
    case modbus::BuildError::FakeLengthTooLong:
        messageBox(tr("The length in \"Error on Length\" must not exceed %1.\n"
                      "Nothing has been sent.")
                       .arg(limit));
        return false;
    }
    return false;
}

void TForm1::printClick(TMessOEMMemo* memo, QLineEdit* slave, QObject* sender)
{
    if (m_sending || !compileInto(memo))
        return;
    const auto r = modbus::PrepareToSend(Frame, slave->text(), m_ui->CheckBytesOrder->isChecked(),
                                         m_ui->ChecksumError->isChecked());
    if (buildDone(r, slave->text()))
        SendLineBySerial(sender);
}

void TForm1::Button1Click()
{
    printClick(m_ui->PrinterAOEMMemo, m_ui->SlaveA, m_ui->Button1);
}

void TForm1::Button2Click()
{
    printClick(m_ui->PrinterBOEMMemo, m_ui->SlaveB, m_ui->Button2);
}

void TForm1::request(QLineEdit* slave, QPushButton* button,
                     const std::function<modbus::BuildResult(const QString&, bool)>& build)
{
    if (m_sending)
        return;
    const QString slaveText = slave->text();
    const modbus::BuildResult r = build(slaveText, m_ui->ChecksumError->isChecked());
    if (buildDone(r, slaveText))
        SendLineBySerial(button);
}

void TForm1::Button7Click()
{
    request(m_ui->SlaveA, m_ui->Button7, [this](const QString& slave, bool badCrc) {
        return modbus::PrepareToSend1word(Frame, 0x0D0A, slave, badCrc);
    });
}

void TForm1::Button6Click()
{
    request(m_ui->SlaveB, m_ui->Button6, [this](const QString& slave, bool badCrc) {
        return modbus::PrepareToSend1word(Frame, 0x0D0A, slave, badCrc);
    });
}

void TForm1::BtnStatusAFn03Click()
{
    request(m_ui->SlaveA, m_ui->BtnStatusAFn03, [this](const QString& slave, bool badCrc) {
        return modbus::PrepareToStatusFn03(Frame, slave, badCrc);
    });
}

void TForm1::BtnStatusBFn03Click()
{
    request(m_ui->SlaveB, m_ui->BtnStatusBFn03, [this](const QString& slave, bool badCrc) {
        return modbus::PrepareToStatusFn03(Frame, slave, badCrc);
    });
}

void TForm1::BtnStatusAFn07Click()
{
    request(m_ui->SlaveA, m_ui->BtnStatusAFn07, [this](const QString& slave, bool badCrc) {
        return modbus::PrepareToStatusFn07(Frame, slave, badCrc);
    });
}

void TForm1::BtnStatusBFn07Click()
{
    request(m_ui->SlaveB, m_ui->BtnStatusBFn07, [this](const QString& slave, bool badCrc) {
        return modbus::PrepareToStatusFn07(Frame, slave, badCrc);
    });
}

void TForm1::Button3Click()
{
    // The developer panel's boxes are read only when their check box asks for them.
    request(m_ui->SlaveB, m_ui->Button3, [this](const QString& slave, bool badCrc) {
        const modbus::FakeOptions fake{m_ui->CommandError->isChecked(), m_ui->CommandValue->text(),
                                       m_ui->LengthError->isChecked(), m_ui->SizeEdit->text()};
        return modbus::PrepareToFake(Frame, slave, fake, badCrc);
    });
}

void TForm1::Button4Click()
{
    if (m_sending || !compileInto(m_ui->MessOEMRaw))
        return;
    const auto r = modbus::RawToSend(Frame, m_ui->ChecksumError->isChecked());
    if (buildDone(r, QString()))
        SendLineBySerial(m_ui->Button4);
}

void TForm1::calcule_CRC16()
{
    modbus::calcule_CRC16(Frame, m_ui->ChecksumError->isChecked());
}

void TForm1::setSendControlsEnabled(bool enabled)
{
    for (QWidget* w :
         {static_cast<QWidget*>(m_ui->PanelABottom), static_cast<QWidget*>(m_ui->PanelBBottom),
          static_cast<QWidget*>(m_ui->PanelFake), static_cast<QWidget*>(m_ui->PanelRawBottom),
          static_cast<QWidget*>(m_ui->GroupBoxRTS)})
        w->setEnabled(enabled);
    m_ui->Serie1->setEnabled(enabled);
    m_ui->MainMenu1->setEnabled(enabled);
}

void TForm1::SendLineBySerial(QObject* Sender)
{
    Q_UNUSED(Sender);
    if (PortNumber == 0 || m_sending)
        return;
    if (Frame.FrameLength < 1 || Frame.FrameLength > int(Frame.FrameBuffer.size())) {
        messageBox(tr("A frame of %1 bytes cannot be sent (1 to %2 bytes).")
                       .arg(Frame.FrameLength)
                       .arg(Frame.FrameBuffer.size()));
        return;
    }
    m_sending = true;
    setSendControlsEnabled(false);
    QGuiApplication::setOverrideCursor(Qt::WaitCursor);
    m_ui->LabelAnalyse->setText(QString());
    m_ui->LabelStatus->setText(QString());

    serial::TurnaroundSettings ts;
    ts.rtsMode = RtsMode;
    ts.rtsIdleLevel = RtsIdleLevel;
    ts.rtsSendLevel = RtsSendLevel;
    ts.charTicks = CharTicks;
    ts.firstWaitLimit = serial::firstWaitLimitFor(CharTicks);
    const QByteArray frame(reinterpret_cast<const char*>(Frame.FrameBuffer.data()),
                           Frame.FrameLength);
    const serial::SendResult result = serial::sendFrame(
        *m_port, frame, ts, *m_clock, [] { QCoreApplication::processEvents(); },
        [this](const QByteArray& query) { DispatchExchange(query, 1); },
        [this] { return m_closing; });

    QGuiApplication::restoreOverrideCursor();
    setSendControlsEnabled(true);
    m_sending = false;

    switch (result.outcome) {
    case serial::SendOutcome::WriteFailed:
        reportError(result.error);
        break;
    case serial::SendOutcome::FirstWaitTimedOut:
        messageBox(tr("The frame did not start to leave COM%1 within %2 s; RTS is back at "
                      "its receive level.\nCheck the adapter and the flow control.")
                       .arg(PortNumber)
                       .arg(double(ts.firstWaitLimit) / 1e9, 0, 'f', 1));
        break;
    default:
        break;
    }
}

// ---------------------------------------------------------------------------------------
// Reception and the exchange monitor

void TForm1::ComPort1TriggerAvail(serial::ComPort* CP, int Count)
{
    // The port announces everything waiting; it is read in batches of at most 65535
    // bytes, each handed over as it is read.
    qint64 waiting = qMax<qint64>(Count, CP->InBuffUsed());
    while (waiting > 0) {
        RxCount = quint16(qMin<qint64>(waiting, 0xFFFF));
        RxText.resize(RxCount);
        const qint64 got = CP->GetBlock(RxText.data(), RxCount);
        if (got < 0) {
            reportError(CP->errorString());
            return;
        }
        if (got == 0)
            return;
        RxCount = quint16(got);
        RxText.resize(RxCount);
        DispatchExchange(RxText, 0);
        waiting = CP->InBuffUsed();
    }
}

void TForm1::DispatchExchange(const QByteArray& data, quint8 direction)
{
    m_log->DispatchExchange(data, direction);
}

void TForm1::showAnalysis()
{
    const auto& a = m_log->analyser();
    m_ui->LabelAnalyse->setText(a.AnalyseText);
    setColour(m_ui->LabelAnalyse, QPalette::WindowText, a.ReplyIsError ? kRed : kGreen);
    m_ui->LabelStatus->setText(a.StatusText);
    setColour(m_ui->LabelStatus, QPalette::WindowText, kBlue);
}
