#include "monitor/ExchangeLogView.h"

#include "monitor/ExchangeLog.h"

#include <QEvent>
#include <QFont>
#include <QPlainTextDocumentLayout>
#include <QPlainTextEdit>
#include <QScrollBar>
#include <QTextDocument>

namespace monitor {

ExchangeLogView::ExchangeLogView(ExchangeLog& log, QPlainTextEdit* edit)
    : QObject(edit), m_edit(edit), m_log(&log)
{
    QTextDocument* doc = log.document();
    if (doc != edit->document()) {
        // QPlainTextEdit refuses a document without its own layout; install it before the
        // document creates its default one.
        if (!qobject_cast<QPlainTextDocumentLayout*>(doc->documentLayout()))
            doc->setDocumentLayout(new QPlainTextDocumentLayout(doc));
        edit->setDocument(doc);
    }

    // Liberation Mono is metrically identical to Courier New and stands in where it is missing.
    QFont font(QStringLiteral("Courier New"), 8);
    font.setFamilies({QStringLiteral("Courier New"), QStringLiteral("Liberation Mono")});
    font.setStyleHint(QFont::TypeWriter);
    font.setFixedPitch(true);
    // Bytes shown as hex or as Windows-1252 text need no shaping: each character is its
    // glyph. Skipping it where the font has no shaping features halves the cost of laying
    // out a line.
    font.setStyleStrategy(QFont::PreferNoShaping);
    edit->setFont(font);
    edit->setLineWrapMode(QPlainTextEdit::NoWrap);
    edit->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    edit->setReadOnly(false);

    edit->installEventFilter(this);
    edit->viewport()->installEventFilter(this);
    m_paintLater.setSingleShot(true);
    m_paintLater.setTimerType(Qt::PreciseTimer);
    // Enabling the updates repaints the whole view once, at the position reached by then.
    connect(&m_paintLater, &QTimer::timeout, this,
            [this] { m_edit->viewport()->setUpdatesEnabled(true); });
    connect(&log, &ExchangeLog::aboutToChange, this, &ExchangeLogView::holdPaint);
    connect(&log, &ExchangeLog::appended, this, &ExchangeLogView::scrollToBottom);
}

ExchangeLogView* ExchangeLogView::attach(ExchangeLog& log, QPlainTextEdit* edit)
{
    return new ExchangeLogView(log, edit);
}

void ExchangeLogView::scrollToBottom()
{
    // The scroll bar of a QPlainTextEdit counts lines and its range follows each insertion,
    // so this costs no layout of the document; ensureCursorVisible() would.
    QScrollBar* bar = m_edit->verticalScrollBar();
    bar->setValue(bar->maximum());
}

void ExchangeLogView::holdPaint()
{
    if (m_paintLater.isActive() || !m_lastPaint.isValid())
        return;
    if (const qint64 since = m_lastPaint.elapsed(); since < PaintInterval) {
        // Before the document changes, so that the updates the edit asks for meanwhile are
        // dropped. With its updates off the viewport neither paints nor blits when the edit
        // scrolls; the edit keeps its own position, which the repaint then shows.
        m_edit->viewport()->setUpdatesEnabled(false);
        m_paintLater.start(int(PaintInterval - since));
    }
}

bool ExchangeLogView::eventFilter(QObject* watched, QEvent* event)
{
    if (event->type() == QEvent::Paint && watched == m_edit->viewport())
        m_lastPaint.start();
    switch (event->type()) {
    case QEvent::KeyPress:
    case QEvent::ShortcutOverride:
    case QEvent::InputMethod:
    case QEvent::MouseButtonPress:
    case QEvent::MouseButtonDblClick:
    case QEvent::MouseMove:
    case QEvent::ContextMenu:
    case QEvent::DragEnter:
    case QEvent::Drop:
        if (m_log && m_log->pendingLength() > 0)
            m_log->flush();
        break;
    default:
        break;
    }
    return QObject::eventFilter(watched, event);
}

} // namespace monitor
