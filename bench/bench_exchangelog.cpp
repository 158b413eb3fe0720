// Feeds the exchange log, shown in a QPlainTextEdit, with a sustained stream and prints the
// throughput and the memory it takes. Not run by ctest.
//
//   bench_exchangelog [megabytes per scenario, default 2] [only: hex1, ascii16, pairs, ...]

#include "ExchangeLog.h"
#include "ExchangeLogView.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTextDocument>
#include <QVBoxLayout>

#include <cstdio>

namespace {

qint64 statusKiB(const char* key)
{
    QFile f(QStringLiteral("/proc/self/status"));
    if (!f.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray& line : f.readAll().split('\n')) {
        if (line.startsWith(key))
            return line.mid(qstrlen(key)).trimmed().split(' ').value(0).toLongLong();
    }
    return -1;
}

struct Window
{
    QWidget widget;
    QPlainTextEdit* edit = new QPlainTextEdit;
    QLabel* analyse = new QLabel;
    QLabel* status = new QLabel;
    QPushButton* button = new QPushButton(QStringLiteral("Status (07h)"));
    monitor::ExchangeLog log{edit->document()};
    bool ascii = false;

    Window()
    {
        auto* layout = new QVBoxLayout(&widget);
        layout->addWidget(edit);
        layout->addWidget(analyse);
        layout->addWidget(status);
        // The operator's focus is on a button, not in the log.
        layout->addWidget(button);
        // Fixed-size, word-wrapped labels as in the window, so new texts cause no relayout.
        analyse->setFixedSize(249, 25);
        status->setFixedSize(249, 33);
        analyse->setWordWrap(true);
        status->setWordWrap(true);
        log.CalcWidthChar();
        log.setAsciiModeSource([this] { return ascii; });
        monitor::ExchangeLogView::attach(log, edit);
        // The window refreshes both labels after each analysed chunk.
        QObject::connect(&log, &monitor::ExchangeLog::analysisChanged, analyse, [this] {
            analyse->setText(log.analyser().AnalyseText);
            status->setText(log.analyser().StatusText);
        });
        widget.resize(700, 500);
        widget.show();
        button->setFocus();
    }
};

// Every byte value in turn, so ASCII mode meets line breaks, "$xx" groups and 80h-FFh.
QByteArray pattern(qsizetype size)
{
    QByteArray bytes(size, Qt::Uninitialized);
    for (qsizetype i = 0; i < size; ++i)
        bytes[i] = char(i * 7 % 256);
    return bytes;
}

// Events are processed every 10 ms, as the window's event loop would between two reads.
void run(Window& w, const char* name, bool ascii, qsizetype chunk, qsizetype total)
{
    w.ascii = ascii;
    const QByteArray source = pattern(chunk * 251);
    QElapsedTimer clock, sinceEvents;
    clock.start();
    sinceEvents.start();
    // A query first, so the stream is one response run from then on.
    w.log.DispatchExchange(QByteArray::fromHex("010300000001840a"), 1);
    qsizetype sent = 0, offset = 0;
    while (sent < total) {
        w.log.DispatchExchange(QByteArray::fromRawData(source.constData() + offset, chunk), 0);
        sent += chunk;
        offset = (offset + chunk) % source.size();
        if (sinceEvents.elapsed() >= 10) {
            QCoreApplication::processEvents();
            sinceEvents.restart();
        }
    }
    QCoreApplication::processEvents();
    const double seconds = clock.nsecsElapsed() / 1e9;
    std::printf("%-6s chunk %4lld: %9lld bytes in %6.2f s = %9.0f bytes/s  lines %6d  "
                "VmRSS %6lld KiB  VmHWM %6lld KiB\n",
                name, qlonglong(chunk), qlonglong(sent), seconds, sent / seconds,
                w.edit->document()->blockCount(), statusKiB("VmRSS:"), statusKiB("VmHWM:"));
    std::fflush(stdout);
}

// Query and reply pairs, the tool's everyday traffic: 8-byte status request, 7-byte reply.
void runExchanges(Window& w, int pairs)
{
    w.ascii = false;
    const QByteArray query = QByteArray::fromHex("010300000001840a");
    const QByteArray reply = QByteArray::fromHex("0103020000b844");
    QElapsedTimer clock, sinceEvents;
    clock.start();
    sinceEvents.start();
    for (int i = 0; i < pairs; ++i) {
        w.log.DispatchExchange(query, 1);
        w.log.DispatchExchange(reply, 0);
        if (sinceEvents.elapsed() >= 10) {
            QCoreApplication::processEvents();
            sinceEvents.restart();
        }
    }
    QCoreApplication::processEvents();
    const double seconds = clock.nsecsElapsed() / 1e9;
    const qint64 bytes = qint64(pairs) * (query.size() + reply.size());
    std::printf("pairs  q8+r7     : %9lld bytes in %6.2f s = %9.0f bytes/s  lines %6d  "
                "VmRSS %6lld KiB  VmHWM %6lld KiB\n",
                qlonglong(bytes), seconds, bytes / seconds, w.edit->document()->blockCount(),
                statusKiB("VmRSS:"), statusKiB("VmHWM:"));
    std::fflush(stdout);
}

} // namespace

int main(int argc, char** argv)
{
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    const double megabytes = argc > 1 ? QByteArray(argv[1]).toDouble() : 2.0;
    const auto total = qsizetype(megabytes * 1000 * 1000);
    const QByteArray only = argc > 2 ? QByteArray(argv[2]) : QByteArray();

    std::printf("line cap %d lines (+%d before trimming); %lld bytes per scenario\n",
                monitor::ExchangeLog::MaxLines, monitor::ExchangeLog::TrimBatch, qlonglong(total));
    std::printf("start: VmRSS %lld KiB\n", statusKiB("VmRSS:"));

    Window w;
    QCoreApplication::processEvents();
    for (const bool ascii : {false, true}) {
        for (const qsizetype chunk : {1, 16, 256}) {
            const char* name = ascii ? "ascii" : "hex";
            if (only.isEmpty() || only == name + QByteArray::number(chunk))
                run(w, name, ascii, chunk, total);
        }
    }
    if (only.isEmpty() || only == "pairs")
        runExchanges(w, int(total / 15));
    std::printf("peak: VmHWM %lld KiB\n", statusKiB("VmHWM:"));
    return 0;
}
