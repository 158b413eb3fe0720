#include "app/Main_Unit1.h"
#include "app/ChecklistCompanion.h"
#include "app/LineView.h"
#include "app/ListenSwitch.h"
#include "app/LogMenu.h"
#include "app/NumberBoxes.h"
#include "app/RepeatCarrier.h"
#include "app/SessionKeeper.h"
#include "app/StatusBarView.h"
#include "ui_Main_Unit1.h"

#include "monitor/ExchangeLog.h"
#include "monitor/ExchangeLogView.h"
#include "settings/Environment.h"
#include "settings/IniSettings.h"

#include <QCloseEvent>
#include <QCoreApplication>
#include <QFileInfo>
#include <QStatusBar>
#include <QToolButton>

#include "app/FormCommon.h"

using namespace form;

TForm1::TForm1(TForm1Services services, QWidget* parent)
    : QMainWindow(parent), m_ui(std::make_unique<Ui::TForm1>()), m_services(std::move(services))
{
    m_ui->setupUi(this);
    m_link = new buslink::Link(
        {m_services.portProbe, m_services.portInfoProbe, m_services.makePort, m_services.clock},
        this);
    m_lineView = std::make_unique<LineView>(m_ui.get(), m_link->portMap());

    m_log = new monitor::ExchangeLog(m_ui->ExchangeRichEdit->document(), this);
    m_log->setAsciiModeSource([this] { return m_ui->Asciimode->isChecked(); });
    monitor::ExchangeLogView::attach(*m_log, m_ui->ExchangeRichEdit);
    connect(m_log, &monitor::ExchangeLog::analysisChanged, this, &TForm1::showAnalysis);

    LineView::applyLook(this, m_ui.get());
    // Parity items index the letters 'N', 'E', 'O' by their tag.
    m_ui->ParityNone->setData(0);
    m_ui->ParityEven->setData(1);
    m_ui->ParityOdd->setData(2);

    m_bar = new StatusBarView(statusBar());
    // The designed panels keep their sizes: the window grows by the bar.
    resize(width(), height() + statusBar()->sizeHint().height());
    connectControls();
    connectLink();
    buildMenus();
    // The kept session, over the design's contents.
    m_session = new SessionKeeper(this, m_logMenu, m_repeat);
    showFaultWarning();
    showStatus();

    FormCreate();
}

// The items the window adds to the designed menus, in their order.
void TForm1::buildMenus()
{
    addSerieItems();
    m_logMenu = new LogMenu(this);
    m_repeat = new RepeatCarrier(this);
    m_listen = new ListenSwitch(this, m_bar);
    addFieldTools();
    setupStatistics();
    m_checklist = new ChecklistCompanion(this);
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
    for (QLineEdit* e : {m_ui->SlaveA, m_ui->SlaveB, m_ui->CommandValue, m_ui->SizeEdit})
        form::filterNumberBox(e);
    const std::pair<QPushButton*, void (TForm1::*)()> buttons[] = {
        {m_ui->Button1, &TForm1::Button1Click},
        {m_ui->Button2, &TForm1::Button2Click},
        {m_ui->Button7, &TForm1::Button7Click},
        {m_ui->Button6, &TForm1::Button6Click},
        {m_ui->BtnStatusAFn03, &TForm1::BtnStatusAFn03Click},
        {m_ui->BtnStatusBFn03, &TForm1::BtnStatusBFn03Click},
        {m_ui->BtnStatusAFn07, &TForm1::BtnStatusAFn07Click},
        {m_ui->BtnStatusBFn07, &TForm1::BtnStatusBFn07Click},
        {m_ui->Button3, &TForm1::Button3Click},
        {m_ui->Button4, &TForm1::Button4Click}};
    for (const auto& [button, handler] : buttons)
        connect(button, &QPushButton::clicked, this, handler);
    for (QCheckBox* box : {m_ui->ChecksumError, m_ui->CommandError, m_ui->LengthError})
        connect(box, &QCheckBox::toggled, this, &TForm1::showFaultWarning);
    connect(m_bar->resetButton(), &QToolButton::clicked, this, &TForm1::resetReplyCounters);
    // Rebuilt at every opening, so that an adapter plugged in after the start shows up and
    // one pulled out goes away.
    connect(m_ui->Comitem, &QMenu::aboutToShow, this, [this] {
        portMap().refresh();
        fillPortMenu();
    });
    m_ui->Comitem->setToolTipsVisible(true);
}

void TForm1::connectLink()
{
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
    connect(m_link->replies(), &monitor::ReplyMonitor::statusDue, this, &TForm1::showStatus);
    connect(m_link, &buslink::Link::exchangeSettled, this, &TForm1::exchangeFinished);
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
    for (QAction* item : m_lineView->fillBaudMenu())
        connect(item, &QAction::triggered, this, [this, item] { BaudXClick(item); });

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
    return form::numberKeyAllowed(Key);
}

// ---------------------------------------------------------------------------------------
// Messages

void TForm1::messageBox(const QString& text)
{
    m_dialogs.tell(false, text);
}

void TForm1::reportError(const QString& text)
{
    m_dialogs.tell(true, text);
}
