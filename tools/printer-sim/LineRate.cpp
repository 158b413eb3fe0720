// The kernel's termios2 carries the rate as a number; <termios.h> cannot be included beside it
// (both define struct termios), so this file keeps to the kernel's header.
#include "LineRate.h"

#include <asm/termbits.h>
#include <sys/ioctl.h>

namespace printersim {

namespace {

// The standard rates have a code of their own; any other goes as BOTHER with the rate in
// c_ospeed.
constexpr struct
{
    int baud;
    tcflag_t code;
} StandardRates[] = {
    {50, B50},           {75, B75},           {110, B110},         {134, B134},
    {150, B150},         {200, B200},         {300, B300},         {600, B600},
    {1200, B1200},       {1800, B1800},       {2400, B2400},       {4800, B4800},
    {9600, B9600},       {19200, B19200},     {38400, B38400},     {57600, B57600},
    {115200, B115200},   {230400, B230400},   {460800, B460800},   {500000, B500000},
    {576000, B576000},   {921600, B921600},   {1000000, B1000000}, {1152000, B1152000},
    {1500000, B1500000}, {2000000, B2000000}, {2500000, B2500000}, {3000000, B3000000},
    {3500000, B3500000}, {4000000, B4000000},
};

tcflag_t rateCode(int baud)
{
    for (const auto& r : StandardRates) {
        if (r.baud == baud)
            return r.code;
    }
    return BOTHER;
}

} // namespace

std::optional<int> lineRate(int fd)
{
    struct termios2 t
    {
    };
    if (ioctl(fd, TCGETS2, &t) != 0)
        return std::nullopt;
    return int(t.c_ospeed);
}

bool setLineRate(int fd, int baud)
{
    struct termios2 t
    {
    };
    if (ioctl(fd, TCGETS2, &t) != 0)
        return false;
    // Input and output rate alike (the input code sits IBSHIFT bits up; 0 there means "as the
    // output").
    t.c_cflag &= ~(CBAUD | (CBAUD << IBSHIFT));
    t.c_cflag |= rateCode(baud);
    t.c_ispeed = t.c_ospeed = speed_t(baud);
    return ioctl(fd, TCSETS2, &t) == 0;
}

} // namespace printersim
