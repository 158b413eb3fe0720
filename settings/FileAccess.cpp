#include "FileAccess.h"

#include "FileErrors.h"

#include <QFile>
#include <QSaveFile>

#include <cerrno>
#include <cstring>

#ifdef Q_OS_UNIX
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#else
#include <QFileInfo>
#endif

namespace settings {

namespace {

// QFileDevice's text for the failure, or the system's when Qt has none of its own.
QString reasonFor(const QFileDevice& file, int err)
{
    const QString qt = file.errorString();
    if (err != 0 && (qt.isEmpty() || qt == QLatin1String("Unknown error")))
        return fileErrorText(err);
    return qt;
}

} // namespace

FileContent readSmallFile(const QString& path, qint64 maxSize)
{
    FileContent f;
#ifdef Q_OS_UNIX
    const QByteArray native = QFile::encodeName(path);
    // O_NONBLOCK: opening a FIFO with no writer would otherwise wait for one.
    const int fd = ::open(native.constData(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        if (errno != ENOENT && errno != ENOTDIR) {
            f.exists = true;
            f.error = QString::fromLocal8Bit(std::strerror(errno));
        }
        return f;
    }
    f.exists = true;
    struct stat st
    {
    };
    if (::fstat(fd, &st) != 0) {
        f.error = QString::fromLocal8Bit(std::strerror(errno));
    } else if (!S_ISREG(st.st_mode)) {
        f.refusal = FileRefusal::NotRegularFile;
    } else if (st.st_size > maxSize) {
        f.refusal = FileRefusal::TooLarge;
    } else {
        QFile file;
        if (file.open(fd, QIODevice::ReadOnly)) {
            // One byte more than allowed tells a file that grew since fstat().
            f.data = file.read(maxSize + 1);
            if (f.data.size() > maxSize) {
                f.data.clear();
                f.refusal = FileRefusal::TooLarge;
            }
        } else {
            f.error = file.errorString();
        }
    }
    ::close(fd);
#else
    const QFileInfo info(path);
    if (!info.exists())
        return f;
    f.exists = true;
    if (!info.isFile()) {
        f.refusal = FileRefusal::NotRegularFile;
        return f;
    }
    if (info.size() > maxSize) {
        f.refusal = FileRefusal::TooLarge;
        return f;
    }
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        f.error = file.errorString();
        return f;
    }
    f.data = file.read(maxSize + 1);
    if (f.data.size() > maxSize) {
        f.data.clear();
        f.refusal = FileRefusal::TooLarge;
    }
#endif
    return f;
}

std::optional<QString> writeFileAtomically(const QString& path, const QByteArray& data,
                                           WriteStage* failedAt)
{
    auto fail = [failedAt](WriteStage stage, const QString& error) {
        if (failedAt)
            *failedAt = stage;
        return std::optional<QString>(error);
    };
    // Unbuffered: a buffered QSaveFile takes a small file whole into memory, write() reports
    // every byte taken, and the write that fails (a full disk) happens in commit(), which
    // renames the short file over the old one all the same.
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Unbuffered))
        return fail(WriteStage::Folder, file.errorString());
    // The system's own reason: after a failed write QSaveFile itself only says "Unknown
    // error". Without commit() QSaveFile removes what it wrote.
    clearFileError();
    if (file.write(data) != data.size() || !file.flush()) {
        const int err = lastFileError();
        const QString error = reasonFor(file, err);
        file.cancelWriting();
        return fail(WriteStage::Data, error);
    }
    clearFileError();
    if (!file.commit()) {
        // The sync before the rename may be where a full disk shows first.
        const int err = lastFileError();
        return fail(isNoRoomError(err) ? WriteStage::Data : WriteStage::Folder,
                    reasonFor(file, err));
    }
    return std::nullopt;
}

} // namespace settings
