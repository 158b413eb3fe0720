#pragma once

#include <QByteArray>
#include <QString>

#include <optional>

namespace settings {

// Replaces the file at path with data whole or not at all: the data goes to a temporary
// file beside it, which is renamed over the target only once everything is on disk. On
// failure the old file is left as it was and the reason is returned.
std::optional<QString> writeFileAtomically(const QString& path, const QByteArray& data);

} // namespace settings
