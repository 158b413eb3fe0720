#pragma once

#include "modbus/Frame.h"
#include "modbus/Requests.h"
#include "serial/AdapterLatency.h"
#include "serial/Clock.h"
#include "serial/ComPort.h"
#include "serial/PortMap.h"

#include <QByteArray>
#include <QMainWindow>
#include <functional>
#include <memory>
#include <optional>

QT_BEGIN_NAMESPACE
class QAction;
class QLabel;
class QLineEdit;
class QPushButton;
class QTimer;
namespace Ui {
class TForm1;
}
QT_END_NAMESPACE

class TMessOEMMemo;
class FinderDialog;
class StatisticsDialog;
class StatisticsKeeper;
namespace buslink {
struct FinderFind;
}
namespace settings {
struct Settings;
}
#include "Application.h"
#include "link/Link.h"
#include "monitor/ExchangeRecord.h"
#include "monitor/ReplyMonitor.h"

namespace monitor {
class ExchangeLog;
}

// A whole number the window asks the operator for: the dialog's object name, title and
// label, the allowed range, the spin step and the value now in use.
struct NumberQuestion
{
    QString objectName;
    QString title;
    QString label;
    int min = 0;
    int max = 0;
    int step = 1;
    int current = 0;
};

// What the window needs from its surroundings. The defaults are the real system; tests
// swap in a fake port probe, a simulated port, a message recorder or the answers to its
// dialogs.
struct TForm1Services
{
    serial::PortMap::Probe portProbe; // default: the system's ports
    // The system's ports with maker, product and serial number; wins over portProbe.
    serial::PortMap::InfoProbe portInfoProbe;
    std::function<serial::ComPort*(const serial::PortMap&, QObject* parent)> makePort;
    // Shows a message to the operator: title and text. Default: a modal message box.
    std::function<void(const QString& title, const QString& text)> showMessage;
    // Asks where to save: caption, suggested path and filters in; the chosen path out (empty:
    // cancelled) and the chosen filter in *selectedFilter. Default: the file dialog.
    std::function<QString(const QString& caption, const QString& suggested, const QString& filters,
                          QString* selectedFilter)>
        chooseSaveFile;
    // Asks for a number; nothing when cancelled. Default: an input dialog.
    std::function<std::optional<int>(const NumberQuestion& question)> askNumber;
    serial::Clock* clock = nullptr; // default: steady clock
    // From the command line. A port for this run only ("COM3" or a device path; the settings
    // file's Com is left as it is), another settings file, and a session started from the
    // design's defaults. Empty / false: the normal behaviour.
    QString portOverride;
    QString settingsPath;
    bool freshSession = false;
    // Where the USB adapters' latency timers are read; default: /sys.
    QString sysfsRoot;
};

class TForm1 : public QMainWindow
{
    Q_OBJECT

public:
    explicit TForm1(TForm1Services services = {}, QWidget* parent = nullptr);
    ~TForm1() override;

    // Window working state.
    bool PortOpen = false;
    bool DevMode = false;
    bool LoadingSettings = false;
    qint32 MessageCounter = 0;
    QString SettingsPath;
    int ReplyTimeout = 1000; // ms, [MODBUS] TIMEOUT
    // ms of silence that end a reply of unknown length (never less than 3.5 characters);
    // kept in the session.
    int SilenceGap = 50;

    static constexpr const std::array<qint64, 8>& BaudTable = serial::MenuRates;

    // The line as the link holds it (the window keeps no copy): the port, its rate and
    // framing, the RTS mode, one character's time in Clock ticks, RTS at rest and sending.
    quint8 PortNumber() const;
    quint32 BaudRate() const;
    char ParityChar() const;
    char DataBitsChar() const;
    char StopBitsChar() const;
    quint8 RtsMode() const;
    qint64 CharTicks() const;
    bool RtsIdleLevel() const;
    bool RtsSendLevel() const;

    // Start-up and shutdown.
    void FormCreate();
    void FormClose();
    static QString LectureVersion(const QString& fileName);
    static bool EditNumKeyPress(QChar& Key);

