#pragma once

#include <QByteArray>
#include <QString>

#include <memory>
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

// Where a write failed.
enum class WriteStage {
    Folder, // no temporary file could be made beside the target, or not renamed over it; or
            // the target (a device, a FIFO) could not be opened
    Data,   // the data did not fit (a full disk, a file size limit) or could not be written
};

// Writes a file a piece at a time, every write checked. A regular file, or a new one, is
// replaced through a temporary file beside it (a symbolic link keeps pointing where it did, at
// the new content), so that a failed write (a full disk, a file size limit) never leaves it cut
// short. Anything else (a device, a FIFO, the program's own standard output) is written
// straight through and never replaced: a rename would put a regular file in its place.
class FileWriter
{
public:
    enum class Mode {
        // The target changes in commit(), whole or not at all.
        Whole,
        // The target is replaced once the first piece is written whole, and each further
        // piece reaches it at once, so that it can be followed as it grows. A failure before
        // the first piece leaves the old file as it was; a later one leaves the file ending
        // with the last piece written whole.
        Growing,
    };

    FileWriter();
    // Without commit(): the temporary file goes, and a target not yet replaced stays as it was.
    ~FileWriter();
    FileWriter(const FileWriter&) = delete;
    FileWriter& operator=(const FileWriter&) = delete;

    // False with error() and failedAt() when the file cannot be written at all. A FIFO that
    // no program reads is refused at once rather than waited on.
    bool open(const QString& path, Mode mode = Mode::Whole);
    // The program's standard output, written straight through and never closed.
    bool openStandardOutput();
    // All of data, or false with error(); after a failure nothing more is written.
    bool write(const QByteArray& data);
    // The data made durable and, for a replaced file, renamed over the target. False with
    // error() when that fails or a write failed before: the target is then as the failure
    // left it (see Mode).
    bool commit();

    bool failed() const;
    QString error() const;
    WriteStage failedAt() const;
    // The target existed when open() was called.
    bool targetExisted() const;
    // Nothing has reached the target itself yet: it is as it was before open().
    bool targetUntouched() const;
    // A device, a FIFO or standard output: written straight through.
    bool writesThrough() const;

private:
    struct Private;
    std::unique_ptr<Private> d;
};

// Replaces the file at path with data whole or not at all (a FileWriter in Mode::Whole): on
// failure the old file is left as it was and the reason is returned (and, when failedAt is
// given, where it failed). A device or a FIFO is written straight through.
std::optional<QString> writeFileAtomically(const QString& path, const QByteArray& data,
                                           WriteStage* failedAt = nullptr);

} // namespace settings
