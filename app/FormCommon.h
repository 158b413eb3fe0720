#pragma once

// Colours, texts and small helpers shared by the window's source files.

#include <QColor>
#include <QInputDialog>
#include <QPalette>
#include <QString>
#include <QWidget>

#include <optional>

namespace form {

inline const QColor kBlue(0, 0, 255);
inline const QColor kGreen(0, 128, 0);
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

inline void setColour(QWidget* w, QPalette::ColorRole role, const QColor& c)
{
    QPalette p = w->palette();
    p.setColor(role, c);
    w->setPalette(p);
}

// An input dialog for a whole number of milliseconds; nothing when cancelled or unchanged.
inline std::optional<int> askMilliseconds(QWidget* parent, const char* objectName,
                                          const QString& title, const QString& label, int min,
                                          int max, int step, int current)
{
    QInputDialog dialog(parent);
    dialog.setObjectName(QLatin1String(objectName));
    dialog.setWindowTitle(title);
    dialog.setInputMode(QInputDialog::IntInput);
    dialog.setLabelText(label);
    dialog.setIntRange(min, max);
    dialog.setIntStep(step);
    dialog.setIntValue(current);
    if (dialog.exec() != QDialog::Accepted || dialog.intValue() == current)
        return std::nullopt;
    return dialog.intValue();
}

inline QString notAnInteger(const QString& text)
{
    return QStringLiteral("'%1' is not a valid integer value").arg(text);
}

} // namespace form
