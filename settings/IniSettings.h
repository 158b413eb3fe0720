#pragma once

#include "settings/FileAccess.h"

#include <QByteArray>
#include <QList>
#include <QMap>
#include <QString>
#include <QStringList>
#include <limits>
#include <optional>

namespace settings {

inline constexpr int DefaultReplyTimeout = 1000; // ms
inline constexpr int MinReplyTimeout = 10;
inline constexpr int MaxReplyTimeout = 60000;

// A real settings file holds a few hundred bytes; anything beyond this is not one and is
// neither read nor rewritten.
inline constexpr qint64 MaxSettingsFileSize = 1024 * 1024;

// The serial port takes its rate as a signed 32-bit number.
inline constexpr qint64 MaxBaudRate = std::numeric_limits<qint32>::max();

// An INI file as a list of lines, read the way the Windows profile functions read it:
// section and key names match without regard to case; the first occurrence of a section
// or of a key within it is the one in effect (later duplicates are ignored); a value loses
// its surrounding blanks, then one pair of enclosing double quotes. Lines starting with
// ';' or '#' are comments. Writing a key changes only that key's line, or adds the line
// (and its section) when missing; every other byte, line ends, a byte-order mark, blank
// lines, comments, lines without '=' and binary garbage included, stays as it was.
class IniDocument
{
public:
    IniDocument() = default;
    explicit IniDocument(const QByteArray& content);

    std::optional<QString> value(const QString& section, const QString& key) const;
    // Keys of the section in effect, in file order, each once.
    QStringList keys(const QString& section) const;
    void setValue(const QString& section, const QString& key, const QString& value);

    QByteArray toByteArray() const;

private:
    struct Line
    {
        QByteArray text; // without its line end
        QByteArray end;  // "\n", "\r\n", or empty for a last line without one
    };
    // Index of the header line of the section in effect, or -1.
    qsizetype sectionHeader(const QByteArray& section) const;
    // One past the last line of the section whose header is at header.
    qsizetype sectionEnd(qsizetype header) const;
    qsizetype keyLine(qsizetype header, const QByteArray& key) const;
    void appendLine(const QByteArray& text);

    QByteArray m_bom;
    QList<Line> m_lines;
    QByteArray m_newline = "\n"; // the file's own line end, for the lines we add
};

// The keys as they are read from the file, before the window applies them.
struct StoredSettings
{
    qint64 Com = 1;
    qint64 Baud = 9600; // always a rate the port can use: 1..MaxBaudRate
    // An integer rate the port cannot use (zero, negative, above MaxBaudRate, beyond 32
    // bits), as written in the file; Baud then keeps its default. Empty otherwise.
    QString RefusedBaud;
    QString Parity = QStringLiteral("N");
    QString DataBits = QStringLiteral("8");
    QString StopBits = QStringLiteral("1");
    // [SERIAL] ECHO: the adapter copies what it sends back to us.
    bool Echo = false;
    QString Adapter = QStringLiteral("USB"); // upper-cased
    QString Rts = QStringLiteral("UP");      // upper-cased
    bool ByteOrder = false;
    bool DevEnable = false;
    // [MODBUS] TIMEOUT: how long to wait for a reply, in ms; outside 10..60000 the default.
    int Timeout = DefaultReplyTimeout;
    // [Ports]: COM number -> device path. Read only, never written.
    QMap<int, QString> Ports;
    // Set when the file was refused unread; every key then has its default.
    FileRefusal Refusal = FileRefusal::None;
};

// What a save writes: the window's state in its normalised form.
struct SavedSettings
{
    int Com = 0;
    qint64 Baud = 9600;
    char Parity = 'N';
    char DataBits = '8';
    char StopBits = '1';
    bool Echo = false;
    bool UsbAdapter = true;
    int RtsMode = 0;
    bool ByteOrder = false;
    bool DevEnable = false;
    int Timeout = DefaultReplyTimeout;
};

// The settings file as one normalised value: what the window and the link take, and, as
// the SavedSettings it extends, what a save writes back. Beside the keys, what the reading
// found: the [Ports] map, a refused file, a refused rate.
struct Settings : SavedSettings
{
    QMap<int, QString> Ports;
    FileRefusal Refusal = FileRefusal::None;
    QString RefusedBaud; // Baud then keeps its default
};

// The keys as read, in the form the tool uses them: Com as the port number it names (the low
// byte, as the port menu numbers them), the first character of Parity, DataBits and StopBits
// (the line's own normalisation follows when it is configured), the adapter as a flag, RTS as
// its mode number.
Settings normalisedSettings(const StoredSettings& s);

enum class WriteStatus {
    Unchanged,      // the file already held these values: nothing written
    Replaced,       // written beside the file and renamed over it
    WrittenInPlace, // the folder took no new file; the file itself was rewritten
    Refused,        // FileRefusal: the file was left alone
    Failed,         // nothing could be written; error says why
};

struct WriteResult
{
    WriteStatus status = WriteStatus::Failed;
    FileRefusal refusal = FileRefusal::None;
    QString error;
    explicit operator bool() const
    {
        return status == WriteStatus::Unchanged || status == WriteStatus::Replaced ||
               status == WriteStatus::WrittenInPlace;
    }
};

// Integer as the settings file holds it: optional sign, decimal digits, or hexadecimal
// digits after "0x" or "$". Anything else (empty included) is no integer, and so is a
// magnitude above 4294967295.
std::optional<qint64> parseIniInteger(const QString& text);

// Reads the file; a missing or unreadable file gives every default, and so does a refused
// one (Refusal says so).
StoredSettings readSettings(const QString& path);

// Rewrites the lines of the keys the tool owns and adds the missing ones; every other byte
// of the file stays. The file is replaced whole when its folder allows it, else rewritten
// in place. A refused or unreadable file is left as it is.
WriteResult writeSettings(const QString& path, const SavedSettings& values);
// Why a write did not happen, as the operator reads it.
QString writeFailureReason(const WriteResult& r);

// First character of a text value, or the fallback when it is empty.
char firstChar(const QString& value, char fallback);
// ADAPTER: empty or starting with 'U' is the USB adapter.
bool isUsbAdapter(const QString& upperValue);
// RTS: "UP"/"HAUT" -> 0 (high by software), "DOWN"/"BAS" -> 1, anything else -> 2 (auto).
int rtsModeFromText(const QString& upperValue);
// 0 "UP", 1 "DOWN", 2 "AUTO".
QString rtsModeText(int mode);

} // namespace settings
