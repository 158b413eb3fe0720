/*
 * The POSIX side: argv is decoded from the local 8-bit encoding, the program's own file is read
 * from /proc/self/exe, and execv() replaces the process.
 */
#include "app/ProcessSystem.h"

#include <cerrno>
#include <cstring>
#include <system_error>

#include <unistd.h>

namespace cli {

const char kExecutableSuffix[] = "";

QStringList programArguments(int argc, char* argv[])
{
    QStringList arguments;
    for (int i = 0; i < argc; ++i)
        arguments << QString::fromLocal8Bit(argv[i]);
    return arguments;
}

void useBinaryStandardStreams() {}

std::filesystem::path ownExecutable()
{
    std::error_code error;
    std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", error);
    return error ? std::filesystem::path() : self;
}

std::optional<int> runInPlace(const std::filesystem::path& program, char* argv[],
                              std::string& error)
{
    ::execv(program.c_str(), argv);
    // Reached only when execv() failed; errno is read at once, before another call can change it.
    error = std::strerror(errno);
    return std::nullopt;
}

} // namespace cli
