/*
 * Paints response times as a scatter over time and as a histogram. In each widget show() only
 * stores what to draw and calls update(); the drawing follows in paintEvent(). The scatter keeps
 * the pointer it is given and walks the points again on every paint, so the statistics must stay
 * alive while it is set; the histogram keeps a result computed in show() and changes only with the
 * next call. Both get their frame and labels from plotArea() and place their marks inside the
 * rectangle it returns, or show a short text when there is nothing to draw.
 */
#include "app/StatisticsPlots.h"

#include <QPainter>
#include <QPainterPath>

#include <algorithm>
#include <cmath>

namespace {

constexpr int Margin = 6;

// A round upper bound for an axis: 1, 2 or 5 times a power of ten.
double niceCeiling(double v)
{
    // The logarithm below needs a positive value, and the scatter divides by the result: when no
    // point has a time, the axis runs to 1.
    if (v <= 0)
        return 1;
    // The power of ten at or below v: 37 gives 10, so 10 and 20 are too small and 50 is returned.
    const double power = std::pow(10.0, std::floor(std::log10(v)));
    for (double step : {1.0, 2.0, 5.0, 10.0}) {
        if (v <= step * power)
            return step * power;
    }
    return 10 * power;
}

// The frame, the axis labels and the text shown where there is nothing to draw.
QRect plotArea(QPainter& p, const QWidget* w, const QString& yTop, const QString& xLeft,
               const QString& xRight)
{
    const QFontMetrics fm = w->fontMetrics();
    const int left = Margin + std::max(fm.horizontalAdvance(yTop), fm.horizontalAdvance(u'0')) + 4;
    // Half a text line stays free above the frame because the top label is centred on its upper
    // edge; a whole line below holds the two x labels.
    const QRect area(left, Margin + fm.height() / 2, w->width() - left - Margin - 4,
                     w->height() - 2 * Margin - fm.height() - fm.height() / 2);
    p.fillRect(area, w->palette().color(QPalette::Base));
    p.setPen(w->palette().color(QPalette::Mid));
    p.drawRect(area);
    p.setPen(w->palette().color(QPalette::WindowText));
    p.drawText(QRect(Margin, area.top() - fm.height() / 2, left - Margin - 4, fm.height()),
               Qt::AlignRight | Qt::AlignVCenter, yTop);
    p.drawText(QRect(Margin, area.bottom() - fm.height() / 2, left - Margin - 4, fm.height()),
               Qt::AlignRight | Qt::AlignVCenter, QStringLiteral("0"));
    const QRect below(area.left(), area.bottom() + 2, area.width(), fm.height());
    p.drawText(below, Qt::AlignLeft | Qt::AlignTop, xLeft);
    p.drawText(below, Qt::AlignRight | Qt::AlignTop, xRight);
    return area;
}

void drawEmpty(QPainter& p, const QWidget* w, const QString& text)
{
    p.setPen(w->palette().color(QPalette::PlaceholderText));
    p.drawText(w->rect(), Qt::AlignCenter, text);
}

} // namespace

ResponseTimePlot::ResponseTimePlot(QWidget* parent) : QWidget(parent)
{
    setMinimumSize(200, 120);
}

void ResponseTimePlot::show(const monitor::ExchangeStatistics* statistics, std::optional<int> slave)
{
    m_statistics = statistics;
    m_slave = slave;
    update();
}

void ResponseTimePlot::paintEvent(QPaintEvent*)
{
    QPainter p(this);
    std::vector<const monitor::StatisticsPoint*> points;
    double top = 0;
    if (m_statistics) {
        for (const monitor::StatisticsPoint& pt : m_statistics->points()) {
            if (m_slave && pt.slave != *m_slave)
                continue;
            points.push_back(&pt);
            // A point without a time counts as 0 here: it leaves the scale alone but is still
            // drawn.
            top = std::max(top, pt.ms.value_or(0));
        }
    }
    if (points.empty()) {
        drawEmpty(p, this, tr("No exchange yet"));
        return;
    }
    top = niceCeiling(top);
    // The range runs from the first point to the last, so it relies on points() being in time
    // order.
    const qint64 from = points.front()->time.toMSecsSinceEpoch();
    // At least 1 ms wide, so that a single point does not divide by zero; it lands at the left.
    const qint64 to = std::max(points.back()->time.toMSecsSinceEpoch(), from + 1);
    const QString timeFormat = QStringLiteral("HH:mm:ss");
    const QRect a =
        plotArea(p, this, tr("%1 ms").arg(top), points.front()->time.toString(timeFormat),
                 points.back()->time.toString(timeFormat));
    p.setRenderHint(QPainter::Antialiasing);
    const QColor ok = palette().color(QPalette::Highlight);
    const QColor fault(0xD0, 0x20, 0x20);
    for (const monitor::StatisticsPoint* pt : points) {
        // 4 px inside the frame, so that the first and last points show whole.
        const double x =
            a.left() + 4 +
            double(pt->time.toMSecsSinceEpoch() - from) / double(to - from) * (a.width() - 8);
        // Pixels count downwards: with top at 50, 25 ms sits halfway up. Without a time the mark
        // is centred 3 px below the top edge, which its arms just reach.
        const double y = pt->ms ? a.bottom() - *pt->ms / top * a.height() : a.top() + 3;
        if (pt->fault) {
            p.setPen(QPen(fault, 1.5));
            p.drawLine(QPointF(x - 3, y - 3), QPointF(x + 3, y + 3));
            p.drawLine(QPointF(x - 3, y + 3), QPointF(x + 3, y - 3));
        } else {
            // The pen of a cross drawn earlier would otherwise outline the dot.
            p.setPen(Qt::NoPen);
            p.setBrush(ok);
            p.drawEllipse(QPointF(x, y), 2.0, 2.0);
        }
    }
}

ResponseTimeHistogram::ResponseTimeHistogram(QWidget* parent) : QWidget(parent)
{
    setMinimumSize(200, 120);
}

void ResponseTimeHistogram::show(const monitor::ExchangeStatistics* statistics,
                                 std::optional<int> slave)
{
    m_histogram = statistics ? statistics->histogram(slave, Bins) : monitor::StatisticsHistogram{};
    update();
}

void ResponseTimeHistogram::paintEvent(QPaintEvent*)
{
    QPainter p(this);
    const auto& counts = m_histogram.counts;
    if (counts.empty()) {
        drawEmpty(p, this, tr("No reply yet"));
        return;
    }
    // Needs at least one bin, which the return above ensures.
    const qsizetype most = *std::max_element(counts.begin(), counts.end());
    const double to = m_histogram.fromMs + m_histogram.widthMs * double(counts.size());
    const QRect a =
        plotArea(p, this, QString::number(most), tr("%1 ms").arg(m_histogram.fromMs, 0, 'f', 1),
                 tr("%1 ms").arg(to, 0, 'f', 1));
    const double bar = double(a.width()) / double(counts.size());
    for (std::size_t i = 0; i < counts.size(); ++i) {
        // The fullest bin gets height() - 1, which ends exactly on the area's top row, as bottom()
        // is top() + height() - 1.
        const double h = double(counts[i]) / double(most) * (a.height() - 1);
        // One pixel is left free on each side of a bar, and a very narrow bar still keeps a width
        // of 1.
        p.fillRect(
            QRectF(a.left() + bar * double(i) + 1, a.bottom() - h, std::max(1.0, bar - 2), h),
            palette().color(QPalette::Highlight));
    }
}
