/*
 * Keeps the port lines and steps of a run in the order they came, adding up the statistics as each
 * step arrives, and replays them through a fresh RunOutput for each report, so that one run can be
 * written in several formats.
 */
#include "headless/RunTranscript.h"

#include "headless/StatsOutput.h"

namespace headless {

void RunTranscript::clear()
{
    m_order.clear();
    m_steps.clear();
    m_stats.reset();
}

void RunTranscript::addLine(const QString& text, qint64 charTimeUs)
{
    m_order.append(Line{text, charTimeUs});
}

void RunTranscript::addStep(const StepResult& result, double charMs)
{
    // The index the step is about to get, so it must be taken before the append below: the first
    // step stores 0.
    m_order.append(m_steps.size());
    m_steps.append(result);
    m_stats.setCharTimeMs(charMs);
    m_stats.add(result.record);
}

QByteArray RunTranscript::report(OutputFormat format) const
{
    RunOutput out(format);
    QByteArray bytes = out.begin();
    for (const auto& item : m_order) {
        if (const auto* line = std::get_if<Line>(&item)) {
            out.setCharTimeUs(line->charTimeUs);
            bytes += out.portLine(line->text);
        } else {
            bytes += out.step(m_steps.at(std::get<qsizetype>(item)));
        }
    }
    return bytes + out.end() + statisticsReport(format, m_stats);
}

} // namespace headless
