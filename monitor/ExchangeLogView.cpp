#include "ExchangeLogView.h"

#include "ExchangeLog.h"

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
    edit->setFont(font);
    edit->setLineWrapMode(QPlainTextEdit::NoWrap);
    edit->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    edit->setReadOnly(false);

    edit->installEventFilter(this);
    edit->viewport()->installEventFilter(this);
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

bool ExchangeLogView::eventFilter(QObject* watched, QEvent* event)
{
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
