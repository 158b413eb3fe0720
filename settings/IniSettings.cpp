/*
 * Turns an INI file into settings and back while leaving the lines it does not set as they were.
 * IniDocument keeps the content as lines with their own line ends, and lookups scan those lines
 * anew, so an edit has no index to keep in step. Reading goes through readSmallFile(), IniDocument
 * and Reader into StoredSettings, which normalisedSettings() reduces to the final values. Saving
 * reads the file afresh, sets the known keys in it and skips the write when the bytes come out the
 * same. Otherwise it tries a temporary file first and falls back to rewriting in place.
 */
#include "settings/IniSettings.h"

#include "settings/FileAccess.h"

#include <QCoreApplication>
#include <QFile>
#include <QRegularExpression>
#include <QStringDecoder>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace settings {

namespace {

const QString kSerial = QStringLiteral("SERIAL");
const QString kModbus = QStringLiteral("MODBUS");
const QString kDev = QStringLiteral("Dev");
const QString kPorts = QStringLiteral("Ports");

const QByteArray kBom("\xEF\xBB\xBF");

// Bytes are compared, so only ASCII letters match across case; an accented letter in UTF-8 must be
// the same.
bool sameName(const QByteArray& a, const QByteArray& b)
{
    return a.compare(b, Qt::CaseInsensitive) == 0;
}

// "[name]" with optional blanks around; anything after the ']' is ignored.
std::optional<QByteArray> sectionOf(const QByteArray& line)
{
    const QByteArray t = line.trimmed();
    if (!t.startsWith('['))
        return std::nullopt;
    const qsizetype close = t.indexOf(']');
    if (close < 0)
        return std::nullopt;
    // For "[ SERIAL ] x" the ']' is at 9, so 8 bytes are taken from position 1 and trimmed to
    // "SERIAL".
    return t.mid(1, close - 1).trimmed();
}

// Only a whole line can be a comment. A ';' after a value belongs to the value, so "Baud=9600 ;x"
// does not read as a number.
bool isComment(const QByteArray& line)
{
    const QByteArray t = line.trimmed();
    return t.startsWith(';') || t.startsWith('#');
}

struct KeyLine
{
    QByteArray key;
    qsizetype equals = -1; // position of the '=' in the line
};

std::optional<KeyLine> keyOf(const QByteArray& line)
{
    if (isComment(line) || sectionOf(line))
        return std::nullopt;
    // The first '=' splits the line, so a value may hold more of them. The position counts from
    // the start of the untrimmed line, which lets setValue() keep everything up to it.
    const qsizetype equals = line.indexOf('=');
    if (equals < 0)
        return std::nullopt;
    KeyLine k{line.left(equals).trimmed(), equals};
    if (k.key.isEmpty())
        return std::nullopt;
    return k;
}

// UTF-8 as it stands: QString::fromUtf8 drops a byte-order mark at the start, which in a value
// or a key is text (only the file's own first bytes are a mark, and IniDocument keeps those
// apart).
QString decodeUtf8(const QByteArray& bytes)
{
    QStringDecoder utf8(QStringDecoder::Utf8, QStringDecoder::Flag::ConvertInitialBom);
    return utf8(bytes);
}

QByteArray valueOf(const QByteArray& line, const KeyLine& k)
{
    QByteArray v = line.mid(k.equals + 1).trimmed();
    // One pair of quotes is taken off after trimming, so blanks inside them survive. The size test
    // keeps a lone quote from being taken as both ends.
    if (v.size() >= 2 && v.startsWith('"') && v.endsWith('"'))
        v = v.mid(1, v.size() - 2);
    return v;
}

// Three outcomes: not an integer, an integer too large, or a usable value. In the first two, value
// stays 0 and must not be used.
struct ParsedInteger
{
    bool integer = false;  // the text has the form of an integer
    bool tooLarge = false; // ... but its magnitude is above 4294967295
    qint64 value = 0;
};

// White space as an INI file has it around a number: ASCII only.
bool isAsciiSpace(char16_t c)
{
    return c == u' ' || (c >= u'\t' && c <= u'\r');
}

// An empty run fails, which is what refuses a lone sign, "0x" or "$".
bool allOf(QStringView digits, bool (*digit)(char16_t))
{
    return !digits.isEmpty() && std::all_of(digits.begin(), digits.end(),
                                            [digit](QChar c) { return digit(c.unicode()); });
}

// Optional white space, an optional sign, then decimal digits or hexadecimal ones after "0x"
// or "$", then optional white space. Read by hand: a regular expression costs more to
// compile at start-up than all the numbers of a settings file take to read.
ParsedInteger parseInteger(const QString& text)
{
    const auto decimal = [](char16_t c) { return c >= u'0' && c <= u'9'; };
    const auto hex = [](char16_t c) {
        return (c >= u'0' && c <= u'9') || (c >= u'a' && c <= u'f') || (c >= u'A' && c <= u'F');
    };
    QStringView t(text);
    while (!t.isEmpty() && isAsciiSpace(t.front().unicode()))
        t = t.sliced(1);
    while (!t.isEmpty() && isAsciiSpace(t.back().unicode()))
        t.chop(1);
    // The sign comes before any prefix: "-0x10" gives -16. A blank after the sign is refused,
    // since it is no digit.
    const bool negative = t.startsWith(u'-');
    if (negative || t.startsWith(u'+'))
        t = t.sliced(1);
    int base = 10;
    // Decimal is tried first, so leading zeros do not mean octal: "010" is ten.
    if (!allOf(t, decimal)) {
        if (t.startsWith(u"0x", Qt::CaseInsensitive) && allOf(t.sliced(2), hex))
            t = t.sliced(2);
        else if (t.startsWith(u'$') && allOf(t.sliced(1), hex))
            t = t.sliced(1);
        else
            return {};
        base = 16;
    }
    ParsedInteger p;
    p.integer = true;
    bool ok = false;
    const qint64 v = t.toLongLong(&ok, base);
    // The digits are already checked, so a failed conversion means overflow of 64 bits. The sign
    // is not in v yet, so the limit applies to the magnitude: 4294967295 passes with either sign,
    // 4294967296 does not.
    if (!ok || v > 0xFFFFFFFFLL) {
        p.tooLarge = true;
        return p;
    }
    p.value = negative ? -v : v;
    return p;
}

class Reader
{
public:
    // Holds a reference, so the document must outlive the reader.
    explicit Reader(const IniDocument& doc) : m_doc(doc) {}

