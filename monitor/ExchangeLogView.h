#pragma once

#include <QObject>

class QPlainTextEdit;

namespace monitor {

class ExchangeLog;

// Shows an ExchangeLog in a QPlainTextEdit and keeps the bottom of the log in view. Owned by
// the edit; the binding ends with either the edit or the log.
class ExchangeLogView : public QObject
{
    Q_OBJECT

public:
    // Sets up the edit for the log (fixed-pitch 8 pt font, no wrap, vertical scroll bar,
    // editable) and makes it show the log's document.
    ExchangeLogView(ExchangeLog& log, QPlainTextEdit* edit);

    static ExchangeLogView* attach(ExchangeLog& log, QPlainTextEdit* edit);

    QPlainTextEdit* edit() const { return m_edit; }

    void scrollToBottom();

private:
    void followAppend();

    enum class Burst { None, First, Many };

    QPlainTextEdit* m_edit;
    Burst m_burst = Burst::None;
};

} // namespace monitor
