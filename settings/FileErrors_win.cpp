/*
 * Wraps the calling thread's last-error value: cleared before a file operation, read straight
 * after it, then classed as lack of room or turned into the system's text.
 */
#include "settings/FileErrors.h"

#include <qt_windows.h>

namespace settings {

namespace {
// ERROR_DISK_QUOTA_EXCEEDED, which MinGW's headers lack.
constexpr DWORD kQuotaExceeded = 1295;
} // namespace

void clearFileError()
{
    ::SetLastError(ERROR_SUCCESS);
}

int lastFileError()
{
    return int(::GetLastError());
}

bool isNoRoomError(int error)
{
    switch (DWORD(error)) {
    case ERROR_DISK_FULL:
    case ERROR_HANDLE_DISK_FULL:
    case kQuotaExceeded:
    case ERROR_FILE_TOO_LARGE:
        return true;
    default:
        return false;
    }
}

QString fileErrorText(int error)
{
    return qt_error_string(error);
}

} // namespace settings
