/*
 * Tries a range of addresses at the planned rates and parities on one port and reports those that
 * answer. scan() opens the line, builds the plan and turns an event loop while a PrinterFinder
 * works; the finder's signals drive the progress line, the report and the way out of the loop.
 * runScan() supplies standard output as the writer and ends the run, while findResult() gives a
 * find the same shape in the live report and in the table of findsCsv().
 */
#include "headless/Scan.h"

#include "headless/Console.h"
#include "headless/Expectation.h"
#include "headless/RunSupport.h"
#include "headless/Runner.h"
#include "headless/StopSignals.h"

#include "settings/Environment.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFileInfo>

#include <csignal>

namespace headless {

namespace {

QString tr(const char* text)
{
    return QCoreApplication::translate("headless::Scan", text);
}

QString framing(const serial::LineSettings& line)
{
    // No terminating zero here, hence the explicit length below: '8', 'N' and '1' give "8N1".
    const char text[] = {line.chars.dataBits, line.chars.parity, line.chars.stopBits};
    return QString::fromLatin1(text, 3);
}

// "address 17 at 19200 baud, parity N (try 120 of 1482): 2 found" while standard error is a
// terminal.
class ScanProgress : public ProgressLine
{
public:
    void show(const buslink::FinderTry& t, qint64 total, qsizetype found)
    {
        // Tries that come too soon after the last drawing are skipped, not queued. The index
        // counts from 0, so 119 shows as try 120.
        if (due())
            ProgressLine::show(tr("address %1 at %2 baud, parity %3 (try %4 of %5): %6 found")
                                   .arg(t.address)
                                   .arg(t.baud)
                                   .arg(QLatin1Char(t.parity))
                                   .arg(t.index + 1)
                                   .arg(total)
                                   .arg(found));
    }
};

} // namespace

int scan(const ScanOptions& options, const std::function<bool(const QByteArray&)>& write,
         buslink::LinkServices services, QString* failure)
{
    // Lets each early exit hand over its reason and its code in one return; a caller that passed
    // no failure gets the code alone.
    const auto fail = [failure](int code, const QString& why) {
        if (failure)
            *failure = why;
        return code;
    };
    const QString settingsPath =
        options.settingsFile.isEmpty() ? settings::settingsFilePath() : options.settingsFile;
    const RunSetup setup = setupFromSettings(settings::readSettings(settingsPath), settingsPath);
    for (const QString& warning : setup.warnings)
        printProgramError(warning);

    // The link's port list keeps a reference to this flag, so it is declared before the link and
    // outlives it. openLine() sets it when the number needs the system's list.
    bool listSystemPorts = false;
    buslink::Link link(withLazyPortList(std::move(services), listSystemPorts));
    // The overrides go in before comNumberOf() and openLine() use the map.
    link.portMap().setOverrides(setup.ports);
    link.setAdapterEchoes(setup.adapterEchoes);

    serial::LineSettings line = setup.line;
    line.chars = serial::normalised(line.chars);
    if (!options.port.isEmpty())
        line.com = comNumberOf(link.portMap(), options.port);
    if (line.com == 0)
        return fail(PortNotOpened, tr("There is no port to scan on: the settings file names "
                                      "none. Give one with --port."));
    QString openFailure;
    if (!openLine(link, line, listSystemPorts, openFailure))
        return fail(PortNotOpened, openFailure);

    buslink::FinderPlan plan;
    plan.firstAddress = options.firstAddress;
    plan.lastAddress = options.lastAddress;
    plan.rates = buslink::planRates(line.baud, options.allRates);
    plan.parities = buslink::planParities(line.chars.parity, options.allParities);
    plan.request = options.request;
    plan.timeoutMs = options.timeoutMs;

    ScanOutput output(options.format);
    // When the head cannot be written the finder is never started, and the run goes straight to
    // the write failure below.
    bool writeFailed = !write(output.begin());
    ScanProgress progress;
    buslink::PrinterFinder finder(link);
    QObject::connect(&finder, &buslink::PrinterFinder::trying, &finder,
                     [&](const buslink::FinderTry& t) {
                         progress.show(t, plan.tries(), finder.finds().size());
                     });
    QObject::connect(
        &finder, &buslink::PrinterFinder::found, &finder, [&](const buslink::FinderFind& f) {
            // Wiped first, so that the find does not land on the row of the progress line.
            progress.clear();
            // finds() is read before find() counts this one, so the first gets number 1. Only the
            // first failed write cancels the finder.
            if (!write(output.find(findResult(f, output.finds() + 1))) && !writeFailed) {
                writeFailed = true;
                finder.cancel();
            }
        });
    int stopSignal = 0;
    StopSignals stops;
    QObject::connect(&stops, &StopSignals::caught, &finder, [&](int signal) {
        // The first signal decides the exit code: SIGINT followed by SIGTERM still gives 130.
        if (stopSignal == 0)
            stopSignal = signal;
        finder.cancel();
    });
    QEventLoop loop;
    buslink::PrinterFinder::End end = buslink::PrinterFinder::End::Done;
    QObject::connect(&finder, &buslink::PrinterFinder::finished, &loop,
                     [&](buslink::PrinterFinder::End e) {
                         end = e;
                         loop.quit();
                     });
    // exec() waits for finished to quit the loop, so it is entered only when start() says the scan
    // is under way.
    if (!writeFailed && finder.start(plan))
        loop.exec();
    progress.clear();
    link.close();

    // Also written after a cancelled scan or a lost port, so that the finds made so far still get
    // their summary with the tries really done.
    if (!writeFailed && !write(output.end(finder.triesDone())))
        writeFailed = true;
    // Comes before the switch because a failed write cancels the finder: its end would otherwise
    // read as Cancelled and hide the reason.
    if (writeFailed)
        return fail(BadInput, tr("The report could not be written."));
    switch (end) {
    case buslink::PrinterFinder::End::PortLost:
        // The port's own error text is preferred; the finder's serves when the port has none.
        return fail(PortLost,
                    tr("The port was lost during the scan: %1")
                        .arg(link.port()->errorString().isEmpty() ? finder.failure()
                                                                  : link.port()->errorString()));
    case buslink::PrinterFinder::End::PortNotOpened:
        return fail(PortNotOpened, finder.failure());
    case buslink::PrinterFinder::End::SendFailed:
        return fail(PortLost, finder.failure());
    case buslink::PrinterFinder::End::Cancelled:
        // Cancels for a failed write have returned above, which leaves the signal: SIGTERM, 15,
        // gives exit code 143.
        if (stopSignal)
            return fail(128 + stopSignal, tr("Stopped by %1 after %2 of %3 tries.")
                                              .arg(stopSignal == SIGINT ? QStringLiteral("SIGINT")
                                                                        : QStringLiteral("SIGTERM"))
                                              .arg(finder.triesDone())
                                              .arg(plan.tries()));
        break;
    case buslink::PrinterFinder::End::Done:
        break;
    }
    // Every find counts, including one whose ok() is false.
    return finder.finds().isEmpty() ? NotMet : AllMet;
}

FindResult findResult(const buslink::FinderFind& f, qint64 number)
{
    FindResult r;
    r.find = number;
    r.baud = f.line.baud;
    r.framing = framing(f.line);
    r.record = f.record;
    // The status is worded only from a find that is ok(); otherwise the field stays empty.
    r.status = f.ok() ? statusText(f.record) : QString();
    return r;
}

QByteArray findsCsv(const QList<buslink::FinderFind>& finds)
{
    // An output of its own, so the numbering starts at 1 whatever a live scan has counted. Its
    // end() is not called: the result is the header and the rows.
    ScanOutput output(OutputFormat::Csv);
    QByteArray out = output.begin();
    for (const buslink::FinderFind& f : finds)
        out += output.find(findResult(f, output.finds() + 1));
    return out;
}

int runScan(const ScanOptions& options)
{
    // A reader that goes away (a pipe into head) makes a write fail instead of killing the
    // scan with the port open.
    writesFailOnClosedPipe();
    QString failure;
    ReportSink sink;
    const int code = scan(
        options, [&sink](const QByteArray& data) { return sink.write(data); }, {}, &failure);
    // The sink was never given a path, so it stands for standard output and there is no file to
    // name.
    return endRun(code, failure, sink, {});
}

} // namespace headless