    // The fallback is for a missing section or key only. A key with nothing after its '=' gives an
    // empty string.
    QString text(const QString& section, const QString& key, const QString& fallback) const
    {
        return m_doc.value(section, key).value_or(fallback);
    }

    // A missing key, text that is no integer and a number too large all give the fallback.
    qint64 integer(const QString& section, const QString& key, qint64 fallback) const
    {
        const auto v = m_doc.value(section, key);
        if (!v)
            return fallback;
        return parseIniInteger(*v).value_or(fallback);
    }

    // Integers other than 0 count as true. Words such as "true" are not integers and give the
    // fallback.
    bool boolean(const QString& section, const QString& key, bool fallback) const
    {
        return integer(section, key, fallback ? 1 : 0) != 0;
    }

private:
    const IniDocument& m_doc;
};

} // namespace

// ---------------------------------------------------------------------------------------
// IniDocument

IniDocument::IniDocument(const QByteArray& content)
{
    QByteArray data = content;
    if (data.startsWith(kBom)) {
        m_bom = kBom;
        data.remove(0, kBom.size());
    }
    qsizetype start = 0;
    // The first line end found becomes the one for added lines; existing lines keep their own,
    // even in a mixed file.
    bool newlineChosen = false;
    while (start < data.size()) {
        const qsizetype lf = data.indexOf('\n', start);
        if (lf < 0) {
            // An empty end marks a last line without a newline. "A=1\r\nB=2" becomes "A=1" with
            // "\r\n" and "B=2" with nothing, and added lines will use "\r\n".
            m_lines.append({data.mid(start), QByteArray()});
            break;
        }
        const bool crlf = lf > start && data.at(lf - 1) == '\r';
        const qsizetype textEnd = crlf ? lf - 1 : lf;
        m_lines.append({data.mid(start, textEnd - start), crlf ? "\r\n" : "\n"});
        if (!newlineChosen) {
            m_newline = crlf ? "\r\n" : "\n";
            newlineChosen = true;
        }
        start = lf + 1;
    }
}

