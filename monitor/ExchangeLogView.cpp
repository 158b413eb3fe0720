#include "ExchangeLogView.h"

#include "ExchangeLog.h"

#include <QFont>
#include <QPlainTextDocumentLayout>
#include <QPlainTextEdit>
#include <QScrollBar>
#include <QTextDocument>
#include <QTimer>

namespace monitor {

ExchangeLogView::ExchangeLogView(ExchangeLog& log, QPlainTextEdit* edit)
    : QObject(edit), m_edit(edit)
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

    connect(&log, &ExchangeLog::appended, this, &ExchangeLogView::followAppend);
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

void ExchangeLogView::followAppend()
{
    // Scrolling keeps the top of the view near the end, which also keeps cheap the update of
    // the line that changed (the edit measures from its top line down to that line).
    //
    // The first append after the event loop has run scrolls and updates as usual. When more
    // appends follow before the loop runs again, nothing can be painted until it does, so the
    // viewport's updates are switched off meanwhile: each scroll then moves the top line
    // without blitting the viewport, and the viewport is repainted once when the loop runs.
    if (m_burst != Burst::None) {
        if (m_burst == Burst::First) {
            m_burst = Burst::Many;
            m_edit->viewport()->setUpdatesEnabled(false);
        }
        scrollToBottom();
        return;
    }
    scrollToBottom();
    m_burst = Burst::First;
    QTimer::singleShot(0, this, [this] {
        if (m_burst == Burst::Many)
            m_edit->viewport()->setUpdatesEnabled(true);
        m_burst = Burst::None;
        scrollToBottom();
    });
}

} // namespace monitor
