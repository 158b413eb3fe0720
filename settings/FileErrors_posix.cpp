/*
 * Reads errno around a file operation: cleared before it, since success may leave an old value
 * standing, and read straight after.
 */
#include "settings/FileErrors.h"

#include <cerrno>
#include <cstring>

namespace settings {

void clearFileError()
{
    errno = 0;
}

int lastFileError()
{
    return errno;
}

bool isNoRoomError(int error)
{
    return error == ENOSPC || error == EDQUOT || error == EFBIG || error == EIO;
}

QString fileErrorText(int error)
{
    return QString::fromLocal8Bit(std::strerror(error));
}

} // namespace settings
