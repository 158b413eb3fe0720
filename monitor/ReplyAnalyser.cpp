#include "monitor/ReplyAnalyser.h"

namespace monitor {

namespace {

// Indexed by bit number: bit 0 is the lowest status bit.
constexpr const char* statusBitTexts[8] = {
    "1-Err:NoPaper/ ", "2-Err:Menu/ ",   "3-Err:Buffer Full/ ",     "4-Err:Flash/ ",
    "5-Err:Init/ ",    "6-Err:Memory/ ", "7-Info:Data in Buffer/ ", "8-Info:NoPaper/ ",
};

} // namespace

void ReplyAnalyser::reset()
{
    ReplyByteIndex = 0;
    AnalyseText.clear();
    StatusText.clear();
}

void ReplyAnalyser::step(quint8 b)
{
    ++ReplyByteIndex;
    switch (ReplyByteIndex) {
    case 1:
        AnalyseText = QStringLiteral("Slave:") + QString::number(b);
        break;
    case 2:
        ReplyIsError = (b & 0x80) != 0;
        ReplyCommand = b & 0x7f;
        AnalyseText += QStringLiteral(" - Command:") + QString::number(ReplyCommand);
        AnalyseText += ReplyIsError ? QStringLiteral(" Error:") : QStringLiteral(" Ack ");
        break;
    case 3:
        if (ReplyIsError)
            AnalyseText += b == 6 ? QStringLiteral(" Busy/Reject ") : QStringLiteral(" Unknow ");
        else if (ReplyCommand == 7)
            decodeStatus(b);
        break;
    case 5:
        if (!ReplyIsError && ReplyCommand == 3)
            decodeStatus(b);
        break;
    default:
        break;
    }
}

void ReplyAnalyser::decodeStatus(quint8 b)
{
    if (StatusText.size() >= StatusTextLimit)
        return;
    for (int bit = 7; bit >= 0; --bit) {
        if (b & (1u << bit))
            StatusText += QLatin1String(statusBitTexts[bit]);
    }
    // Tests emptiness after appending: a second pass after the index wraps keeps the earlier
    // texts, so "Status is OK" is only written into an empty text.
    if (StatusText.isEmpty())
        StatusText = QStringLiteral("Status is OK");
}

QString replyStatusText(const QByteArray& reply)
{
    ReplyAnalyser analyser;
    analyser.reset();
    for (const char b : reply)
        analyser.step(quint8(b));
    QString text = analyser.StatusText;
    while (!text.isEmpty() && text.back().isSpace())
        text.chop(1);
    return text;
}

} // namespace monitor
