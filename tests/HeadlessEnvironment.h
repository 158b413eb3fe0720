#pragma once

#include <QProcessEnvironment>
#include <QString>

// The environment of the program started without a window: no display and no platform, the
// system's texts in English whatever the machine's language, and a home and configuration
// folder of the test's own, so that nothing of the user's is read or written.
inline QProcessEnvironment headlessEnvironment(const QString& home)
{
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM", "APPDATA"})
        env.remove(QString::fromLatin1(name));
    env.insert(QStringLiteral("LC_ALL"), QStringLiteral("C.UTF-8"));
    env.insert(QStringLiteral("HOME"), home);
    env.insert(QStringLiteral("XDG_CONFIG_HOME"), home + QStringLiteral("/.config"));
    return env;
}