// The first section of that name wins. Keys under a later header with the same name are neither
// read nor changed.
qsizetype IniDocument::sectionHeader(const QByteArray& section) const
{
    for (qsizetype i = 0; i < m_lines.size(); ++i) {
        const auto name = sectionOf(m_lines[i].text);
        if (name && sameName(*name, section))
            return i;
    }
    return -1;
}

// Index just past the section: the next header, or the number of lines when the section is the
// last.
qsizetype IniDocument::sectionEnd(qsizetype header) const
{
    qsizetype i = header + 1;
    while (i < m_lines.size() && !sectionOf(m_lines[i].text))
        ++i;
    return i;
}

// The first of duplicate keys wins. value() and setValue() both come through here, so the line
// that is read is also the one that is changed.
qsizetype IniDocument::keyLine(qsizetype header, const QByteArray& key) const
{
    const qsizetype end = sectionEnd(header);
    for (qsizetype i = header + 1; i < end; ++i) {
        const auto k = keyOf(m_lines[i].text);
        if (k && sameName(k->key, key))
            return i;
    }
    return -1;
}

std::optional<QString> IniDocument::value(const QString& section, const QString& key) const
{
    const qsizetype header = sectionHeader(section.toUtf8());
    if (header < 0)
        return std::nullopt;
    const qsizetype i = keyLine(header, key.toUtf8());
    if (i < 0)
        return std::nullopt;
    const QByteArray& line = m_lines[i].text;
    // keyLine() returns only lines for which keyOf() has a value, so the dereference needs no
    // test.
    return decodeUtf8(valueOf(line, *keyOf(line)));
}

QStringList IniDocument::keys(const QString& section) const
{
    QStringList out;
    const qsizetype header = sectionHeader(section.toUtf8());
    if (header < 0)
        return out;
    QList<QByteArray> seen;
    const qsizetype end = sectionEnd(header);
    for (qsizetype i = header + 1; i < end; ++i) {
        const auto k = keyOf(m_lines[i].text);
        // A name repeated in another case is listed once, in its first spelling, because value()
        // would find that first line for either.
        if (!k || std::any_of(seen.cbegin(), seen.cend(),
                              [&](const QByteArray& s) { return sameName(s, k->key); }))
            continue;
        seen.append(k->key);
        out.append(decodeUtf8(k->key));
    }
    return out;
}

void IniDocument::appendLine(const QByteArray& text)
{
    // An unterminated last line gets its line end first, or the new text would run on from it.
    if (!m_lines.isEmpty() && m_lines.last().end.isEmpty())
        m_lines.last().end = m_newline;
    m_lines.append({text, m_newline});
}

