#include "FileAccess.h"

#include <QFile>
#include <QSaveFile>

#ifdef Q_OS_UNIX
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#else
#include <QFileInfo>
#endif

namespace settings {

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
