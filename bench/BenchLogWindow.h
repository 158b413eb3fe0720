#pragma once

// The log's part of the window for the log benchmarks: the edit, the two analysis labels
// (fixed-size and word-wrapped as in the window, so new texts cause no relayout) refreshed
// after each analysed chunk, and a button holding the operator's focus.

#include "monitor/ExchangeLog.h"
#include "monitor/ExchangeLogView.h"

#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QVBoxLayout>
#include <QWidget>

namespace bench {

struct LogWindow
{
    QWidget widget;
    QVBoxLayout* layout = new QVBoxLayout(&widget);
    QPlainTextEdit* edit;
    QLabel* analyse = new QLabel;
    QLabel* status = new QLabel;
    QPushButton* button = new QPushButton(QStringLiteral("Status (07h)"));
    monitor::ExchangeLog log;
    bool ascii = false;

    explicit LogWindow(QPlainTextEdit* logEdit) : edit(logEdit), log(logEdit->document())
    {
        layout->addWidget(edit);
        layout->addWidget(analyse);
        layout->addWidget(status);
        layout->addWidget(button);
        analyse->setFixedSize(249, 25);
        status->setFixedSize(249, 33);
        analyse->setWordWrap(true);
        status->setWordWrap(true);
        log.CalcWidthChar();
        log.setAsciiModeSource([this] { return ascii; });
        monitor::ExchangeLogView::attach(log, edit);
        QObject::connect(&log, &monitor::ExchangeLog::analysisChanged, analyse, [this] {
            analyse->setText(log.analyser().AnalyseText);
            status->setText(log.analyser().StatusText);
        });
    }

    void show(int width, int height)
    {
        widget.resize(width, height);
        widget.show();
        button->setFocus();
    }
};

} // namespace bench
