#pragma once

#include <QByteArray>
#include <QString>

#include <optional>

namespace settings {

// Why a file was left alone.
enum class FileRefusal {
    None,
    NotRegularFile, // a FIFO, a device, a folder...: reading it could block or never end
    TooLarge,       // above the size allowed
};

struct FileContent
{
    bool exists = false;
    QByteArray data;
    FileRefusal refusal = FileRefusal::None;
    QString error; // the file exists but could not be read
};

// Reads a small file without ever blocking: a FIFO or a device is refused before a byte is
// read, and so is a file larger than maxSize bytes.
FileContent readSmallFile(const QString& path, qint64 maxSize);

// Where writeFileAtomically failed.
enum class WriteStage {
    Folder, // no temporary file could be made beside the target, or not renamed over it
    Data,   // the data did not fit (a full disk, a file size limit) or could not be written
};

// Replaces the file at path with data whole or not at all: the data goes to a temporary
// file beside it, which is renamed over the target only once everything is on disk (QSaveFile:
// fsync and rename() on POSIX, FlushFileBuffers and MoveFileEx with MOVEFILE_REPLACE_EXISTING
// on Windows). On failure the old file is left as it was and the reason is returned (and,
// when failedAt is given, where it failed).
std::optional<QString> writeFileAtomically(const QString& path, const QByteArray& data,
                                           WriteStage* failedAt = nullptr);

} // namespace settings
