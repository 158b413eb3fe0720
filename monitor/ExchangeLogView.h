#pragma once

#include <QElapsedTimer>
#include <QObject>
#include <QPointer>
#include <QTimer>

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

    // The log's view is painted at most once per PaintInterval milliseconds while text keeps
    // coming: a paint of the view costs 0.3-1 ms, and with small reads the loop would
    // otherwise paint after every read.
    static constexpr qint64 PaintInterval = 8;

    void scrollToBottom();

protected:
    // Brings the document up to date before the operator's input reaches the edit, so that
    // a selection, a copy or an edit always meets the whole log.
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void holdPaint();

    QPlainTextEdit* m_edit;
    QPointer<ExchangeLog> m_log;
    QElapsedTimer m_lastPaint;
    QTimer m_paintLater;
};

} // namespace monitor
