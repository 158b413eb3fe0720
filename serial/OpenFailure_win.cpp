// Why a device did not open, on Windows. QSerialPort words its reason from the system's error
// code, so the reason tells the code. A serial port opens for one program at a time: another
// program that holds it makes the opening fail with "access denied", and Windows has no way to
// tell which program that is.

#include "serial/OpenFailure.h"

#include <QFileInfo>

#include <qt_windows.h>

#include <initializer_list>

namespace serial {

namespace {

bool isSystemError(const QString& reason, std::initializer_list<DWORD> codes)
{
    for (DWORD code : codes) {
        if (reason == qt_error_string(int(code)))
            return true;
    }
    return false;
}

// Opens the device for a moment to see whether it is a serial port at all; only after an
// opening has failed for a reason that does not say.
bool answersAsSerialPort(const QString& path)
{
    const HANDLE h =
        ::CreateFileW(reinterpret_cast<const wchar_t*>(path.utf16()), GENERIC_READ | GENERIC_WRITE,
                      0, nullptr, OPEN_EXISTING, 0, nullptr);
    if (h == INVALID_HANDLE_VALUE)
        return true; // not known to be anything else
    DCB dcb{};
    dcb.DCBlength = sizeof dcb;
    const bool serial = ::GetCommState(h, &dcb) != 0;
    ::CloseHandle(h);
    return serial;
}

} // namespace

OpenDiagnosis diagnoseDeviceFailure(const QString& path, const QString& reason)
{
    OpenDiagnosis d;
    const QFileInfo file(path);
    if (path.isEmpty() ||
        isSystemError(reason, {ERROR_FILE_NOT_FOUND, ERROR_PATH_NOT_FOUND, ERROR_INVALID_NAME,
                               ERROR_DEV_NOT_EXIST, ERROR_DEVICE_NOT_CONNECTED, ERROR_BAD_UNIT,
                               ERROR_DEVICE_REMOVED, ERROR_NOT_READY})) {
        d.problem = OpenProblem::Missing;
        return d;
    }
    // A folder refuses the opening as a held port does.
    if (file.isDir() || file.isFile()) {
        d.problem = OpenProblem::NotSerial;
        return d;
    }
    if (isSystemError(reason, {ERROR_ACCESS_DENIED, ERROR_SHARING_VIOLATION, ERROR_BUSY})) {
        d.problem = OpenProblem::Busy;
        d.holdersUnnamed = true;
        return d;
    }
    if (!answersAsSerialPort(path))
        d.problem = OpenProblem::NotSerial;
    return d;
}

} // namespace serial
