/*
 * Holds what headless runs share around their main loop: turning stored settings into a RunSetup,
 * opening the line, carrying the report to its target, drawing progress, and turning the end of a
 * run into messages and an exit code. Messages and progress go to standard error, which keeps them
 * out of a report on standard output. A ReportSink is opened, written to and then handed to
 * endRun(), which commits a file and may replace the run's code. withLazyPortList() and openLine()
 * work through one flag owned by the caller: the default port list stays empty until openLine()
 * sets it.
 */
#include "headless/RunSupport.h"

#include "buslink/LineFromSettings.h"
#include "serial/AdapterLatency.h"

#include "headless/Console.h"
#include "headless/RunOutput.h"
#include "headless/StatsOutput.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QRegularExpression>

#include <cerrno>
#include <cstdio>
#include <unistd.h>

namespace headless {

namespace {

// The context is part of the lookup key: changing it would cut these messages off from their
// translations.
QString tr(const char* text)
{
    return QCoreApplication::translate("headless::Runner", text);
}

} // namespace

RunSetup setupFromSettings(const settings::StoredSettings& stored, const QString& path)
{
    // All values below come from this normalised copy; reading one from the stored settings would
    // mix the two.
    const settings::Settings s = settings::normalisedSettings(stored);
    buslink::LineFromSettings fromFile = buslink::lineFromSettings(s, path);
    RunSetup setup;
    setup.line = fromFile.line;
    setup.warnings = std::move(fromFile.warnings);
    setup.replyTimeout = s.Timeout;
    setup.invertBytes = s.ByteOrder;
    setup.adapterEchoes = s.Echo;
    setup.ports = s.Ports;
    return setup;
}

QString programName()
{
    const QStringList args = QCoreApplication::arguments();
    return args.isEmpty() ? QStringLiteral("modbus-over-serial")
                          : QFileInfo(args.first()).fileName();
}

void printError(const QString& text)
{
    QByteArray bytes = text.toLocal8Bit();
    if (!bytes.endsWith('\n'))
        bytes += '\n';
    // A failed write to standard error has nowhere left to be reported, so the count is dropped.
    [[maybe_unused]] const size_t n =
        std::fwrite(bytes.constData(), 1, size_t(bytes.size()), stderr);
    std::fflush(stderr);
}

void printProgramError(const QString& text)
{
    printError(programName() + QStringLiteral(": ") + text);
}

bool writeFd(int fd, const QByteArray& data)
{
    const char* p = data.constData();
    qsizetype left = data.size();
    while (left > 0) {
        // write() may take only a part: if 60 of 100 bytes go out, the loop continues 60 bytes
        // further on with 40 left.
        const ssize_t n = ::write(fd, p, size_t(left));
        if (n < 0) {
            // A signal came before any byte was taken, so the same bytes are tried again.
            if (errno == EINTR)
                continue;
            return false;
        }
        p += n;
        left -= n;
    }
    return true;
}

bool sameFile(const QString& a, const QString& b)
{
    const QString ca = QFileInfo(a).canonicalFilePath();
    // A path that does not exist has an empty canonical path; without the first test, two missing
    // files would count as the same one.
    return !ca.isEmpty() && ca == QFileInfo(b).canonicalFilePath();
}

ReportSink::ReportSink()
{
    m_writer.openStandardOutput();
}

bool ReportSink::open(const QString& path, QString& error, FileMode mode)
{
    // No path is not an error: the sink stays on standard output, as the constructor set it.
    if (path.isEmpty())
        return true;
    m_path = path;
    if (!m_writer.open(path, mode == FileMode::Streamed ? settings::FileWriter::Mode::Growing
                                                        : settings::FileWriter::Mode::Whole)) {
        error = m_writer.error();
        return false;
    }
    return true;
}

bool ReportSink::write(const QByteArray& data)
{
    return m_writer.write(data);
}

bool ReportSink::commit(QString& error)
{
    if (m_writer.commit())
        return true;
    error = m_writer.error();
    // The additions below describe what became of a file, so the writer's error stands alone for
    // these targets.
    if (toStandardOutput() || m_writer.writesThrough())
        return false;
    if (m_writer.targetUntouched()) {
        // An untouched target that did not exist before gets no addition, as there is no file to
        // describe.
        if (m_writer.targetExisted())
            error += tr("; the file is left as it was");
    } else {
        error += tr("; the file ends with the last line written whole");
    }
    return false;
}

ProgressLine::ProgressLine() : m_enabled(isTerminal(STDERR_FILENO))
{
    m_sinceDrawn.start();
}

bool ProgressLine::due(bool force) const
{
    // At most ten redraws a second: 60 ms after the last one the answer is no, at 100 ms yes. The
    // first line, and the first after clear(), need not wait. Force skips the wait but not the
    // terminal check.
    return m_enabled && (force || !m_shown || m_sinceDrawn.elapsed() >= 100);
}

void ProgressLine::show(const QString& text)
{
    m_sinceDrawn.restart();
    m_shown = true;
    // Back to the start of the line, the text, and the rest of the line cleared.
    writeFd(STDERR_FILENO, "\r" + text.toLocal8Bit() + "\x1b[K");
}

void ProgressLine::clear()
{
    // With nothing drawn, no escape sequence is sent, so repeated calls do no harm.
    if (!m_shown)
        return;
    m_shown = false;
    writeFd(STDERR_FILENO, "\r\x1b[K");
}

int endRun(int code, const QString& failure, ReportSink& sink, const QString& outputFile)
{
    if (sink.toStandardOutput()) {
        if (!failure.isEmpty())
            printProgramError(sink.error().isEmpty() ? failure : failure + u' ' + sink.error());
        return code;
    }
    // A run ends with BadInput once it has started only when its report cannot be written:
    // the message below says that, with the file and the reason.
    if (!failure.isEmpty() && !(sink.failed() && code == BadInput))
        printProgramError(failure);
    QString error;
    // The commit is made whatever the code, so a run that ended early keeps its report too. If it
    // fails, its code wins: PortLost (4) becomes BadInput (2).
    if (!sink.commit(error)) {
        printProgramError(tr("cannot write the report to %1: %2")
                              .arg(QDir::toNativeSeparators(outputFile), error));
        return BadInput;
    }
    return code;
}

bool statisticsFileAllowed(const QString& statsFile,
                           const QList<std::pair<QString, QString>>& otherFiles)
{
    for (const auto& [option, file] : otherFiles) {
        // The report may not exist yet: then its path names it.
        const bool same = sameFile(statsFile, file) || QFileInfo(statsFile).absoluteFilePath() ==
                                                           QFileInfo(file).absoluteFilePath();
        // Two unused options both have empty names and would compare as equal, so a match counts
        // only when both are given.
        if (!statsFile.isEmpty() && !file.isEmpty() && same) {
            printProgramError(tr("--stats %1 would replace %2 (%3).").arg(statsFile, file, option));
            return false;
        }
    }
    return true;
}

int withStatisticsFile(int code, const QString& statsFile,
                       const monitor::ExchangeStatistics& statistics)
{
    if (statsFile.isEmpty())
        return code;
    if (const auto error = writeStatisticsFile(statsFile, statistics)) {
        printProgramError(tr("cannot write the statistics to %1: %2")
                              .arg(QDir::toNativeSeparators(statsFile), *error));
        // Only the codes of a completed run, 0 and 1, become 2. One that tells of an earlier end,
        // such as 4 or 130, is kept.
        return code == AllMet || code == NotMet ? int(BadInput) : code;
    }
    return code;
}

buslink::LinkServices withLazyPortList(buslink::LinkServices services, const bool& listSystem)
{
    services.audience = serial::Audience::CommandLine;
    // A probe the caller supplied is kept. The default one holds a reference to the flag and reads
    // it at each call, so the flag must outlive the services and whatever keeps them.
    if (!services.portProbe && !services.portInfoProbe)
        services.portInfoProbe = [&listSystem] {
            return listSystem ? serial::PortMap::systemPortInfos() : QList<serial::PortInfo>{};
        };
    return services;
}

int comNumberOf(serial::PortMap& ports, const QString& port)
{
    // "com3" gives 3 and "COM0" gives 0, for no port. "COM1234" has too many digits to match and
    // is taken as a device.
    static const QRegularExpression com(QStringLiteral("^COM(\\d{1,3})$"),
                                        QRegularExpression::CaseInsensitiveOption);
    if (const auto m = com.match(port); m.hasMatch()) {
        const int n = m.captured(1).toInt();
        return n >= 1 && n <= serial::PortMap::MaxPort ? n : 0;
    }
    return ports.adoptDevice(port);
}

bool openLine(buslink::Link& link, const serial::LineSettings& line, bool& listSystem,
              QString& failure)
{
    serial::PortMap& ports = link.portMap();
    if (ports.devicePath(line.com).isEmpty()) {
        // Tried before the system's ports are listed: if the device for this number exists,
        // adopting it is enough.
        const QString device = serial::PortMap::blockDevice(line.com);
        if (!device.isEmpty() && serial::PortMap::deviceExists(device)) {
            ports.adoptDevice(device);
        } else if (!listSystem) {
            // Set before refresh(), because the default probe reads the flag when it runs and
            // would still return an empty list. It stays set, so later calls do not refresh again
            // here.
            listSystem = true;
            ports.refresh();
        }
    }
    // Reached even when no device was found above, so that the reason for the failure comes from
    // the link.
    if (!link.configure(line)) {
        failure = link.lastOpenFailure();
        return false;
    }
    // A USB adapter that holds replies back is said once per port in a run.
    static serial::AdapterLatencyNotes latency;
    // Asked only once the line is configured; the advice is printed but does not change the
    // result.
    if (const QString advice = latency.opened(ports.devicePath(line.com)).advice; !advice.isEmpty())
        printProgramError(advice);
    return true;
}

} // namespace headless
