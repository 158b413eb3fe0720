/*
 * Joins the frames heard on a bus with the verdicts on their exchanges, and turns each finished
 * line into text, CSV, JSON or capture records. HeardLines keeps frames in a queue and early
 * verdicts in a map, and matches the two by exchange number. Lines reach the sink only from the
 * front of the queue, so a request still waiting holds back whatever was heard after it.
 * ListenOutput formats one line at a time, and what begin() returns belongs ahead of the first of
 * them. A run has to end with flush(), or lines still waiting never reach the sink.
 */
#include "headless/ListenOutput.h"

#include "monitor/ExchangeCsv.h"
#include "monitor/PcapWriter.h"
#include "monitor/WiringHint.h"

#include <QJsonDocument>
#include <QJsonValue>

#include <cmath>

namespace headless {

namespace {

using monitor::BusFrame;

// How many early verdicts are kept for frames still to come: a reply's comes just before the
// reply, so a handful is plenty; older ones belong to frames that never came.
constexpr std::size_t MaxEarly = 16;

QString hex(const QByteArray& bytes)
{
    return QString::fromLatin1(bytes.toHex(' '));
}

std::optional<double> silenceMs(const BusFrame& f)
{
    if (!f.silenceBefore)
        return std::nullopt;
    // A stored silence of 3600000 becomes 3.6 ms.
    return double(*f.silenceBefore) / 1e6;
}

monitor::PcapDirection pcapDirection(BusFrame::Kind kind)
{
    switch (kind) {
    case BusFrame::Kind::Request:
        return monitor::PcapDirection::Request;
    case BusFrame::Kind::Reply:
        return monitor::PcapDirection::Reply;
    case BusFrame::Kind::Noise:
        break;
    }
    // Noise belongs to neither side of an exchange, so the capture gets no direction for it.
    return monitor::PcapDirection::Unknown;
}

bool isNoise(const BusFrame& f)
{
    return f.kind == BusFrame::Kind::Noise;
}

// Microseconds: one character at 115200 baud lasts 87 us.
QString msField(const std::optional<double>& ms)
{
    return ms ? QString::number(*ms, 'f', 3) : QString();
}

QJsonValue msValue(const std::optional<double>& ms)
{
    // Rounds to three decimals to match msField(): 3.64583 becomes 3646 / 1000 = 3.646. A missing
    // value becomes JSON null, not 0.
    return ms ? QJsonValue(std::round(*ms * 1000.0) / 1000.0) : QJsonValue();
}

// The exchange's verdict and the frame's hints of the wiring, one text.
QString verdictText(const HeardLine& l)
{
    return monitor::withHint(l.exchange ? l.exchange->verdict : QString(), l.frame.hint);
}

QJsonValue numberOrNull(int value)
{
    // Only negative values mean "none"; 0 stays a number because it is the broadcast address.
    return value < 0 ? QJsonValue() : QJsonValue(value);
}

} // namespace

QString crcWord(const BusFrame& frame)
{
    if (isNoise(frame))
        return {};
    return frame.crcOk ? QStringLiteral("right") : QStringLiteral("wrong");
}

QString listenTextLine(const HeardLine& l)
{
    const BusFrame& f = l.frame;
    const auto silence = silenceMs(f);
    QStringList fields{
        l.time.toString(QStringLiteral("HH:mm:ss.zzz")),
        silence ? u'+' + QString::number(*silence, 'f', 1) : QStringLiteral("-"),
        monitor::kindName(f.kind),
        f.slave < 0 ? QStringLiteral("-") : QString::number(f.slave),
        f.function < 0 ? QStringLiteral("-")
                       : QString::number(f.function, 16).toUpper().rightJustified(2, u'0') + u'h',
        hex(f.bytes),
        isNoise(f) ? QStringLiteral("-") : QStringLiteral("CRC ") + crcWord(f),
    };
    // verdictText() already includes the hint, so the hint is added by itself only when there is
    // no exchange; otherwise it would appear twice.
    if (l.exchange)
        fields << l.exchange->outcome << verdictText(l);
    else if (!f.hint.isEmpty())
        fields << f.hint;
    return fields.join(QLatin1String("  "));
}

QStringList listenCsvHeader()
{
    return {QStringLiteral("Time"),
            QStringLiteral("Silence before (ms)"),
            QStringLiteral("Kind"),
            QStringLiteral("Slave"),
            QStringLiteral("Function"),
            QStringLiteral("Bytes"),
            QStringLiteral("CRC"),
            QStringLiteral("Exchange"),
            QStringLiteral("Verdict"),
            QStringLiteral("Verdict text"),
            QStringLiteral("Response time (ms)")};
}

QStringList listenCsvFields(const HeardLine& l)
{
    const BusFrame& f = l.frame;
    const monitor::ExchangeRecord* e = l.exchange ? &*l.exchange : nullptr;
    // These eleven values must stay in the order of listenCsvHeader(), as nothing else ties a
    // value to its column. The function is decimal here, so 10h in the text format is 16 in this
    // one.
    return {
        l.time.isValid() ? l.time.toString(QStringLiteral("yyyy-MM-dd'T'HH:mm:ss.zzz")) : QString(),
        msField(silenceMs(f)),
        monitor::kindName(f.kind),
        f.slave < 0 ? QString() : QString::number(f.slave),
        f.function < 0 ? QString() : QString::number(f.function),
        hex(f.bytes),
        crcWord(f),
        f.exchange == 0 ? QString() : QString::number(f.exchange),
        e ? e->outcome : QString(),
        verdictText(l),
        e ? msField(e->lastByteMs) : QString(),
    };
}

QJsonObject listenJsonObject(const HeardLine& l)
{
    const BusFrame& f = l.frame;
    const monitor::ExchangeRecord* e = l.exchange ? &*l.exchange : nullptr;
    QJsonObject o;
    o.insert(QStringLiteral("time"),
             l.time.isValid() ? QJsonValue(isoTimeWithOffset(l.time)) : QJsonValue());
    o.insert(QStringLiteral("silenceMs"), msValue(silenceMs(f)));
    o.insert(QStringLiteral("kind"), monitor::kindName(f.kind));
    o.insert(QStringLiteral("slave"), numberOrNull(f.slave));
    o.insert(QStringLiteral("function"), numberOrNull(f.function));
    o.insert(QStringLiteral("bytes"), hex(f.bytes));
    o.insert(QStringLiteral("crc"), isNoise(f) ? QJsonValue() : QJsonValue(crcWord(f)));
    // Exchange number 0 marks a frame that belongs to no exchange.
    o.insert(QStringLiteral("exchange"),
             f.exchange == 0 ? QJsonValue() : QJsonValue(qint64(f.exchange)));
    o.insert(QStringLiteral("verdict"), e ? QJsonValue(e->outcome) : QJsonValue());
    // Tested by itself and not through e, since a wiring hint can give text to a line without an
    // exchange.
    const QString text = verdictText(l);
    o.insert(QStringLiteral("verdictText"), text.isEmpty() ? QJsonValue() : QJsonValue(text));
    o.insert(QStringLiteral("responseMs"), e ? msValue(e->lastByteMs) : QJsonValue());
    return o;
}

QByteArray ListenOutput::begin() const
{
    if (m_format == OutputFormat::Csv)
        return monitor::csvRow(listenCsvHeader()).toUtf8();
    if (m_format == OutputFormat::Pcap)
        return monitor::pcapFileHeader();
    return {};
}

QByteArray ListenOutput::line(const HeardLine& l)
{
    // Counts frames in every format; the header from begin() is not included.
    ++m_lines;
    switch (m_format) {
    case OutputFormat::Text:
        return (listenTextLine(l) + u'\n').toUtf8();
    case OutputFormat::Csv:
        return monitor::csvRow(listenCsvFields(l)).toUtf8();
    case OutputFormat::Json:
        return QJsonDocument(listenJsonObject(l)).toJson(QJsonDocument::Compact) + '\n';
    case OutputFormat::Pcap:
        // Takes its time stamp from timeUs, not from time, so the caller has to fill in both.
        // Verdict and hint are not passed on to the capture.
        return monitor::pcapRecords({l.timeUs, pcapDirection(l.frame.kind), l.frame.bytes});
    }
    return {};
}

void HeardLines::frame(const BusFrame& frame, const QDateTime& time, qint64 timeUs)
{
    Held h{HeardLine{time, frame, std::nullopt, timeUs}, false};
    // Noise never waits for a verdict of its own, but it still queues behind a request that does.
    if (frame.kind != BusFrame::Kind::Noise) {
        // A verdict is used once: it moves to the line and its entry is erased. For a reply to
        // exchange 7, exchange() has stored it under 7 just before.
        if (const auto early = m_early.find(frame.exchange); early != m_early.end()) {
            h.line.exchange = std::move(early->second);
            m_early.erase(early);
        } else {
            // A request waits for its verdict; a reply that comes after its request's time-out
            // has been judged already and goes as it is.
            h.awaitingVerdict = frame.kind == BusFrame::Kind::Request;
        }
    }
    // Queued even when it is ready, so that it cannot overtake a waiting line; release() sends it
    // at once if nothing is ahead.
    m_held.push_back(std::move(h));
    release();
}

void HeardLines::exchange(const monitor::BusExchange& e)
{
    const quint64 number = e.settlement.sequence;
    for (Held& h : m_held) {
        if (!h.awaitingVerdict || h.line.frame.exchange != number)
            continue;
        // Cleared whether or not a reply came, because the request's line has nothing more to wait
        // for. With a reply, the request goes out without a verdict and the record is kept for the
        // reply's line.
        h.awaitingVerdict = false;
        if (e.settlement.reply.isEmpty())
            h.line.exchange = e.record; // no reply, or a broadcast: the request carries it
        else
            m_early.insert_or_assign(number, e.record); // its reply comes next
        release();
        return;
    }
    // The frame it goes with is still to come.
    m_early.insert_or_assign(number, e.record);
    // The map is ordered by exchange number, so begin() is the lowest one: with 3 to 19 stored, 17
    // entries, number 3 is dropped.
    while (m_early.size() > MaxEarly)
        m_early.erase(m_early.begin());
}

void HeardLines::release()
{
    // Stops at the first line still waiting. With request 7 waiting and noise behind it, neither
    // goes out until exchange 7 is judged.
    while (!m_held.empty() && !m_held.front().awaitingVerdict) {
        // The line is taken off the queue before the sink runs, so waiting() no longer counts it
        // by then.
        const Held h = std::move(m_held.front());
        m_held.pop_front();
        m_sink(h.line);
    }
}

void HeardLines::flush()
{
    // With no flag left set, release() empties the whole queue, and unjudged requests go out
    // without an exchange.
    for (Held& h : m_held)
        h.awaitingVerdict = false;
    release();
    // Leftover verdicts are dropped so that they cannot attach to frames of a later run that
    // reuses their numbers.
    m_early.clear();
}

} // namespace headless
