#pragma once

#include "headless/Checklist.h"
#include "headless/RunTranscript.h"
#include "headless/StepDriver.h"

#include <QWidget>

#include <functional>
#include <optional>

class QCheckBox;
class QLabel;
class QPlainTextEdit;
class QPushButton;
class QSpinBox;
class QTableView;
class ChecklistModel;

// "Log" > "Checklist...": a checklist in the window, run step by step on the window's own
// link. The text is edited or opened from a file and read by the same parser as --run; the
// table shows one row per exchange as the steps expand; the steps themselves are driven by a
// headless::StepDriver, and the last run is exported in the run formats.
class ChecklistPanel : public QWidget
{
    Q_OBJECT

public:
    // What the panel needs from the window.
    struct Services
    {
        // Opens the link on a checklist's line; false with the operator's text.
        headless::StepDriver::OpenLine openLine;
        // The line, time-out and byte order a run starts from: the window's.
        std::function<headless::StepDriver::Setup()> setup;
        // Why a run cannot start now (listening only, a request under way); empty: it can.
        std::function<QString()> refusal;
        // Where to save or what to open (caption, suggested path, filters; empty: cancelled).
        std::function<QString(const QString&, const QString&, const QString&)> chooseSaveFile;
        std::function<QString(const QString&, const QString&)> chooseOpenFile;
    };

    ChecklistPanel(buslink::Link& link, Services services, QWidget* parent = nullptr);
    ~ChecklistPanel() override;

    // Reads a checklist file into the editor and checks it; false with the reason shown.
    bool openFile(const QString& path);
    // Writes the editor's text through the checked writer; the reason when it fails.
    std::optional<QString> saveTo(const QString& path);
    void setText(const QString& text);
    QString text() const;

    // Run, Step and Stop as the buttons do. Run and Step read the text first: a text with an
    // error shows where it is and runs nothing.
    bool run();
    bool step();
    void stop();
    // Loop: passes until stopped (0) or this many.
    void setLoop(bool on, int passes = 0);
    void setStopOnFailure(bool on);

    bool running() const { return m_driver->running(); }
    bool paused() const { return m_driver->paused(); }
    int pass() const { return m_pass; }
    headless::StepDriver& driver() const { return *m_driver; }
    const headless::RunTranscript& lastRun() const { return m_transcript; }
    // The last run as --run --format writes it; the reason when it fails.
    std::optional<QString> exportTo(const QString& path, headless::OutputFormat format) const;
    // The text under the table and of its error line.
    QString footerText() const;
    QString errorText() const;
    QTableView* table() const { return m_table; }

    // "12 met, 1 not met, 3 to go"
    static QString footerFor(qint64 met, qint64 notMet, qint64 toGo);

Q_SIGNALS:
    // A run started, or ended for good (a loop's passes in between do not count).
    void runningChanged(bool running);
    // Exchange `row` (from 0) goes on the line now.
    void exchangeStarting(qint64 row);
    // The operator asked to see exchange `row` in the log (double-click).
    void showExchange(qint64 row);

private:
    void build();
    void buildButtons();
    std::optional<QList<headless::Step>> parsed();
    bool begin(bool stepwise);
    void startPass();
    void onFinished();
    void showState();
    void openClicked();
    void saveClicked();
    void exportClicked();

    buslink::Link& m_link;
    Services m_services;
    headless::StepDriver* m_driver;
    ChecklistModel* m_model;
    headless::RunTranscript m_transcript;
    QList<headless::Step> m_steps;
    QString m_path; // the file the text came from or went to; empty: none yet
    int m_pass = 0;
    bool m_stopAsked = false;
    bool m_active = false; // between runningChanged(true) and runningChanged(false)

    QLabel* m_file;
    QPlainTextEdit* m_editor;
    QTableView* m_table;
    QLabel* m_error;
    QLabel* m_footer;
    QPushButton* m_open;
    QPushButton* m_save;
    QPushButton* m_run;
    QPushButton* m_step;
    QPushButton* m_stop;
    QPushButton* m_export;
    QCheckBox* m_loop;
    QSpinBox* m_passes;
    QCheckBox* m_stopOnFailure;
};
