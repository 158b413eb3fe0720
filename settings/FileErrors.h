#pragma once

#include <QString>

namespace settings {

// The system's own error around a file operation, for the checked writer: errno on POSIX
// (FileErrors_posix.cpp), GetLastError() on Windows (FileErrors_win.cpp).
void clearFileError();
int lastFileError();
// The data did not fit: a full disk or quota, a file size limit, or (POSIX) the sync that
// first meets a full disk failing with EIO.
bool isNoRoomError(int error);
// The system's words for it.
QString fileErrorText(int error);

} // namespace settings
