#pragma once

#include <QtGlobal>
#include <chrono>

namespace serial {

// Monotonic tick source for the line timing. Ticks are nanoseconds, so the tick
// frequency (PerfFrequency) is 1,000,000,000.
class Clock
{
public:
    virtual ~Clock() = default;
    virtual qint64 now() = 0;
    static constexpr qint64 Frequency = 1'000'000'000;
};

class SteadyClock final : public Clock
{
public:
    qint64 now() override
    {
        return std::chrono::duration_cast<std::chrono::nanoseconds>(
                   std::chrono::steady_clock::now().time_since_epoch())
            .count();
    }
};

} // namespace serial