void IniDocument::setValue(const QString& section, const QString& key, const QString& value)
{
    const QByteArray sectionName = section.toUtf8();
    const QByteArray keyName = key.toUtf8();
    const QByteArray newValue = value.toUtf8();

    const qsizetype header = sectionHeader(sectionName);
    if (header < 0) {
        // A blank line keeps the new section apart from what is above it.
        if (!m_lines.isEmpty() && !m_lines.last().text.trimmed().isEmpty())
            appendLine(QByteArray());
        appendLine('[' + sectionName + ']');
        appendLine(keyName + '=' + newValue);
        return;
    }

    const qsizetype i = keyLine(header, keyName);
    if (i >= 0) {
        Line& line = m_lines[i];
        const KeyLine k = *keyOf(line.text);
        // The comparison is without quotes and outer blanks, so a line that already means the same
        // keeps its form. Otherwise everything after the '=' is replaced: "Baud = 9600" set to
        // 19200 becomes "Baud =19200".
        if (valueOf(line.text, k) != newValue)
            line.text = line.text.left(k.equals + 1) + newValue;
        return;
    }

    // A new key goes after the last key of its section, so that blank lines and comments
    // that lead into the next section stay where they are.
    qsizetype after = header;
    const qsizetype end = sectionEnd(header);
    // With "[A]", "x=1", a blank line and "[B]", after ends at 1 and the key goes in at 2, above
    // the blank line. In a section without keys it stays at the header.
    for (qsizetype j = header + 1; j < end; ++j) {
        if (keyOf(m_lines[j].text))
            after = j;
    }
    if (m_lines[after].end.isEmpty())
        m_lines[after].end = m_newline;
    m_lines.insert(after + 1, {keyName + '=' + newValue, m_newline});
}

// Without edits this gives back the bytes the document was built from, byte-order mark included;
// writeSettings() relies on that to detect an unchanged file.
QByteArray IniDocument::toByteArray() const
{
    QByteArray out = m_bom;
    for (const Line& line : m_lines)
        out += line.text + line.end;
    return out;
}

// ---------------------------------------------------------------------------------------
// The settings

std::optional<qint64> parseIniInteger(const QString& text)
{
    // Callers cannot tell text that is no number from one too large; readSettings() uses
    // parseInteger() itself for the baud rate, where the difference matters.
    const ParsedInteger p = parseInteger(text);
    if (!p.integer || p.tooLarge)
        return std::nullopt;
    return p.value;
}

StoredSettings readSettings(const QString& path)
{
    StoredSettings s;
    const FileContent file = readSmallFile(path, MaxSettingsFileSize);
    if (file.refusal != FileRefusal::None) {
        s.Refusal = file.refusal;
        return s;
    }
    // A file that is missing or cannot be opened leaves the data empty, so the lookups below keep
    // the defaults already in s.
    const IniDocument doc(file.data);
    const Reader f(doc);
    s.Com = f.integer(kSerial, QStringLiteral("Com"), s.Com);
    if (const auto baud = doc.value(kSerial, QStringLiteral("Baud"))) {
        const ParsedInteger p = parseInteger(*baud);
        // A number out of range, such as "0" or "-5", is kept as text in RefusedBaud. Text that is
        // no number leaves the default without a trace there.
        if (p.integer && !p.tooLarge && p.value >= 1 && p.value <= MaxBaudRate)
            s.Baud = p.value;
        else if (p.integer)
            s.RefusedBaud = baud->trimmed();
    }
    s.Parity = f.text(kSerial, QStringLiteral("Parity"), s.Parity);
    s.DataBits = f.text(kSerial, QStringLiteral("DataBits"), s.DataBits);
    s.StopBits = f.text(kSerial, QStringLiteral("StopBits"), s.StopBits);
    s.Echo = f.boolean(kSerial, QStringLiteral("ECHO"), s.Echo);
    // Upper case is what isUsbAdapter() and rtsModeFromText() expect.
    s.Adapter = f.text(kModbus, QStringLiteral("ADAPTER"), s.Adapter).toUpper();
    s.Rts = f.text(kModbus, QStringLiteral("RTS"), s.Rts).toUpper();
    s.ByteOrder = f.boolean(kModbus, QStringLiteral("BYTEORDER"), s.ByteOrder);
    s.DevEnable = f.boolean(kDev, QStringLiteral("Enable"), s.DevEnable);
    const qint64 timeout = f.integer(kModbus, QStringLiteral("TIMEOUT"), DefaultReplyTimeout);
    // The range is tested in 64 bits before narrowing to int; a value outside it gives the
    // default, not the nearest limit.
    s.Timeout = timeout >= MinReplyTimeout && timeout <= MaxReplyTimeout ? int(timeout)
                                                                         : DefaultReplyTimeout;

    static const QRegularExpression comKey(QStringLiteral("^COM(\\d{1,3})$"),
                                           QRegularExpression::CaseInsensitiveOption);
    for (const QString& k : doc.keys(kPorts)) {
        const auto m = comKey.match(k);
        // A key that does not match gives 0, which the range test below drops along with COM0 and
        // COM256 to COM999.
        const int n = m.hasMatch() ? m.captured(1).toInt() : 0;
        const QString target = f.text(kPorts, k, {}).trimmed();
        // "COM3" and "COM03" are different keys but the same number; the first with a target that
        // is not blank wins.
        if (n >= 1 && n <= 255 && !target.isEmpty() && !s.Ports.contains(n))
            s.Ports.insert(n, target);
    }
    return s;
}

