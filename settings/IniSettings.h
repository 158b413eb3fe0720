#pragma once

#include <QMap>
#include <QString>
#include <optional>

namespace settings {

inline constexpr int DefaultReplyTimeout = 1000; // ms
inline constexpr int MinReplyTimeout = 10;
inline constexpr int MaxReplyTimeout = 60000;

// The keys as they are read from the file, before the window applies them.
struct StoredSettings
{
    qint64 Com = 1;
    qint64 Baud = 9600;
    QString Parity = QStringLiteral("N");
    QString DataBits = QStringLiteral("8");
    QString StopBits = QStringLiteral("1");
    QString Adapter = QStringLiteral("USB"); // upper-cased
    QString Rts = QStringLiteral("UP");      // upper-cased
    bool ByteOrder = false;
    bool DevEnable = false;
    // [MODBUS] TIMEOUT: how long to wait for a reply, in ms; outside 10..60000 the default.
    int Timeout = DefaultReplyTimeout;
    // [Ports]: COM number -> device path. Read only, never written.
    QMap<int, QString> Ports;
};

// What a save writes: the window's state in its normalised form.
struct SavedSettings
{
    int Com = 0;
    qint64 Baud = 9600;
    char Parity = 'N';
    char DataBits = '8';
    char StopBits = '1';
    bool UsbAdapter = true;
    int RtsMode = 0;
    bool ByteOrder = false;
    bool DevEnable = false;
    int Timeout = DefaultReplyTimeout;
};

// Integer as the settings file holds it: optional sign, decimal digits, or hexadecimal
// digits after "0x" or "$". Anything else (empty included) is no integer.
std::optional<qint64> parseIniInteger(const QString& text);

// Reads the file; a missing or unreadable file gives every default.
StoredSettings readSettings(const QString& path);

// Rewrites the keys the tool owns, keeping every other section, key and comment of the file.
// The file is replaced whole or not at all; false when it cannot be written.
bool writeSettings(const QString& path, const SavedSettings& values);

// First character of a text value, or the fallback when it is empty.
char firstChar(const QString& value, char fallback);
// ADAPTER: empty or starting with 'U' is the USB adapter.
bool isUsbAdapter(const QString& upperValue);
// RTS: "UP"/"HAUT" -> 0 (high by software), "DOWN"/"BAS" -> 1, anything else -> 2 (auto).
int rtsModeFromText(const QString& upperValue);
// 0 "UP", 1 "DOWN", 2 "AUTO".
QString rtsModeText(int mode);

} // namespace settings
