#include "ExchangeLog.h"

#include <QColor>
#include <QFont>
#include <QTextBlock>
#include <QTextDocument>

namespace monitor {

namespace {

constexpr char hexDigits[] = "0123456789abcdef";

// Windows-1252 glyphs of 80h-9Fh; the undefined bytes map to themselves.
constexpr char16_t cp1252High[32] = {
    0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0x008D, 0x017D, 0x008F, 0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178,
};

QTextCharFormat plainFormat(const QColor& colour)
{
    QTextCharFormat format;
    format.setForeground(colour);
    format.setFontWeight(QFont::Normal);
    format.setFontItalic(false);
    format.setFontUnderline(false);
    format.setFontStrikeOut(false);
    return format;
}

} // namespace

ExchangeLog::ExchangeLog(QTextDocument* doc, QObject* parent)
    : QObject(parent), m_doc(doc), m_cursor(doc), m_queryFormat(plainFormat(QColor(0, 0, 255))),
      m_responseFormat(plainFormat(QColor(0, 128, 0)))
{
    m_doc->setUndoRedoEnabled(false);
}

void ExchangeLog::setAsciiModeSource(std::function<bool()> ascii)
{
    m_asciiMode = std::move(ascii);
}

void ExchangeLog::setLineCap(int maxLines, int trimBatch)
{
    m_maxLines = qMax(1, maxLines);
    m_trimBatch = qMax(0, trimBatch);
}

QChar ExchangeLog::displayChar(quint8 b)
{
    if (b >= 0x80 && b < 0xa0)
        return QChar(cp1252High[b - 0x80]);
    return QChar(char16_t(b));
}

void ExchangeLog::clear()
{
    flush();
    m_doc->clear();
    m_cursor = QTextCursor(m_doc);
    m_analyser = ReplyAnalyser{};
    LastDirection = 1;
    LogMark = 0;
    LineBreakPending = false;
    CalcWidthChar();
    Q_EMIT appended();
}

void ExchangeLog::setTimestamps(bool on)
{
    m_timestamps = on;
}

void ExchangeLog::flush()
{
}

void ExchangeLog::CalcWidthChar()
{
    LineWidth = 24;
}

void ExchangeLog::DispatchExchange(const QByteArray& data, quint8 direction)
{
    Pending p = beginPending();
    if (direction != LastDirection || LogMark == 0) {
        feed(p);
        LastDirection = direction;
        LogMark = textLength() + qint32(p.text.size());
        if (direction == 0)
            m_analyser.reset();
    }

    const bool response = LastDirection == 0;
    p.text.reserve(p.text.size() + data.size() * 4 + 1);
    for (const char c : data) {
        const auto b = quint8(c);
        if (asciiMode())
            addAscii(p, b);
        else
            addHex(p, b);
        if (response)
            m_analyser.step(b);
    }
    commit(p);

    Q_EMIT appended();
    if (response && !data.isEmpty())
        Q_EMIT analysisChanged();
}

void ExchangeLog::ExchangeRichEditAdd(char character, bool lineBreak)
{
    Pending p = beginPending();
    add(p, displayChar(quint8(character)), lineBreak);
    commit(p);
    Q_EMIT appended();
}

void ExchangeLog::ExchangeRichEditFeed()
{
    Pending p = beginPending();
    feed(p);
    if (!p.text.isEmpty()) {
        commit(p);
        Q_EMIT appended();
    }
}

ExchangeLog::Pending ExchangeLog::beginPending() const
{
    Pending p;
    // Read from the document rather than tracked, so that a line the operator edited is
    // measured as it now is.
    p.lineLength = m_doc->lastBlock().length() - 1;
    return p;
}

void ExchangeLog::add(Pending& p, QChar character, bool lineBreak)
{
    if (lineBreak && LineBreakPending) {
        LineBreakPending = false;
        return;
    }
    LineBreakPending = lineBreak;
    if (!lineBreak) {
        p.text += character;
        ++p.lineLength;
    }
    // A full line ends without setting LineBreakPending: a CR right after it still breaks.
    if (lineBreak || p.lineLength >= LineWidth) {
        p.text += QLatin1Char('\n');
        p.lineLength = 0;
    }
}

void ExchangeLog::addHex(Pending& p, quint8 b)
{
    add(p, QLatin1Char(' '), false);
    add(p, QLatin1Char(hexDigits[b >> 4]), false);
    add(p, QLatin1Char(hexDigits[b & 0x0f]), false);
}

void ExchangeLog::addAscii(Pending& p, quint8 b)
{
    switch (b) {
    case 0x08:
        add(p, QLatin1Char('b'), false);
        break;
    case 0x09:
        add(p, QLatin1Char('t'), false);
        break;
    case 0x0a:
    case 0x0d:
        add(p, QChar(), true);
        break;
    case 0x0c:
        add(p, QLatin1Char('f'), false);
        break;
    default:
        if (b < 0x20) {
            add(p, QLatin1Char('$'), false);
            add(p, QLatin1Char(hexDigits[b >> 4]), false);
            add(p, QLatin1Char(hexDigits[b & 0x0f]), false);
        } else {
            add(p, displayChar(b), false);
        }
        break;
    }
}

void ExchangeLog::feed(Pending& p)
{
    if (p.lineLength > 0 && p.lineLength < LineWidth) {
        p.text += QLatin1Char('\n');
        p.lineLength = 0;
        LineBreakPending = true;
    }
}

void ExchangeLog::commit(const Pending& p)
{
    if (p.text.isEmpty())
        return;
    // The cursor normally sits at the end already: it moves along with its own insertions.
    // setPosition inside an edit block skips working out the cursor's x, which would lay out
    // the last line once more; movePosition(End) would do that layout too.
    m_cursor.beginEditBlock();
    if (const int end = textLength(); m_cursor.position() != end)
        m_cursor.setPosition(end);
    // insertText turns each '\n' into a block separator; no other character that reaches
    // here is one (the log's characters are 20h-FFh, blanks and hex digits).
    m_cursor.insertText(p.text, LastDirection == 0 ? m_responseFormat : m_queryFormat);
    m_cursor.endEditBlock();
    trim();
}

void ExchangeLog::trim()
{
    const int blocks = m_doc->blockCount();
    if (blocks <= m_maxLines + m_trimBatch)
        return;
    const int removed = m_doc->findBlockByNumber(blocks - m_maxLines).position();
    // A separate edit from the insertion: merged into one, the layout would see a change
    // spanning the whole document.
    QTextCursor cut(m_doc);
    cut.setPosition(removed, QTextCursor::KeepAnchor);
    cut.removeSelectedText();
    if (LogMark != 0)
        LogMark = LogMark > removed ? LogMark - removed : -1;
}

bool ExchangeLog::asciiMode() const
{
    return m_asciiMode && m_asciiMode();
}

qint32 ExchangeLog::textLength() const
{
    // characterCount() includes the separator QTextDocument keeps after its last block.
    return m_doc->characterCount() - 1;
}

} // namespace monitor