WriteResult writeSettings(const QString& path, const SavedSettings& v)
{
    WriteResult result;
    const FileContent file = readSmallFile(path, MaxSettingsFileSize);
    if (file.refusal != FileRefusal::None) {
        result.status = WriteStatus::Refused;
        result.refusal = file.refusal;
        return result;
    }
    // A file that exists but cannot be read is not overwritten: its lines would be lost.
    if (!file.error.isEmpty()) {
        result.error = file.error;
        return result;
    }

    IniDocument doc(file.data);
    // Only the keys named here are set. Others, the Ports section among them, go through as they
    // stand in the file.
    doc.setValue(kSerial, QStringLiteral("Com"), QString::number(v.Com));
    doc.setValue(kSerial, QStringLiteral("Baud"), QString::number(v.Baud));
    doc.setValue(kSerial, QStringLiteral("Parity"), QString(QLatin1Char(v.Parity)));
    doc.setValue(kSerial, QStringLiteral("DataBits"), QString(QLatin1Char(v.DataBits)));
    doc.setValue(kSerial, QStringLiteral("StopBits"), QString(QLatin1Char(v.StopBits)));
    doc.setValue(kSerial, QStringLiteral("ECHO"),
                 v.Echo ? QStringLiteral("1") : QStringLiteral("0"));
    doc.setValue(kModbus, QStringLiteral("ADAPTER"),
                 v.UsbAdapter ? QStringLiteral("USB") : QStringLiteral("COMPORT"));
    doc.setValue(kModbus, QStringLiteral("RTS"), rtsModeText(v.RtsMode));
    doc.setValue(kModbus, QStringLiteral("BYTEORDER"),
                 v.ByteOrder ? QStringLiteral("1") : QStringLiteral("0"));
    doc.setValue(kModbus, QStringLiteral("TIMEOUT"), QString::number(v.Timeout));
    doc.setValue(kDev, QStringLiteral("Enable"),
                 v.DevEnable ? QStringLiteral("1") : QStringLiteral("0"));
    const QByteArray out = doc.toByteArray();

    if (file.exists && out == file.data) {
        result.status = WriteStatus::Unchanged;
        return result;
    }

    WriteStage stage = WriteStage::Folder;
    const auto failed = writeFileAtomically(path, out, &stage);
    if (!failed) {
        result.status = WriteStatus::Replaced;
        return result;
    }
    result.error = *failed;
    // Data that did not fit beside the file (a full disk) would not fit in its place either.
    if (!file.exists || stage != WriteStage::Folder)
        return result;

    // The folder refuses the temporary file (or the rename), but the file itself may still
    // be writable: rewrite it where it stands, then cut what the old content left behind.
    // Should that fail half-way, the old content goes back (it fitted before).
    QFile inPlace(path);
    // ReadWrite keeps the old content on opening, where WriteOnly alone would truncate it.
    // Unbuffered makes a failed write show in write() and not later in close().
    if (!inPlace.open(QIODevice::ReadWrite | QIODevice::Unbuffered)) {
        result.error = inPlace.errorString();
        return result;
    }
    // Cleared so that an error left by an earlier call is not reported as the reason; if it is
    // still 0 after a failure, Qt's text is used.
    errno = 0;
    // The cut comes after the write: with 300 old bytes and 280 new ones, the last 20 go only once
    // the new content is in.
    if (inPlace.write(out) != out.size() || !inPlace.resize(out.size())) {
        // Taken at once, because the calls that put the old content back can change errno.
        const int err = errno;
        result.error =
            err != 0 ? QString::fromLocal8Bit(std::strerror(err)) : inPlace.errorString();
        inPlace.seek(0);
        inPlace.write(file.data);
        inPlace.resize(file.data.size());
        return result;
    }
    inPlace.close();
    result.status = WriteStatus::WrittenInPlace;
    // Still holds the reason the temporary file failed, which no longer applies.
    result.error.clear();
    return result;
}

