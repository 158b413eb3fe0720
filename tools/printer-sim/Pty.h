#pragma once

#include <QString>

namespace printersim {

// The master side of a pseudo-terminal; the program under test opens the slave side.
class Pty
{
public:
    Pty() = default;
    ~Pty();
    Pty(const Pty&) = delete;
    Pty& operator=(const Pty&) = delete;

    bool open(QString* error);
    int fd() const { return m_fd; }
    QString slavePath() const { return m_slavePath; }

private:
    int m_fd = -1;
    QString m_slavePath;
};

// A symlink to the slave side, so a settings file can name a fixed path.
class Link
{
public:
    Link() = default;
    ~Link();
    Link(const Link&) = delete;
    Link& operator=(const Link&) = delete;

    bool create(const QString& path, const QString& target, QString* error);

private:
    QByteArray m_path;
    QByteArray m_target;
};

} // namespace printersim
