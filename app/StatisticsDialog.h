#pragma once

#include "monitor/ExchangeStatistics.h"

#include <QDialog>

#include <functional>
#include <optional>

namespace buslink {
class Link;
}
class QLabel;
class QPushButton;
class QTableWidget;
class QTimer;
class ResponseTimeHistogram;
class ResponseTimePlot;

// The figures of the exchanges, kept by the window from its start whether the view is open or
// not: every exchange the link settles or hears while listening only, and every request built
// that never went out. A child object, so that the window needs nothing of the figures in its
// header.
class StatisticsKeeper : public QObject
{
    Q_OBJECT

public:
    StatisticsKeeper(buslink::Link* link, QObject* parent);
    // An exchange, with the character time of the line it crossed (ms).
    void add(const monitor::ExchangeRecord& record, double charMs)
    {
        figures.setCharTimeMs(charMs);
        figures.add(record);
    }
    monitor::ExchangeStatistics figures;
    // serial::latencyLine() of the open port's adapter; empty where it cannot be read.
    QString adapterLatency;
};

// "Log" > "Statistics...": the statistics of the exchanges per slave and for the whole line,
// the response times over time and their histogram for the row chosen, the suggested time-out.
// The figures grow while the view is closed too; it draws them again twice a second at most,
// and only while shown.
class StatisticsDialog : public QDialog
{
    Q_OBJECT

public:
    // Where to save (caption, suggested path, filters; empty: cancelled), and how to tell the
    // operator something (title, text): the window's own dialogs.
    using ChooseFile = std::function<QString(const QString&, const QString&, const QString&)>;
    using ShowMessage = std::function<void(const QString&, const QString&)>;

    StatisticsDialog(const monitor::ExchangeStatistics& statistics, ChooseFile chooseFile,
                     ShowMessage showMessage, QWidget* parent = nullptr);

    const monitor::ExchangeStatistics& statistics() const { return m_statistics; }
    // Draws the figures now rather than at the next tick.
    void refresh();
    // "Adapter latency timer: 16 ms (ttyUSB0)" above the table; empty: the line is hidden.
    void setAdapterLatency(const QString& text);

    // The slave of the row chosen; none for the whole line's.
    std::optional<int> chosenSlave() const;
    // The chosen row's suggested time-out, if it has one.
    std::optional<int> suggestion() const;
    // Writes the figures as CSV to path through the checked writer; the reason when it fails.
    std::optional<QString> exportTo(const QString& path) const;

Q_SIGNALS:
    void resetRequested();
    // "Use as time-out": the chosen row's suggestion, in ms.
    void useAsTimeout(int ms);

protected:
    void showEvent(QShowEvent* event) override;

private:
    void fillTable();
    void showChosen();
    void exportClicked();

    ChooseFile m_chooseFile;
    ShowMessage m_showMessage;
    const monitor::ExchangeStatistics& m_statistics;
    quint64 m_shown = ~quint64(0); // the generation on view
    QLabel* m_since;
    QLabel* m_latency;
    QTableWidget* m_table;
    QLabel* m_suggestion;
    QPushButton* m_use;
    ResponseTimePlot* m_plot;
    ResponseTimeHistogram* m_histogram;
    QTimer* m_tick;
};