    // Settings.
    void load_configuration(const QString& path);
    // The settings file of this run: --settings, or the default one.
    QString chosenSettingsPath() const;
    // The body of load_configuration, for settings already read from path: everything but
    // the line, which it returns for init_rs232 to configure.
    serial::LineSettings applyConfiguration(const settings::Settings& s, const QString& path);
    void save_configuration(const QString& path);
    void AdapUSBRS485Click();
    void AdapComRS485Click();
    void CheckBytesOrderClick();

    // Port configuration; false when the port failed to open (the failure is already
    // shown).
    bool init_rs232(QObject* Sender);
    // Configures the port on this line, shown in the menus and the label first.
    bool init_rs232(QObject* Sender, serial::LineSettings line);
    void Close_Comm();
    void ComXClick(QObject* Sender);
    void BaudXClick(QObject* Sender);
    void ParityXClick(QObject* Sender);
    void RadioRTSHautClick(QObject* Sender);
    void RadioRTSBasClick(QObject* Sender);
    void RadioRTSAutoClick(QObject* Sender);
    void ComPort1TriggerModemStatus(QObject* Sender);

    // Requests.
    void Button1Click();
    void Button2Click();
    void Button7Click();
    void Button6Click();
    void BtnStatusAFn03Click();
    void BtnStatusBFn03Click();
    void BtnStatusAFn07Click();
    void BtnStatusBFn07Click();
    void Button3Click();
    void Button4Click();
    // Every request goes through the link, which builds, seals and sends it.
    void SendLineBySerial(const buslink::Request& r);

    // Reception and the exchange monitor.
    void ComPort1TriggerAvail(serial::ComPort* CP, int Count);
    void DispatchExchange(const QByteArray& data, quint8 direction);

    // Reply supervision: every settled request, oldest first, and whether a reply is still
    // awaited.
    const QList<monitor::ExchangeRecord>& exchangeRecords() const;
    bool replyPending() const;
    // "Serie" > "Reply time-out...": asks for ReplyTimeout and saves it.
    void ReplyTimeoutClick();
    // "Serie" > "Silence ending a reply...": asks for SilenceGap.
    void SilenceGapClick();
    // The status bar's counters back to zero.
    void resetReplyCounters();

