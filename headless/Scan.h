#pragma once

#include "headless/RunOutput.h"

#include "buslink/Link.h"
#include "buslink/PrinterFinder.h"

#include <QByteArray>
#include <QString>

#include <functional>

namespace headless {

// What --scan is asked to do, from the command line.
struct ScanOptions
{
    int firstAddress = buslink::FirstPrinterAddress; // --scan-addresses FROM-TO
    int lastAddress = buslink::LastPrinterAddress;
    bool allRates = false;    // --scan-baud all: every rate of the window's Baud menu
    bool allParities = false; // --scan-parity all
    buslink::RequestKind request = buslink::RequestKind::Status03; // --scan-request
    int timeoutMs = 0; // --scan-timeout; 0: the line time of the frames plus 20 ms
    OutputFormat format = OutputFormat::Text;
    // --port: "COM3" or an absolute device path; empty: the settings file's port.
    QString port;
    QString settingsFile; // --settings FILE; empty: the default settings file
};

// Scans without a window: a buslink::PrinterFinder over a port configured from the settings
// file (rate, parity and echo included), one report line per find on standard output as it
// answers, and for text a summary. Needs a QCoreApplication. Exit codes: AllMet (0) when
// something answered, NotMet (1) when nothing did, PortNotOpened, PortLost, BadInput (the
// report could not be written), and 128 + the signal for SIGINT and SIGTERM, which end the
// scan after the try on the line. Writes neither the settings file nor the kept session.
int runScan(const ScanOptions& options);

// A find as the scan's report writes it; number: 1 for the first.
FindResult findResult(const buslink::FinderFind& find, qint64 number);
// Finds as `--scan --format csv` writes them: the header row, then a row per find.
QByteArray findsCsv(const QList<buslink::FinderFind>& finds);

// The scan itself, for runScan() and the tests: write takes each piece of the report (false:
// it could not be written); services replace the system's ports. failure, when given, gets
// why the scan ended early.
int scan(const ScanOptions& options, const std::function<bool(const QByteArray&)>& write,
         buslink::LinkServices services = {}, QString* failure = nullptr);

} // namespace headless
