#include "settings/Session.h"

#include "settings/FileAccess.h"

#include "settings/IniSettings.h"

#include <QDir>
#include <QFileInfo>
#include <QStringDecoder>

#include <algorithm>
#include <cmath>

namespace settings {

namespace {

// A session file is a few kilobytes; anything far larger is not one of ours.
constexpr qint64 kMaxFileSize = 4 * 1024 * 1024;
// Bounds of a window rectangle worth restoring, in pixels.
constexpr int kMaxCoordinate = 100000;
constexpr int kMaxSplitterPanes = 16;

const char kMessages[] = "Messages";
const char kFields[] = "Fields";
const char kDeveloper[] = "Developer";
const char kLog[] = "Log";
const char kRepeat[] = "Repeat";
const char kReplies[] = "Replies";
const char kWindow[] = "Window";
const char kChecklist[] = "Checklist";

// Values are written on one line each. The INI reader cuts a value at the line end and trims
// blanks at both ends, so line breaks, control characters, the escape character itself and a
// blank or double quote at either end are written as escapes ("\xhh"), and so are the
// characters an editor may take for a line end, U+0085, U+2028 and U+2029 ("\uhhhh");
// everything else, non-ASCII text included, is written as UTF-8 as it is. A memo's text in the
// escape language thus reads with its backslashes doubled: "\x01" is stored as "\\x01".
QString escape(const QString& text)
{
    QString out;
    out.reserve(text.size() + text.size() / 8);
    for (const QChar c : text) {
        const char16_t u = c.unicode();
        if (u == u'\\')
            out += QLatin1String("\\\\");
        else if (u == u'\n')
            out += QLatin1String("\\n");
        else if (u == u'\r')
            out += QLatin1String("\\r");
        else if (u == u'\t')
            out += QLatin1String("\\t");
        else if (u < 0x20 || u == 0x7f)
            out += QStringLiteral("\\x%1").arg(unsigned(u), 2, 16, QLatin1Char('0'));
        else if (u == 0x85 || u == 0x2028 || u == 0x2029)
            // Characters that editors may take for the end of the line.
            out += QStringLiteral("\\u%1").arg(unsigned(u), 4, 16, QLatin1Char('0'));
        else
            out += c;
    }
    if (out.startsWith(QLatin1Char(' ')))
        out.replace(0, 1, QLatin1String("\\x20"));
    if (out.endsWith(QLatin1Char(' ')))
        out.replace(out.size() - 1, 1, QLatin1String("\\x20"));
    // The reader takes a value in double quotes for a quoted one and drops the quotes.
    if (out.startsWith(QLatin1Char('"')))
        out.replace(0, 1, QLatin1String("\\x22"));
    if (out.endsWith(QLatin1Char('"')))
        out.replace(out.size() - 1, 1, QLatin1String("\\x22"));
    return out;
}

bool isAsciiHexDigit(char16_t c)
{
    return (c >= u'0' && c <= u'9') || (c >= u'a' && c <= u'f') || (c >= u'A' && c <= u'F');
}

// Nothing when the value holds an escape that escape() never writes.
std::optional<QString> unescape(const QString& value)
{
    QString out;
    out.reserve(value.size());
    for (qsizetype i = 0; i < value.size(); ++i) {
        const QChar c = value.at(i);
        if (c != QLatin1Char('\\')) {
            out += c;
            continue;
        }
        if (++i >= value.size())
            return std::nullopt;
        switch (value.at(i).unicode()) {
        case u'\\':
            out += QLatin1Char('\\');
            break;
        case u'n':
            out += QLatin1Char('\n');
            break;
        case u'r':
            out += QLatin1Char('\r');
            break;
        case u't':
            out += QLatin1Char('\t');
            break;
        case u'x':
        case u'u': {
            const qsizetype digits = value.at(i) == u'x' ? 2 : 4;
            const QString hex = value.mid(i + 1, digits);
            if (hex.size() != digits || !std::all_of(hex.begin(), hex.end(), [](QChar c) {
                    return isAsciiHexDigit(c.unicode());
                }))
                return std::nullopt;
            out += QChar(char16_t(hex.toUInt(nullptr, 16)));
            i += digits;
            break;
        }
        default:
            return std::nullopt;
        }
    }
    return out;
}

class Reader
{
public:
    // False when the file is missing, unreadable or not a session file at all.
    bool load(const QString& path)
    {
        const FileContent file = readSmallFile(path, kMaxFileSize);
        const QByteArray& data = file.data;
        if (!file.exists || file.refusal != FileRefusal::None || !file.error.isEmpty() ||
            data.contains('\0'))
            return false;
        // Text that is not UTF-8 was not written by us.
        QStringDecoder utf8(QStringDecoder::Utf8);
        (void)QString(utf8(data));
        if (utf8.hasError())
            return false;
        m_ini = IniDocument(data);
        return true;
    }