char firstChar(const QString& value, char fallback)
{
    if (value.isEmpty())
        return fallback;
    const QChar c = value.at(0);
    // Only ASCII fits the one-byte setting; another character becomes '?' and not the fallback,
    // which is for empty text alone.
    return c.unicode() < 0x80 ? char(c.unicode()) : '?';
}

// Expects upper case. A missing or empty value counts as USB; otherwise the first letter decides,
// so "COMPORT" is false.
bool isUsbAdapter(const QString& upperValue)
{
    return upperValue.isEmpty() || upperValue.startsWith(QLatin1Char('U'));
}

// Expects upper case. "HAUT" and "BAS" are accepted on reading, but rtsModeText() writes "UP" and
// "DOWN", so the next save replaces them. Whatever else is found, empty text included, means 2,
// the "AUTO" mode.
int rtsModeFromText(const QString& upperValue)
{
    if (upperValue == QLatin1String("UP") || upperValue == QLatin1String("HAUT"))
        return 0;
    if (upperValue == QLatin1String("DOWN") || upperValue == QLatin1String("BAS"))
        return 1;
    return 2;
}

// Meant for a result whose status is Failed or Refused: the first carries its own text, the second
// is worded from the refusal.
QString writeFailureReason(const WriteResult& r)
{
    auto tr = [](const char* text) {
        return QCoreApplication::translate("settings::Settings", text);
    };
    if (r.status == WriteStatus::Failed)
        return r.error;
    if (r.refusal == FileRefusal::TooLarge)
        return tr("The file has grown larger than %1 KB, far more than a settings file holds, "
                  "and is left as it is.")
            .arg(MaxSettingsFileSize / 1024);
    return tr("It is no longer a regular file, and is left as it is.");
}

// Inverse of rtsModeFromText() for 0, 1 and 2; a mode outside these is also written as "AUTO".
QString rtsModeText(int mode)
{
    switch (mode) {
    case 0:
        return QStringLiteral("UP");
    case 1:
        return QStringLiteral("DOWN");
    default:
        return QStringLiteral("AUTO");
    }
}

Settings normalisedSettings(const StoredSettings& s)
{
    Settings v;
    // Keeps the low eight bits, so the result is 0 to 255: 259 becomes 3 and -1 becomes 255.
    v.Com = int(s.Com & 0xFF);
    // Baud and Timeout are copied as they are; their ranges were checked in readSettings(), so a
    // StoredSettings filled by other means must already respect them.
    v.Baud = s.Baud;
    v.Parity = firstChar(s.Parity, 'N');
    v.DataBits = firstChar(s.DataBits, '8');
    v.StopBits = firstChar(s.StopBits, '1');
    v.Echo = s.Echo;
    v.UsbAdapter = isUsbAdapter(s.Adapter);
    v.RtsMode = rtsModeFromText(s.Rts);
    v.ByteOrder = s.ByteOrder;
    v.DevEnable = s.DevEnable;
    v.Timeout = s.Timeout;
    v.Ports = s.Ports;
    v.Refusal = s.Refusal;
    v.RefusedBaud = s.RefusedBaud;
    return v;
}

} // namespace settings
