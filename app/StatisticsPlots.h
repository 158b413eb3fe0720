#pragma once

#include "monitor/ExchangeStatistics.h"

#include <QWidget>

#include <optional>

// The statistics view's two plots, painted by hand with QPainter: Qt Charts is not part of
// the Windows build's Qt, and a scatter and a bar chart need little more than a few lines.

// Response times over time, one point per exchange of the slave shown (none: all): a sound
// reply a dot, a fault a red cross (at the top edge when no byte came).
class ResponseTimePlot : public QWidget
{
    Q_OBJECT

public:
    explicit ResponseTimePlot(QWidget* parent = nullptr);
    void show(const monitor::ExchangeStatistics* statistics, std::optional<int> slave);
    QSize sizeHint() const override { return {360, 180}; }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    const monitor::ExchangeStatistics* m_statistics = nullptr;
    std::optional<int> m_slave;
};

// How the response times of the slave shown (none: all) spread: bars of equal width from the
// shortest to the longest.
class ResponseTimeHistogram : public QWidget
{
    Q_OBJECT

public:
    static constexpr int Bins = 20;
    explicit ResponseTimeHistogram(QWidget* parent = nullptr);
    void show(const monitor::ExchangeStatistics* statistics, std::optional<int> slave);
    QSize sizeHint() const override { return {360, 180}; }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    monitor::StatisticsHistogram m_histogram;
};
