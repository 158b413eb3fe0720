#pragma once

#include <QObject>
#include <QPointer>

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

protected:
    // Brings the document up to date before the operator's input reaches the edit, so that
    // a selection, a copy or an edit always meets the whole log.
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    QPlainTextEdit* m_edit;
    QPointer<ExchangeLog> m_log;
};

} // namespace monitor
