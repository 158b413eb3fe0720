#pragma once

#include <optional>

namespace printersim {

// The rate set on a pseudo-terminal, read and set through its master side: on Linux the
// master's terminal calls act on the slave's settings, so the simulator sees the rate the
// program at the other end chose. Any rate, standard or not (14400 comes as a custom rate).
std::optional<int> lineRate(int fd);
bool setLineRate(int fd, int baud);

} // namespace printersim
