#include "settings/FileAccess.h"

#include "settings/FileErrors.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#ifdef Q_OS_UNIX
#include <QRandomGenerator>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#else
#include <QFileInfo>
#include <QSaveFile>
#endif

namespace settings {

namespace {

QString systemText(int err)
{
    return QString::fromLocal8Bit(std::strerror(err));
}

#ifndef Q_OS_UNIX
// QFileDevice's text for the failure, or the system's when Qt has none of its own.
QString reasonFor(const QFileDevice& file, int err)
{
    const QString qt = file.errorString();
    if (err != 0 && (qt.isEmpty() || qt == QLatin1String("Unknown error")))
        return fileErrorText(err);
    return qt;
}
#endif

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

#ifdef Q_OS_UNIX

namespace {

QString tr(const char* text)
{
    return QCoreApplication::translate("settings::FileWriter", text);
}

QString shown(const QByteArray& native)
{
    return QDir::toNativeSeparators(QFile::decodeName(native));
}

// 0 once every byte is written, or the system's error. A pipe or a device may take the data
// in pieces; a file size limit takes what fits and refuses the rest.
int writeAll(int fd, const char* p, qsizetype left)
{
    while (left > 0) {
        const ssize_t n = ::write(fd, p, size_t(left));
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return errno;
        }
        if (n == 0)
            return EIO;
        p += n;
        left -= n;
    }
    return 0;
}

// "report.csv" -> "report.csv.k3J9aZ", beside it so that the rename stays on one file system.
QByteArray temporaryName(const QByteArray& target)
{
    static const char letters[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    QByteArray name = target + '.';
    for (int i = 0; i < 6; ++i)
        name += letters[QRandomGenerator::global()->bounded(int(sizeof letters) - 1)];
    return name;
}

bool sameFile(const struct stat& st, int fd)
{
    struct stat other
    {
    };
    return ::fstat(fd, &other) == 0 && other.st_dev == st.st_dev && other.st_ino == st.st_ino;
}

} // namespace

struct FileWriter::Private
{
    Mode mode = Mode::Whole;
    int fd = -1;
    bool ownsFd = true;
    bool through = false;
    bool existed = false;
    bool touched = false;
    bool published = false; // Growing: the temporary file has become the target
    bool failed = false;
    bool committed = false;
    QByteArray target;    // native; links resolved
    QByteArray temporary; // while it is ours to remove
    qint64 written = 0;   // bytes written whole
    QString error;
    WriteStage stage = WriteStage::Data;

