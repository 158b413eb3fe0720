#include "serial/AdapterLatency.h"

namespace serial {

// Windows keeps an FTDI adapter's latency timer in the driver's advanced port settings, out
// of a program's reach: nothing is said.
std::optional<int> adapterLatencyMs(const QString&, const QString&)
{
    return std::nullopt;
}

} // namespace serial
