#pragma once

#include <QStringList>

#include <filesystem>
#include <optional>
#include <string>

// What the programs need from the system about their own process: the command line, the
// standard streams, their own file and starting the window's program. One POSIX side
// (ProcessSystem_posix.cpp) and one Win32 side (ProcessSystem_win.cpp).
namespace cli {

// "" on POSIX, ".exe" on Windows.
extern const char kExecutableSuffix[];

// The arguments as the user gave them. On Windows they come from the wide command line:
// argv holds only what the ANSI code page can.
QStringList programArguments(int argc, char* argv[]);

// Reports leave as the bytes they are on every system: Windows' C runtime would otherwise
// write each "\n" as "\r\n".
void useBinaryStandardStreams();

// This program's own file; empty when the system does not tell.
std::filesystem::path ownExecutable();

// Runs program in this program's place with this program's arguments. On POSIX this process
// becomes it (same process id, so a port's holder is named as the user started it), and the
// call returns only when that failed; on Windows it runs as a child and its exit code is
// returned. When it could not start: nullopt, and the system's reason in error.
std::optional<int> runInPlace(const std::filesystem::path& program, char* argv[],
                              std::string& error);

} // namespace cli
