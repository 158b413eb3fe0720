#pragma once

#include <QList>
#include <QRect>
#include <QString>

#include <optional>

namespace settings {

inline constexpr int MinRepeatInterval = 50; // ms
inline constexpr int MaxRepeatInterval = 60000;
inline constexpr int DefaultRepeatInterval = 1000;
// Silence on the line that ends a reply of unknown length (ms).
inline constexpr int MinSilenceGap = 1;
inline constexpr int MaxSilenceGap = 10000;
inline constexpr int DefaultSilenceGap = 50;

// What the window keeps from one run to the next besides the settings file: the operator's
// texts and switches, and where the window was. The window fills one from its controls and
// applies one to them; this module only reads and writes the file.
struct Session
{
    QString printerAMessage; // PrinterAOEMMemo
    QString printerBMessage; // PrinterBOEMMemo
    QString rawMessage;      // MessOEMRaw
    QString slaveA;
    QString slaveB;
    QString userField1; // UserEdit1
    QString userField2; // UserEdit2
    // The developer panel.
    bool commandError = false;
    QString commandValue;
    bool lengthError = false;
    QString sizeEdit;
    bool checksumError = false;

    bool asciiMode = false;
    bool timestamps = false;
    int repeatInterval = DefaultRepeatInterval; // ms, MinRepeatInterval..MaxRepeatInterval
    int silenceGap = DefaultSilenceGap;         // ms, MinSilenceGap..MaxSilenceGap

    // The window's normal (not maximised) geometry, frame excluded; none: let the window
    // system place the window at its design size.
    std::optional<QRect> geometry;
    bool maximized = false;
    // Splitter1: heights of the "Printer A" group and of the raw-frame group; empty: as
    // designed.
    QList<int> splitterSizes;
    // The checklist panel's geometry, frame excluded; none: placed beside the window.
    std::optional<QRect> checklistGeometry;

    bool operator==(const Session&) const = default;
};

// Session.ini in the folder of the settings file.
QString sessionFilePath(const QString& settingsPath);

// Reads the file over the given defaults. A missing, unreadable or damaged file gives the
// defaults; a single key that is missing or holds no valid value keeps its default.
Session readSession(const QString& path, const Session& defaults);

// Replaces the file whole or not at all. On failure the old file is left as it was and the
// reason is returned.
std::optional<QString> writeSession(const QString& path, const Session& session);

// A window that the screens no longer show enough of to be grabbed by its top edge (a screen
// was removed, the resolution shrank) is moved onto the screen nearest to it, shrunk to fit
// if need be; otherwise it is returned unchanged. screens: their available areas.
QRect fitOnScreens(const QRect& window, const QList<QRect>& screens);

} // namespace settings
