/*
 * The Win32 side: the arguments come from the wide command line, output streams are switched to
 * binary, and the other program runs as a child that is waited for, its exit code handed back.
 */
#include "app/ProcessSystem.h"

#include <cstdio>
#include <fcntl.h>
#include <io.h>
#include <vector>

#include <qt_windows.h>
#include <shellapi.h>

namespace cli {

namespace {

std::string systemText(DWORD code)
{
    return qt_error_string(int(code)).toLocal8Bit().toStdString();
}

} // namespace

const char kExecutableSuffix[] = ".exe";

QStringList programArguments(int argc, char* argv[])
{
    int count = 0;
    wchar_t** wide = ::CommandLineToArgvW(::GetCommandLineW(), &count);
    QStringList arguments;
    // The wide arguments are taken only when their number matches argv's; otherwise argv is
    // decoded, so the caller gets argc entries either way.
    if (wide && count == argc) {
        for (int i = 0; i < count; ++i)
            arguments << QString::fromWCharArray(wide[i]);
    } else {
        for (int i = 0; i < argc; ++i)
            arguments << QString::fromLocal8Bit(argv[i]);
    }
    ::LocalFree(wide);
    return arguments;
}

void useBinaryStandardStreams()
{
    for (FILE* stream : {stdout, stderr}) {
        const int fd = ::_fileno(stream);
        // A stream with no open file behind it has a negative descriptor and is left alone.
        if (fd >= 0)
            ::_setmode(fd, _O_BINARY);
    }
}

std::filesystem::path ownExecutable()
{
    std::vector<wchar_t> buffer(MAX_PATH);
    for (;;) {
        const DWORD n = ::GetModuleFileNameW(nullptr, buffer.data(), DWORD(buffer.size()));
        if (n == 0)
            return {};
        // A path that does not fit is cut and n equals the buffer's size, so only a smaller n is a
        // whole path. Otherwise the buffer doubles, 260 to 520 characters, and the call is
        // repeated.
        if (n < buffer.size())
            return std::filesystem::path(std::wstring(buffer.data(), n));
        buffer.resize(buffer.size() * 2);
    }
}

// The child gets this program's command line as it is, its first word included, as execv()
// passes argv on: the window's program names itself as the user started it.
std::optional<int> runInPlace(const std::filesystem::path& program, char*[], std::string& error)
{
    // A copy of its own, because CreateProcessW may write into the command line it is given.
    std::wstring commandLine = ::GetCommandLineW();
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION child{};
    if (!::CreateProcessW(program.c_str(), commandLine.data(), nullptr, nullptr, FALSE, 0, nullptr,
                          nullptr, &startup, &child)) {
        error = systemText(::GetLastError());
        return std::nullopt;
    }
    ::CloseHandle(child.hThread);
    ::WaitForSingleObject(child.hProcess, INFINITE);
    // Stands as a failure code if the child's own cannot be read.
    DWORD code = 1;
    ::GetExitCodeProcess(child.hProcess, &code);
    ::CloseHandle(child.hProcess);
    return int(code);
}

} // namespace cli