    Ui::TForm1* ui() const { return m_ui.get(); }
    serial::ComPort* ComPort1() const { return m_link->port(); }
    buslink::Link* link() const { return m_link; }
    monitor::ExchangeLog* exchangeLog() const { return m_log; }
    bool sending() const { return m_link->sending(); }

Q_SIGNALS:
    // A request's reply is settled: a verdict was reached (reply, fault or time-out).
    void exchangeFinished(const monitor::ExchangeRecord& record);

protected:
    void closeEvent(QCloseEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void setupLook();
    void connectControls();
    void fillBaudMenu();
    void finishStartUp();
    int portToUse(int fromFile);
    void showLine(const serial::LineSettings& line);
    void showAdapter(bool usb);
    void setUsbAdapter(bool usb);
    void setRtsMode(serial::RtsMode mode, QObject* Sender);
    void messageBox(const QString& text);
    // The number the operator chose; nothing when cancelled or unchanged.
    std::optional<int> askNumber(const NumberQuestion& question);
    void reportError(const QString& text);
    void showBox(bool critical, const QString& text);
    void showAnalysis();
    void onPortLost(const QString& reason);
    void setLamp(QLabel* lamp, const QColor& background, const QColor& text);
    void printClick(TMessOEMMemo* memo, QLineEdit* slave);
    // The memo's compiled message into r's block; false (said in a box) when it overflows.
    bool compileInto(TMessOEMMemo* memo, buslink::Request& r);
    void request(QLineEdit* slave, buslink::Request r);
    void setSendControlsEnabled(bool enabled);
    void onSendStarting();
    void onSendEnded(const buslink::SendReport& report);
    // Shows what a send or a refused request has to say.
    void showSendReport(const buslink::SendReport& report);

    // Reply supervision and the status bar (Main_Unit1_Supervision.cpp).
    void setupSupervision();
    void addSupervisionItems();
    void showNoPortVerdict();
    void showStatus();
    void showFaultWarning();

    // Log menu, kept session and repeated requests (Main_Unit1_Log.cpp).
    void setupLogMenu();

    // Command line options and the port menu (Main_Unit1_Ports.cpp).
    void setupPortMenu();

    // Listen only (Main_Unit1_Listen.cpp).
public:
    // "Serie" > "Listen only": never send, log every frame heard on the bus and judge every
    // exchange of the master that drives it.
    void ListenOnlyClick(bool on);

private:
    void setupListen();
    // While listening a request is refused with the reason in the status bar: true then.
    bool refusedWhileListening();
    void showListenState();
    void showHeardFrame(const monitor::BusFrame& frame);
    QAction* m_listenItem = nullptr;
    QLabel* m_listenLabel = nullptr;

    std::unique_ptr<Ui::TForm1> m_ui;
    TForm1Services m_services;
    serial::AdapterLatencyNotes m_latency{m_services.sysfsRoot};
    buslink::Link* m_link = nullptr;
    monitor::ExchangeLog* m_log = nullptr;
    bool m_closing = false;
    bool m_settingsSaveFailureShown = false; // a failed save is reported once per run

    // Reply supervision.
    QLabel* m_replyVerdict = nullptr;
    QLabel* m_replyCounters = nullptr;
    QLabel* m_faultWarning = nullptr;

    // Log menu, kept session, repeated requests.
public:
    // The window's surroundings; tests answer its dialogs through them.
    TForm1Services& services() { return m_services; }

Q_SIGNALS:
    // At the end of every send that reached the port: true when the frame went out.
    void sendEnded(bool ok);

private:
    struct LogMenuState;
    LogMenuState* m_logMenu = nullptr; // a child of the window
    // Something kept in the session changed: it is written a few seconds later.
    void sessionChanged();

    // Command line and port menu.
    void fillPortMenu();
    void showAdapterLatency();
    void showLatencyInStatistics(const QString& line);
    quint8 portFromCommandLine();
    void showPortFailure(const QString& text);
    // One failed opening at start-up is shown once, though the load and the start-up both
    // try the port: the same port failing for the same cause.
    bool m_startingUp = false;
    QString m_shownPortFailure;
    serial::PortMap& portMap() const { return m_link->portMap(); }
    // --port: the settings file keeps the port it names until the operator picks one.
    std::optional<quint8> m_settingsCom;

    // Field tools: an adapter that echoes, and the finder (Main_Unit1_Tools.cpp).
public:
    // "Adapter" > "Adapter echoes what it sends": the link tells the echo from the reply.
    void AdapterEchoClick();
    // "Serie" > "Find printers...": opens the finder over the window's port.
    void FindPrintersClick();
    // The finder's "Use for Printer A/B": the address into SlaveA or SlaveB, the rate and the
    // parity through the menus' own handlers (which save the settings).
    void useFoundPrinter(const buslink::FinderFind& find, bool printerB);
    FinderDialog* finderDialog() const { return m_finder; }

private:
    void setupFieldTools();
    void setAdapterEcho(bool on);
    // The repeated request stops: nothing of the window's may go out during a scan.
    void stopRepeating();
    bool scanning() const;
    QAction* m_adapterEcho = nullptr;
    FinderDialog* m_finder = nullptr;

    // Statistics of the exchanges (Main_Unit1_Statistics.cpp).
public:
    // "Log" > "Statistics...": opens the statistics view.
    void StatisticsClick();
    StatisticsDialog* statisticsDialog() const { return m_statistics; }
    // The view's "Use as time-out": the reply time-out (within its bounds), saved.
    void useReplyTimeout(int ms);

private:
    void setupStatistics();
    void countNotSent(const buslink::SendReport& report);
    // The figures back to zero, with the reply counters.
    void resetStatistics();
    // The window's file dialog for saving (TForm1Services::chooseSaveFile where given).
    QString askSaveFile(const QString& caption, const QString& suggested, const QString& filters,
                        QWidget* parent);
    StatisticsKeeper* m_statsKeeper = nullptr;
    StatisticsDialog* m_statistics = nullptr; // made when first opened
};
