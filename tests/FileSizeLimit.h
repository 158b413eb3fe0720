#pragma once

#include <QProcess>

#include <csignal>
#include <sys/resource.h>

// The started program finds the disk full once a file it writes reaches bytes: a file size
// limit, with SIGXFSZ ignored so that the write fails (EFBIG) instead of killing the program.
inline void limitFileSize(QProcess& p, rlim_t bytes)
{
    p.setChildProcessModifier([bytes] {
        std::signal(SIGXFSZ, SIG_IGN);
        rlimit limit{};
        if (::getrlimit(RLIMIT_FSIZE, &limit) == 0) {
            limit.rlim_cur = bytes;
            ::setrlimit(RLIMIT_FSIZE, &limit);
        }
    });
}
