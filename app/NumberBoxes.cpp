#include "app/NumberBoxes.h"

#include <QKeyEvent>
#include <QLineEdit>
#include <QLocale>
#include <QValidator>

namespace form {

namespace {

bool allAllowed(const QString& text)
{
    for (QChar c : text) {
        if (!numberKeyAllowed(c))
            return false;
    }
    return true;
}

class NumberTextValidator final : public QValidator
{
public:
    using QValidator::QValidator;
    State validate(QString& input, int&) const override
    {
        return allAllowed(input) ? Acceptable : Invalid;
    }
};

class NumberKeyFilter final : public QObject
{
public:
    using QObject::QObject;
    bool eventFilter(QObject* watched, QEvent* event) override
    {
        if (event->type() == QEvent::KeyPress) {
            const auto* key = static_cast<QKeyEvent*>(event);
            // Only typed characters are filtered. Editing and navigation keys (Delete, Tab,
            // Enter, Escape, ...) carry control characters as their text and shortcuts carry
            // Ctrl or Meta: those reach the box, which knows what to do with them.
            const QString text = key->text();
            const bool shortcut = key->modifiers() & (Qt::ControlModifier | Qt::MetaModifier);
            if (!shortcut && !text.isEmpty() && text.at(0).category() != QChar::Other_Control &&
                !allAllowed(text))
                return true;
        }
        return QObject::eventFilter(watched, event);
    }
};

} // namespace

bool numberKeyAllowed(QChar& key)
{
    const QChar decimalPoint = QLocale::system().decimalPoint().at(0);
    const bool allowed = key == QChar(0x08) || key == QLatin1Char('+') || key == QLatin1Char('-') ||
                         (key >= QLatin1Char('0') && key <= QLatin1Char('9')) ||
                         key == decimalPoint;
    if (!allowed)
        key = QChar(0);
    return allowed;
}

void filterNumberBox(QLineEdit* box)
{
    box->installEventFilter(new NumberKeyFilter(box));
    box->setValidator(new NumberTextValidator(box));
}

} // namespace form
