#pragma once

#include "Line.h"
#include "Options.h"

#include <memory>

namespace printersim {

// The printers on a pseudo-terminal at the options' rate, with the --link symlink; null with
// the reason in error when that cannot be (always on Windows, which has no pseudo-terminals).
// PtyLine_posix.cpp, PtyLine_win.cpp.
std::unique_ptr<Line> openPtyLine(const Options& options, QString* error);

} // namespace printersim
