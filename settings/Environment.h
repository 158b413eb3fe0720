#pragma once

#include <QString>

// Value of an environment variable; empty when it does not exist.
QString ReadEnvironment(const QString& name);

namespace settings {

// Folder of the settings file: "APPDATA" followed by "/Sorventa" when that variable is
// set and not empty, otherwise the per-user configuration folder followed by
// "/Sorventa" (never the root of a drive).
QString settingsFolder();
// The settings file inside settingsFolder().
QString settingsFilePath();
// Creates the folder if it is missing; a failure is left to the first save to meet.
void ensureSettingsFolder();

} // namespace settings
