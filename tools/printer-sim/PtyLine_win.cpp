/*
 * Refuses to open a line: each call returns null with the reason in error, which must be non-null.
 */
#include "PtyLine.h"

namespace printersim {

std::unique_ptr<Line> openPtyLine(const Options&, QString* error)
{
    *error = QStringLiteral("Windows has no pseudo-terminals: serve the printers over TCP with "
                            "--tcp [HOST:]PORT and open tcp://HOST:PORT in the tool");
    return nullptr;
}

} // namespace printersim
