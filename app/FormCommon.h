#pragma once

#include "monitor/ExchangeLog.h"

#include <QLabel>

// Colours, texts and small helpers shared by the window's source files.

#include <QColor>
#include <QPalette>
#include <QString>
#include <QWidget>

#include <algorithm>
#include <cmath>
#include <optional>

namespace form {

// The blue and green of the labels are those of the log's queries and replies.
inline const QColor kBlue = monitor::ExchangeLog::queryColour();
inline const QColor kGreen = monitor::ExchangeLog::responseColour();
inline const QColor kRed(255, 0, 0);
inline const QColor kLampGreen(0, 128, 0);
inline const QColor kLampRed(255, 0, 0);
inline const QColor kFuchsia(255, 0, 255);
inline const QColor kYellow(255, 255, 0);
inline const QColor kWhite(255, 255, 255);
inline const QColor kInactiveCaptionText(67, 78, 84);
// The classic light desktop: button face, window background, window text.
inline const QColor kLightFace(240, 240, 240);
inline const QColor kLightBase(255, 255, 255);
inline const QColor kDarkText(0, 0, 0);

inline constexpr char kWarnSoftware[] =
    "Warning: RTS is sometimes bad positioned ! Not fulling 100%";
inline constexpr char kWarnAuto[] = "Warning: RTS auto, need a 20msecs latency";

// Relative luminance and contrast ratio as WCAG 2 defines them.
inline double relativeLuminance(const QColor& c)
{
    auto channel = [](double v) {
        return v <= 0.04045 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4);
    };
    return 0.2126 * channel(c.redF()) + 0.7152 * channel(c.greenF()) + 0.0722 * channel(c.blueF());
}

inline double contrastRatio(const QColor& a, const QColor& b)
{
    const double la = relativeLuminance(a);
    const double lb = relativeLuminance(b);
    return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}

// The colour of wanted's hue and saturation nearest to it in lightness that reads on
// background with a contrast of at least 4.5:1 (the WCAG level for text): darker on a light
// background, lighter on a dark one. The classic green (0, 128, 0) has 4.5:1 on a white
// background but only 3.1:1 on a dark theme's grey.
inline QColor readableOn(const QColor& wanted, const QColor& background)
{
    constexpr double minRatio = 4.5;
    if (contrastRatio(wanted, background) >= minRatio)
        return wanted;
    const bool darker =
        contrastRatio(Qt::black, background) >= contrastRatio(Qt::white, background);
    float h = 0, s = 0, l = 0;
    wanted.getHslF(&h, &s, &l);
    if (h < 0) // achromatic
        h = s = 0;
    for (int step = 1; step <= 100; ++step) {
        const float t = float(step) / 100;
        const QColor c = QColor::fromHslF(h, s, darker ? l * (1 - t) : l + (1 - l) * t);
        if (contrastRatio(c, background) >= minRatio)
            return c;
    }
    return darker ? QColor(Qt::black) : QColor(Qt::white);
}

inline void setColour(QWidget* w, QPalette::ColorRole role, const QColor& c)
{
    if (w->palette().color(role) == c)
        return;
    QPalette p = w->palette();
    p.setColor(role, c);
    w->setPalette(p);
}

// A label's text changes only when it differs: every change lays the window out again.
inline void setTextIfChanged(QLabel* label, const QString& text)
{
    if (label->text() != text)
        label->setText(text);
}

inline QString notAnInteger(const QString& text)
{
    return QStringLiteral("'%1' is not a valid integer value").arg(text);
}

} // namespace form
