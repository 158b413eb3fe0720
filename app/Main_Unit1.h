#pragma once

#include "app/Application.h"
#include "app/WindowServices.h"

#include "buslink/Link.h"
#include "monitor/ExchangeRecord.h"
#include "serial/AdapterLatency.h"

#include <QMainWindow>
#include <QRect>
#include <memory>
#include <optional>

QT_BEGIN_NAMESPACE
class QAction;
class QLineEdit;
namespace Ui {
class TForm1;
}
QT_END_NAMESPACE

class TMessOEMMemo;
class ChecklistCompanion;
class ChecklistPanel;
class FinderDialog;
class LineView;
class ListenSwitch;
class LogMenu;
class RepeatCarrier;
class SessionKeeper;
class StatisticsDialog;
class StatisticsKeeper;
class StatusBarView;
namespace buslink {
struct FinderFind;
}
namespace monitor {
class ExchangeLog;
}
namespace settings {
struct Settings;
}

// The window: it wires the form's controls to the link, which builds, sends and judges every
// request, and to the small classes beside it that show the line, the status bar, the Log
// menu, the repeated request and the kept session.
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
    quint8 PortNumber() const { return quint8(m_link->line().com); }
    quint32 BaudRate() const { return quint32(m_link->line().baud); }
    char ParityChar() const { return m_link->line().chars.parity; }
    char DataBitsChar() const { return m_link->line().chars.dataBits; }
    char StopBitsChar() const { return m_link->line().chars.stopBits; }
    quint8 RtsMode() const { return quint8(m_link->line().rts); }
    qint64 CharTicks() const { return m_link->line().charTicks(); }
    bool RtsIdleLevel() const { return m_link->line().rtsIdleLevel(); }
    bool RtsSendLevel() const { return m_link->line().rtsSendLevel(); }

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

    // Port configuration; false when the port failed to open (the failure is already shown).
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
    // The status bar's counters and the statistics back to zero.
    void resetReplyCounters();

    // "Serie" > "Listen only": never send, log every frame heard on the bus and judge every
    // exchange of the master that drives it.
    void ListenOnlyClick(bool on);
    // While listening a request is refused with the reason in the status bar: true then.
    bool refusedWhileListening();

    // "Adapter" > "Adapter echoes what it sends": the link tells the echo from the reply.
    void AdapterEchoClick();
    // "Serie" > "Find printers...": opens the finder over the window's port.
    void FindPrintersClick();
    // The finder's "Use for Printer A/B": the address into SlaveA or SlaveB, the rate and the
    // parity through the menus' own handlers (which save the settings).
    void useFoundPrinter(const buslink::FinderFind& find, bool printerB);
    FinderDialog* finderDialog() const { return m_finder; }

    // "Log" > "Statistics...": opens the statistics view.
    void StatisticsClick();
    StatisticsDialog* statisticsDialog() const { return m_statistics; }
    // The view's "Use as time-out": the reply time-out (within its bounds), saved.
    void useReplyTimeout(int ms);

    Ui::TForm1* ui() const { return m_ui.get(); }
    serial::ComPort* ComPort1() const { return m_link->port(); }
    buslink::Link* link() const { return m_link; }
    monitor::ExchangeLog* exchangeLog() const { return m_log; }
    bool sending() const { return m_link->sending(); }
    // The window's surroundings; tests answer its dialogs through them.
    TForm1Services& services() { return m_services; }
    const OperatorDialogs& dialogs() const { return m_dialogs; }
    void messageBox(const QString& text);

Q_SIGNALS:
    // A request's reply is settled: a verdict was reached (reply, fault or time-out).
    void exchangeFinished(const monitor::ExchangeRecord& record);
    // At the end of every send that reached the port: true when the frame went out.
    void sendEnded(bool ok);

protected:
    void closeEvent(QCloseEvent* event) override;

private:
    void connectControls();
    void connectLink();
    void buildMenus();
    void addSerieItems();
    void addFieldTools();
    void finishStartUp();
    serial::PortMap& portMap() const { return m_link->portMap(); }
    void fillPortMenu();
    void showAdapterLatency();
    // The statistics view names the open port's adapter timer; nothing once the port is closed.
    void showLatencyInStatistics(const QString& line);
    int portToUse(int fromFile);
    quint8 portFromCommandLine();
    void showPortFailure(const QString& text);
    void setUsbAdapter(bool usb);
    void setAdapterEcho(bool on);
    void setRtsMode(serial::RtsMode mode, QObject* Sender);
    void reportError(const QString& text);
    void showAnalysis();
    void showStatus();
    void showFaultWarning();
    void onPortLost(const QString& reason);
    void printClick(TMessOEMMemo* memo, QLineEdit* slave);
    // The memo's compiled message into r's block; false (said in a box) when it overflows.
    bool compileInto(TMessOEMMemo* memo, buslink::Request& r);
    void request(QLineEdit* slave, buslink::Request r);
    void setSendControlsEnabled(bool enabled);
    void onSendStarting();
    void onSendEnded(const buslink::SendReport& report);
    // Shows what a send or a refused request has to say.
    void showSendReport(const buslink::SendReport& report);
    // The repeated request stops: nothing of the window's may go out during a scan.
    void stopRepeating();
    bool scanning() const;
    void setupStatistics();

    std::unique_ptr<Ui::TForm1> m_ui;
    TForm1Services m_services;
    OperatorDialogs m_dialogs{m_services, this};
    serial::AdapterLatencyNotes m_latency{m_services.sysfsRoot};
    buslink::Link* m_link = nullptr;
    monitor::ExchangeLog* m_log = nullptr;
    std::unique_ptr<LineView> m_lineView;
    StatusBarView* m_bar = nullptr;
    LogMenu* m_logMenu = nullptr;
    RepeatCarrier* m_repeat = nullptr;
    SessionKeeper* m_session = nullptr;
    ListenSwitch* m_listen = nullptr;
    QAction* m_adapterEcho = nullptr;
    FinderDialog* m_finder = nullptr;
    StatisticsKeeper* m_statsKeeper = nullptr;
    StatisticsDialog* m_statistics = nullptr; // made when first opened
    bool m_closing = false;
    bool m_settingsSaveFailureShown = false; // a failed save is reported once per run
    // One failed opening at start-up is shown once, though the load and the start-up both
    // try the port: the same port failing for the same cause.
    bool m_startingUp = false;
    QString m_shownPortFailure;
    // --port: the settings file keeps the port it names until the operator picks one.
    std::optional<quint8> m_settingsCom;

    // The checklist panel (Main_Unit1_Checklist.cpp, ChecklistCompanion).
public:
    // "Log" > "Checklist...": opens the checklist panel over the window's port.
    void ChecklistClick();
    ChecklistPanel* checklistPanel() const;
    bool checklistRunning() const;
    static QString checklistBusyText();
    // While a checklist runs a request is refused with the reason in the status bar: true then.
    bool refusedWhileChecklistRuns();
    // The panel's place for the kept session: as shown, or as kept from the last run.
    std::optional<QRect> checklistGeometry() const;
    void setChecklistGeometry(const std::optional<QRect>& kept);

private:
    friend class ChecklistCompanion;
    ChecklistCompanion* m_checklist = nullptr;
};
