#include "AtomicFile.h"

#include <QSaveFile>

namespace settings {

std::optional<QString> writeFileAtomically(const QString& path, const QByteArray& data)
{
    // Without commit() (or when commit() fails) QSaveFile removes what it wrote.
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly))
        return file.errorString();
    if (file.write(data) != data.size()) {
        const QString error = file.errorString();
        file.cancelWriting();
        return error;
    }
    if (!file.commit())
        return file.errorString();
    return std::nullopt;
}

} // namespace settings