    // Without commit(): the temporary file goes, and a target not yet replaced stays as it
    // was.
    ~Private()
    {
        closeFile();
        removeTemporary();
    }
    bool fail(WriteStage where, const QString& why)
    {
        closeFile();
        removeTemporary();
        failed = true;
        stage = where;
        error = why;
        return false;
    }
    void closeFile()
    {
        if (fd >= 0 && ownsFd)
            ::close(fd);
        fd = -1;
    }
    void removeTemporary()
    {
        if (!temporary.isEmpty())
            ::unlink(temporary.constData());
        temporary.clear();
    }
    bool openThrough(const QByteArray& native, const struct stat& st);
    bool openTemporary(const struct stat* old);
    bool publish();
};

bool FileWriter::Private::openThrough(const QByteArray& native, const struct stat& st)
{
    through = true;
    for (const int own : {STDOUT_FILENO, STDERR_FILENO}) {
        if (sameFile(st, own)) {
            // This program's own standard output (/dev/stdout, /proc/self/fd/1): written
            // through the descriptor it already has, at its offset and with its flags (a
            // shell's ">>" appends).
            fd = ::fcntl(own, F_DUPFD_CLOEXEC, 0);
            return fd >= 0 || fail(WriteStage::Folder, systemText(errno));
        }
    }
    // O_NONBLOCK: opening a FIFO that no program reads would wait for a reader forever.
    fd = ::open(native.constData(), O_WRONLY | O_NOCTTY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        const int err = errno;
        return fail(WriteStage::Folder, err == ENXIO && S_ISFIFO(st.st_mode)
                                            ? tr("no program reads from the FIFO")
                                            : systemText(err));
    }
    // Blocking writes from here on: a reader that takes its time holds the writer back, as
    // on a pipe to standard output.
    if (const int flags = ::fcntl(fd, F_GETFL); flags >= 0)
        ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    return true;
}

bool FileWriter::Private::openTemporary(const struct stat* old)
{
    int err = EEXIST;
    for (int attempt = 0; attempt < 100 && err == EEXIST; ++attempt) {
        const QByteArray name = temporaryName(target);
        // A new file gets the permissions any new file gets (0666 less the umask); a
        // replaced one keeps its own.
        fd = ::open(name.constData(), O_WRONLY | O_CREAT | O_EXCL | O_NOCTTY | O_CLOEXEC,
                    old ? 0600 : 0666);
        if (fd >= 0) {
            temporary = name;
            if (old)
                ::fchmod(fd, old->st_mode & 07777);
            return true;
        }
        err = errno;
        if (err != EEXIST)
            return fail(WriteStage::Folder,
                        tr("the temporary file %1 beside it could not be made: %2")
                            .arg(shown(name), systemText(err)));
    }
    return fail(WriteStage::Folder, systemText(err));
}

bool FileWriter::Private::publish()
{
    if (::rename(temporary.constData(), target.constData()) != 0) {
        const int err = errno;
        const QString name = shown(temporary);
        return fail(WriteStage::Folder, tr("the temporary file %1 could not be renamed over it: %2")
                                            .arg(name, systemText(err)));
    }
    temporary.clear();
    published = true;
    touched = true;
    return true;
}

FileWriter::FileWriter() = default;
FileWriter::~FileWriter() = default;

bool FileWriter::open(const QString& path, Mode mode)
{
    d = std::make_unique<Private>();
    d->mode = mode;
    const QByteArray native = QFile::encodeName(path);
    struct stat st
    {
    };
    if (::stat(native.constData(), &st) == 0) {
        d->existed = true;
        if (S_ISDIR(st.st_mode))
            return d->fail(WriteStage::Folder, systemText(EISDIR));
        if (!S_ISREG(st.st_mode) || sameFile(st, STDOUT_FILENO) || sameFile(st, STDERR_FILENO))
            return d->openThrough(native, st);
        // A file this user may not write is not replaced behind its back.
        if (::access(native.constData(), W_OK) != 0)
            return d->fail(WriteStage::Folder, systemText(errno));
        // Through a symbolic link the file it points at is replaced, not the link.
        char* real = ::realpath(native.constData(), nullptr);
        if (!real)
            return d->fail(WriteStage::Folder, systemText(errno));
        d->target = real;
        std::free(real);
        return d->openTemporary(&st);
    }
    if (errno != ENOENT)
        return d->fail(WriteStage::Folder, systemText(errno));
    d->target = native;
    return d->openTemporary(nullptr);
}

bool FileWriter::openStandardOutput()
{
    d = std::make_unique<Private>();
    d->fd = STDOUT_FILENO;
    d->ownsFd = false;
    d->through = true;
    d->existed = true;
    return true;
}

bool FileWriter::write(const QByteArray& data)
{
    if (!d || d->failed || d->committed || d->fd < 0)
        return false;
    if (data.isEmpty())
        return true;
    if (d->through)
        d->touched = true;
    if (const int err = writeAll(d->fd, data.constData(), data.size())) {
        // A piece cut short goes: the file ends with the last piece written whole.
        if (d->published) {
            [[maybe_unused]] const int cut = ::ftruncate(d->fd, d->written);
        }
        return d->fail(WriteStage::Data, systemText(err));
    }
    d->written += data.size();
    if (d->mode == Mode::Growing && !d->through && !d->published)
        return d->publish();
    return true;
}

bool FileWriter::commit()
{
    if (!d || d->failed)
        return false;
    if (d->committed)
        return true;
    if (d->fd < 0)
        return d->fail(WriteStage::Folder, systemText(EBADF));
    if (!d->through) {
        // QSaveFile ignores a failed sync; but a full disk (or a network file system) may
        // show only here, and a short file must not be renamed over the old one.
        if (::fsync(d->fd) != 0 && errno != EINVAL && errno != ENOTSUP)
            return d->fail(WriteStage::Data, systemText(errno));
    }
    if (d->ownsFd && ::close(d->fd) != 0 && errno != EINTR) {
        const int err = errno;
        d->fd = -1;
        return d->fail(WriteStage::Data, systemText(err));
    }
    d->fd = -1;
    if (!d->through && !d->published && !d->publish())
        return false;
    d->committed = true;
    return true;
}

#else // not Q_OS_UNIX: Qt's own files. A growing file is emptied when opened.

struct FileWriter::Private
{
    Mode mode = Mode::Whole;
    std::unique_ptr<QFileDevice> file;
    QSaveFile* save = nullptr;
    bool through = false;
    bool existed = false;
    bool touched = false;
    bool failed = false;
    bool committed = false;
    QString error;
    WriteStage stage = WriteStage::Data;

