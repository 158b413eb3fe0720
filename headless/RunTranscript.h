#pragma once

#include "headless/RunOutput.h"

#include "monitor/ExchangeStatistics.h"

#include <QByteArray>
#include <QList>
#include <QString>

#include <variant>

namespace headless {

// What a checklist run reported, kept so that it can be written later in any of the run
// formats: the same bytes a run writes with --format for the same steps and exchanges.
class RunTranscript
{
public:
    void clear();
    // The line the following steps were made on (portLineText) and one character's time.
    void addLine(const QString& text, qint64 charTimeUs);
    // A step, with the character time of the line it crossed, in ms (for the statistics).
    void addStep(const StepResult& result, double charMs);

    const QList<StepResult>& steps() const { return m_steps; }
    const monitor::ExchangeStatistics& statistics() const { return m_stats; }
    // The whole report: head, port lines, steps, summary and statistics.
    QByteArray report(OutputFormat format) const;

private:
    struct Line
    {
        QString text;
        qint64 charTimeUs = 0;
    };
    // An index into m_steps, or a line.
    QList<std::variant<qsizetype, Line>> m_order;
    QList<StepResult> m_steps;
    monitor::ExchangeStatistics m_stats;
};

} // namespace headless
