/* The peer for bench_headless: libmodbus reading one holding register in a tight loop, on a
 * serial line, to compare the exchanges per second of a plain C Modbus master with a run of
 * modbus-over-serial on the same line.
 *
 *   modbus_read_loop DEVICE BAUD COUNT
 *
 * Prints "COUNT exchanges, E failed, S s, R exchanges/s" (the loop alone, not the start-up)
 * and the CPU time of the process. */

#include <modbus.h>

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <time.h>

static double seconds(void)
{
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (double)t.tv_sec + (double)t.tv_nsec / 1e9;
}

int main(int argc, char* argv[])
{
    if (argc != 4) {
        fprintf(stderr, "usage: %s DEVICE BAUD COUNT\n", argv[0]);
        return 2;
    }
    const int baud = atoi(argv[2]);
    const long count = atol(argv[3]);
    modbus_t* ctx = modbus_new_rtu(argv[1], baud, 'N', 8, 1);
    if (!ctx || modbus_set_slave(ctx, 1) != 0 || modbus_connect(ctx) != 0) {
        fprintf(stderr, "%s: %s\n", argv[1], modbus_strerror(errno));
        return 1;
    }
    modbus_set_response_timeout(ctx, 1, 0);

    long failed = 0;
    uint16_t value = 0;
    const double start = seconds();
    for (long i = 0; i < count; ++i) {
        if (modbus_read_registers(ctx, 0, 1, &value) != 1)
            ++failed;
    }
    const double elapsed = seconds() - start;

    struct rusage usage;
    getrusage(RUSAGE_SELF, &usage);
    printf("%ld exchanges, %ld failed, %.3f s, %.0f exchanges/s, cpu %.3f s\n", count, failed,
           elapsed, (double)count / elapsed,
           (double)(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
               (double)(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6);
    modbus_close(ctx);
    modbus_free(ctx);
    return failed == 0 ? 0 : 1;
}
