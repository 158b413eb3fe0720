// What listening to a busy bus costs: the traffic of a line controller polling two printers at
// 115200 baud (8N1, 86.8 us a character) with 3.5-character gaps between frames, fed to the
// BusFramer in chunks as a listener reads them, on a simulated clock:
// - "frame": each frame its own chunk, except half of them, which come in one chunk with the
//   frame after them (a query with its reply, or a reply with the next query);
// - "bursts": whatever arrived every 16 ms, as an FTDI adapter's latency timer hands it over.
// Counts the frames reconstructed, lost and wrongly split (or merged), the exchanges judged
// OK, the longest wait between the arrival of a frame's last byte and the frame coming out
// (simulated time),
// the thread's CPU time per MB of bus traffic, and the peak memory (max RSS) before and after.
// Not run by ctest.
//
//   bench_busframer [frames, default 100000]

#include "BenchCommon.h"
#include "BusTraffic.h"
#include "monitor/BusFramer.h"

#include <sys/resource.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <optional>
#include <vector>

namespace {

using monitor::BusExchange;
using monitor::BusFrame;
using monitor::BusFramer;

constexpr int Baud = 115200;
// 10 bits a character at 115200 baud.
constexpr qint64 CharTicks = 1'000'000'000LL * 10 / Baud;
// 3.5 characters, rounded up.
constexpr qint64 GapTicks = (CharTicks * 7 + 1) / 2;
constexpr qint64 Ms = 1'000'000;

long maxRssKb()
{
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return u.ru_maxrss;
}

struct Figures
{
    qint64 framesSent = 0;
    qint64 bytes = 0;
    qint64 matched = 0;
    qint64 wrong = 0; // frames out that are not the next frame sent: split, merged or noise
    qint64 exchanges = 0;
    qint64 ok = 0;
    qint64 worstLatency = 0;
    double cpuSeconds = 0;
};

enum class Chunking { Frames, Bursts };

Figures run(qint64 frames, Chunking chunking, qint64 silenceGap)
{
    Figures fig;
    BusFramer framer;
    framer.setCharTime(CharTicks);
    framer.setSilenceGap(silenceGap);
    framer.setLocalTime([](qint64) { return QDateTime(); });

    // Frames sent and not yet come out: their bytes, where they end in the byte stream, and
    // when the chunk with their last byte reached the listener.
    struct Sent
    {
        QByteArray bytes;
        qint64 endOffset = 0;
        qint64 arrival = -1;
    };
    std::deque<Sent> expected;
    qint64 sentBytes = 0;
    qint64 delivered = 0;
    qint64 callAt = 0; // the instant of the call in progress
    framer.setHandlers(
        [&](const BusFrame& f) {
            if (!expected.empty() && f.kind != BusFrame::Kind::Noise &&
                f.bytes == expected.front().bytes) {
                ++fig.matched;
                fig.worstLatency = std::max(fig.worstLatency, callAt - expected.front().arrival);
                expected.pop_front();
            } else {
                ++fig.wrong;
            }
        },
        [&](const BusExchange& x) {
            ++fig.exchanges;
            fig.ok += x.settlement.ok() ? 1 : 0;
        });

    const auto pollTo = [&](qint64 t) {
        while (const auto due = framer.nextDeadline()) {
            if (*due > t)
                break;
            callAt = *due;
            framer.poll(*due);
        }
    };
    const auto deliver = [&](const QByteArray& chunk, qint64 at) {
        pollTo(at);
        delivered += chunk.size();
        for (Sent& s : expected) {
            if (s.arrival < 0 && s.endOffset <= delivered)
                s.arrival = at;
        }
        callAt = at;
        framer.received(chunk, at);
    };

    bench::Traffic traffic;
    bench::Coin coin;
    qint64 t = 0; // the line is idle from here
    QByteArray pending;
    qint64 nextBurst = 16 * Ms;
    const double cpu0 = bench::threadCpuSeconds();
    for (qint64 i = 0; i < frames; ++i) {
        const QByteArray f = traffic.next();
        t += (i == 0 ? 0 : GapTicks) + f.size() * CharTicks;
        sentBytes += f.size();
        expected.push_back({f, sentBytes});
        fig.bytes += f.size();
        if (chunking == Chunking::Frames) {
            pending += f;
            // Half the frames wait for the next one and come out with it.
            if (i + 1 == frames || !coin.flip()) {
                deliver(pending, t);
                pending.clear();
            }
        } else {
            // Bytes go out as they cross the line; the adapter hands them over every 16 ms.
            const qint64 start = t - f.size() * CharTicks;
            for (int k = 0; k < f.size(); ++k) {
                const qint64 byteEnd = start + (k + 1) * CharTicks;
                while (byteEnd > nextBurst) {
                    if (!pending.isEmpty())
                        deliver(pending, nextBurst);
                    pending.clear();
                    nextBurst += 16 * Ms;
                }
                pending += f.at(k);
            }
        }
    }
    if (!pending.isEmpty())
        deliver(pending, chunking == Chunking::Bursts ? nextBurst : t);
    pollTo(t + 10'000 * Ms);
    callAt = t + 10'000 * Ms;
    framer.flush(callAt);
    fig.cpuSeconds = bench::threadCpuSeconds() - cpu0;
    fig.framesSent = frames;
    return fig;
}

void print(const char* name, const Figures& f)
{
    const double mb = double(f.bytes) / (1024.0 * 1024.0);
    std::printf("%-34s frames %lld, reconstructed %lld, lost %lld, wrongly split or merged %lld; "
                "exchanges %lld, OK %lld; longest wait for a frame %.3f ms; "
                "%.2f MB, CPU %.3f s, %.1f ms per MB\n",
                name, static_cast<long long>(f.framesSent), static_cast<long long>(f.matched),
                static_cast<long long>(f.framesSent - f.matched), static_cast<long long>(f.wrong),
                static_cast<long long>(f.exchanges), static_cast<long long>(f.ok),
                double(f.worstLatency) / 1e6, mb, f.cpuSeconds, f.cpuSeconds * 1000.0 / mb);
    std::fflush(stdout);
}

} // namespace

int main(int argc, char* argv[])
{
    const qint64 frames = argc > 1 ? std::atoll(argv[1]) : 100'000;
    std::printf("BusFramer at %d baud, 8N1 (%lld ns a character), 3.5-character gaps (%lld ns)\n",
                Baud, static_cast<long long>(CharTicks), static_cast<long long>(GapTicks));
    std::printf("max RSS before: %ld KB\n", maxRssKb());
    print("frames, half merged, gap 3.5 chars", run(frames, Chunking::Frames, 0));
    std::printf("max RSS after:  %ld KB\n", maxRssKb());
    print("frames, half merged, gap 50 ms", run(frames, Chunking::Frames, 50 * Ms));
    print("16 ms bursts, gap 50 ms", run(frames, Chunking::Bursts, 50 * Ms));
    std::printf("max RSS after:  %ld KB\n", maxRssKb());
    print("frames, half merged, 10x, gap 3.5 chars", run(10 * frames, Chunking::Frames, 0));
    std::printf("max RSS after:  %ld KB\n", maxRssKb());
    return 0;
}