    std::optional<QString> raw(const char* section, const char* key) const
    {
        return m_ini.value(QLatin1String(section), QLatin1String(key));
    }

    void text(const char* section, const char* key, QString& field) const
    {
        if (const auto v = raw(section, key))
            if (const auto t = unescape(*v))
                field = *t;
    }

    std::optional<qint64> integer(const char* section, const char* key) const
    {
        if (const auto v = raw(section, key))
            return parseIniInteger(*v);
        return std::nullopt;
    }

    void boolean(const char* section, const char* key, bool& field) const
    {
        if (const auto v = integer(section, key))
            field = *v != 0;
    }

private:
    // Sections and keys match without regard to case, as in the settings file.
    IniDocument m_ini;
};

std::optional<QList<int>> parseSizes(const QString& text)
{
    const QStringList parts = text.split(QLatin1Char(','));
    if (parts.size() > kMaxSplitterPanes)
        return std::nullopt;
    QList<int> sizes;
    bool anyVisible = false;
    for (const QString& p : parts) {
        const auto v = parseIniInteger(p);
        if (!v || *v < 0 || *v > kMaxCoordinate)
            return std::nullopt;
        sizes << int(*v);
        anyVisible = anyVisible || *v > 0;
    }
    if (!anyVisible)
        return std::nullopt;
    return sizes;
}

void line(QByteArray& out, const char* key, const QString& value)
{
    out += key;
    out += '=';
    out += escape(value).toUtf8();
    out += '\n';
}

void line(QByteArray& out, const char* key, qint64 value)
{
    out += key;
    out += '=';
    out += QByteArray::number(value);
    out += '\n';
}

void section(QByteArray& out, const char* name)
{
    if (!out.isEmpty())
        out += '\n';
    out += '[';
    out += name;
    out += "]\n";
}

// X, Y, Width and Height of a section; none unless all four are there and sound.
std::optional<QRect> readRect(const Reader& r, const char* section)
{
    const auto x = r.integer(section, "X");
    const auto y = r.integer(section, "Y");
    const auto w = r.integer(section, "Width");
    const auto h = r.integer(section, "Height");
    auto coordinate = [](const std::optional<qint64>& v) {
        return v && std::llabs(*v) <= kMaxCoordinate;
    };
    auto extent = [](const std::optional<qint64>& v) {
        return v && *v > 0 && *v <= kMaxCoordinate;
    };
    if (coordinate(x) && coordinate(y) && extent(w) && extent(h))
        return QRect(int(*x), int(*y), int(*w), int(*h));
    return std::nullopt;
}

void writeRect(QByteArray& out, const QRect& rect)
{
    line(out, "X", rect.x());
    line(out, "Y", rect.y());
    line(out, "Width", rect.width());
    line(out, "Height", rect.height());
}

} // namespace

QString sessionFilePath(const QString& settingsPath)
{
    return QFileInfo(settingsPath).dir().filePath(QStringLiteral("Session.ini"));
}

Session readSession(const QString& path, const Session& defaults)
{
    Session s = defaults;
    Reader r;
    if (!r.load(path))
        return defaults;

    r.text(kMessages, "PrinterAOEMMemo", s.printerAMessage);
    r.text(kMessages, "PrinterBOEMMemo", s.printerBMessage);
    r.text(kMessages, "MessOEMRaw", s.rawMessage);
    r.text(kFields, "SlaveA", s.slaveA);
    r.text(kFields, "SlaveB", s.slaveB);
    r.text(kFields, "UserEdit1", s.userField1);
    r.text(kFields, "UserEdit2", s.userField2);
    r.boolean(kDeveloper, "CommandError", s.commandError);
    r.text(kDeveloper, "CommandValue", s.commandValue);
    r.boolean(kDeveloper, "LengthError", s.lengthError);
    r.text(kDeveloper, "SizeEdit", s.sizeEdit);
    r.boolean(kDeveloper, "ChecksumError", s.checksumError);
    r.boolean(kLog, "Asciimode", s.asciiMode);
    r.boolean(kLog, "Timestamps", s.timestamps);
    if (const auto v = r.integer(kRepeat, "Interval");
        v && *v >= MinRepeatInterval && *v <= MaxRepeatInterval)
        s.repeatInterval = int(*v);
    if (const auto v = r.integer(kReplies, "SilenceGap");
        v && *v >= MinSilenceGap && *v <= MaxSilenceGap)
        s.silenceGap = int(*v);

    if (const auto rect = readRect(r, kWindow))
        s.geometry = rect;
    if (const auto rect = readRect(r, kChecklist))
        s.checklistGeometry = rect;
    r.boolean(kWindow, "Maximized", s.maximized);
    if (const auto v = r.raw(kWindow, "Splitter1"))
        if (const auto sizes = parseSizes(*v))
            s.splitterSizes = *sizes;
    return s;
}

std::optional<QString> writeSession(const QString& path, const Session& s)
{
    QByteArray out;
    section(out, kMessages);
    line(out, "PrinterAOEMMemo", s.printerAMessage);
    line(out, "PrinterBOEMMemo", s.printerBMessage);
    line(out, "MessOEMRaw", s.rawMessage);
    section(out, kFields);
    line(out, "SlaveA", s.slaveA);
    line(out, "SlaveB", s.slaveB);
    line(out, "UserEdit1", s.userField1);
    line(out, "UserEdit2", s.userField2);
    section(out, kDeveloper);
    line(out, "CommandError", s.commandError ? 1 : 0);
    line(out, "CommandValue", s.commandValue);
    line(out, "LengthError", s.lengthError ? 1 : 0);
    line(out, "SizeEdit", s.sizeEdit);
    line(out, "ChecksumError", s.checksumError ? 1 : 0);
    section(out, kLog);
    line(out, "Asciimode", s.asciiMode ? 1 : 0);
    line(out, "Timestamps", s.timestamps ? 1 : 0);
    section(out, kRepeat);
    line(out, "Interval", s.repeatInterval);
    section(out, kReplies);
    line(out, "SilenceGap", s.silenceGap);
    section(out, kWindow);
    if (s.geometry)
        writeRect(out, *s.geometry);
    line(out, "Maximized", s.maximized ? 1 : 0);
    if (!s.splitterSizes.isEmpty()) {
        QStringList sizes;
        for (int v : s.splitterSizes)
            sizes << QString::number(v);
        line(out, "Splitter1", sizes.join(QLatin1Char(',')));
    }
    if (s.checklistGeometry) {
        section(out, kChecklist);
        writeRect(out, *s.checklistGeometry);
    }

    return writeFileAtomically(path, out);
}

QRect fitOnScreens(const QRect& window, const QList<QRect>& screens)
{
    if (screens.isEmpty() || window.isEmpty())
        return window;

    // The window can be moved back by hand while a piece of its top edge, where the title
    // bar sits just above, lies on a screen: 100 px of width (less for a narrower window)
    // over the first 20 rows.
    constexpr int gripWidth = 100;
    constexpr int gripHeight = 20;
    const QRect grip(window.left(), window.top(), window.width(),
                     qMin(window.height(), gripHeight));
    for (const QRect& screen : screens) {
        const QRect piece = screen.intersected(grip);
        if (piece.width() >= qMin(gripWidth, grip.width()) && piece.height() >= grip.height())
            return window;
    }

    // Onto the screen nearest to the window's centre, as little moved as will do.
    const QPoint centre = window.center();
    auto distance = [&centre](const QRect& r) {
        const int dx = qMax(qMax(r.left() - centre.x(), 0), centre.x() - r.right());
        const int dy = qMax(qMax(r.top() - centre.y(), 0), centre.y() - r.bottom());
        return std::hypot(double(dx), double(dy));
    };
    const QRect* target = &screens.first();
    for (const QRect& screen : screens)
        if (distance(screen) < distance(*target))
            target = &screen;

    QRect fitted(window.topLeft(), window.size().boundedTo(target->size()));
    fitted.moveLeft(
        qBound(target->left(), fitted.left(), target->left() + target->width() - fitted.width()));
    fitted.moveTop(
        qBound(target->top(), fitted.top(), target->top() + target->height() - fitted.height()));
    return fitted;
}

} // namespace settings