    bool fail(WriteStage where, const QString& why)
    {
        if (save)
            save->cancelWriting();
        file.reset();
        save = nullptr;
        failed = true;
        stage = where;
        error = why;
        return false;
    }
};

FileWriter::FileWriter() = default;
FileWriter::~FileWriter() = default;

bool FileWriter::open(const QString& path, Mode mode)
{
    d = std::make_unique<Private>();
    d->mode = mode;
    const QFileInfo info(path);
    d->existed = info.exists();
    if (d->existed && info.isDir())
        return d->fail(WriteStage::Folder, systemText(EISDIR));
    if (d->existed && !info.isFile()) {
        d->through = true;
        d->file = std::make_unique<QFile>(path);
        if (!d->file->open(QIODevice::WriteOnly | QIODevice::Unbuffered))
            return d->fail(WriteStage::Folder, d->file->errorString());
        return true;
    }
    if (mode == Mode::Whole) {
        auto save = std::make_unique<QSaveFile>(path);
        // Unbuffered: a buffered QSaveFile reports every byte taken, and the write that fails
        // (a full disk) happens in commit(), which renames the short file all the same.
        if (!save->open(QIODevice::WriteOnly | QIODevice::Unbuffered))
            return d->fail(WriteStage::Folder, save->errorString());
        d->save = save.get();
        d->file = std::move(save);
        return true;
    }
    d->file = std::make_unique<QFile>(path);
    if (!d->file->open(QIODevice::WriteOnly | QIODevice::Truncate | QIODevice::Unbuffered))
        return d->fail(WriteStage::Folder, d->file->errorString());
    d->touched = true;
    return true;
}

bool FileWriter::openStandardOutput()
{
    d = std::make_unique<Private>();
    d->through = true;
    d->existed = true;
    auto file = std::make_unique<QFile>();
    if (!file->open(1, QIODevice::WriteOnly | QIODevice::Unbuffered, QFileDevice::DontCloseHandle))
        return d->fail(WriteStage::Folder, file->errorString());
    d->file = std::move(file);
    return true;
}

bool FileWriter::write(const QByteArray& data)
{
    if (!d || d->failed || d->committed || !d->file)
        return false;
    if (data.isEmpty())
        return true;
    if (d->through)
        d->touched = true;
    clearFileError();
    if (d->file->write(data) != data.size()) {
        const int err = lastFileError();
        return d->fail(WriteStage::Data, reasonFor(*d->file, err));
    }
    return true;
}

bool FileWriter::commit()
{
    if (!d || d->failed)
        return false;
    if (d->committed)
        return true;
    if (!d->file)
        return d->fail(WriteStage::Folder, systemText(EBADF));
    clearFileError();
    if (d->save) {
        // QSaveFile: FlushFileBuffers, then MoveFileEx with MOVEFILE_REPLACE_EXISTING.
        if (!d->save->commit()) {
            const int err = lastFileError();
            return d->fail(isNoRoomError(err) ? WriteStage::Data : WriteStage::Folder,
                           reasonFor(*d->save, err));
        }
        d->touched = true;
    } else {
        d->file->close();
        if (d->file->error() != QFileDevice::NoError)
            return d->fail(WriteStage::Data, d->file->errorString());
    }
    d->file.reset();
    d->save = nullptr;
    d->committed = true;
    return true;
}

#endif

bool FileWriter::failed() const
{
    return d && d->failed;
}

QString FileWriter::error() const
{
    return d ? d->error : QString();
}

WriteStage FileWriter::failedAt() const
{
    return d ? d->stage : WriteStage::Folder;
}

bool FileWriter::targetExisted() const
{
    return d && d->existed;
}

bool FileWriter::targetUntouched() const
{
    return !d || !d->touched;
}

bool FileWriter::writesThrough() const
{
    return d && d->through;
}

std::optional<QString> writeFileAtomically(const QString& path, const QByteArray& data,
                                           WriteStage* failedAt)
{
    FileWriter file;
    if (file.open(path, FileWriter::Mode::Whole) && file.write(data) && file.commit())
        return std::nullopt;
    if (failedAt)
        *failedAt = file.failedAt();
    return file.error();
}

} // namespace settings
