#include "RunSupport.h"

#include "serial/AdapterLatency.h"

#include "Console.h"
#include "RunOutput.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QRegularExpression>

#include <cerrno>
#include <cstdio>
#include <unistd.h>

namespace headless {

namespace {

QString tr(const char* text)
{
    return QCoreApplication::translate("headless::Runner", text);
}

} // namespace

RunSetup setupFromSettings(const settings::StoredSettings& s, const QString& path)
{
    RunSetup setup;
    const QString file = QDir::toNativeSeparators(path);
    if (s.Refusal == settings::FileRefusal::TooLarge)
        setup.warnings << tr("The settings file %1 is larger than %2 KB, far more than a "
                             "settings file holds; the default settings are used.")
                              .arg(file)
                              .arg(settings::MaxSettingsFileSize / 1024);
    else if (s.Refusal == settings::FileRefusal::NotRegularFile)
        setup.warnings << tr("The settings file %1 is not a regular file; the default settings "
                             "are used.")
                              .arg(file);

    setup.line.com = int(s.Com & 0xFF);
    if (s.RefusedBaud.isEmpty())
        setup.line.baud = s.Baud;
    else
        setup.warnings << tr("The settings file gives the baud rate %1, which is not usable; "
                             "%2 baud is used instead.")
                              .arg(s.RefusedBaud)
                              .arg(setup.line.baud);
    setup.line.chars = serial::normalised({settings::firstChar(s.Parity, 'N'),
                                           settings::firstChar(s.DataBits, '8'),
                                           settings::firstChar(s.StopBits, '1')});
    setup.line.usbAdapter = settings::isUsbAdapter(s.Adapter);
    setup.line.rts = serial::rtsModeFromNumber(settings::rtsModeFromText(s.Rts));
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
        const ssize_t n = ::write(fd, p, size_t(left));
        if (n < 0) {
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
    return !ca.isEmpty() && ca == QFileInfo(b).canonicalFilePath();
}

ReportSink::ReportSink()
{
    m_writer.openStandardOutput();
}

bool ReportSink::open(const QString& path, QString& error, FileMode mode)
{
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
    if (toStandardOutput() || m_writer.writesThrough())
        return false;
    if (m_writer.targetUntouched()) {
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
    if (!sink.commit(error)) {
        printProgramError(tr("cannot write the report to %1: %2")
                              .arg(QDir::toNativeSeparators(outputFile), error));
        return BadInput;
    }
    return code;
}

buslink::LinkServices withLazyPortList(buslink::LinkServices services, const bool& listSystem)
{
    services.audience = serial::Audience::CommandLine;
    if (!services.portProbe && !services.portInfoProbe)
        services.portInfoProbe = [&listSystem] {
            return listSystem ? serial::PortMap::systemPortInfos() : QList<serial::PortInfo>{};
        };
    return services;
}

int comNumberOf(serial::PortMap& ports, const QString& port)
{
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
        const QString device = serial::PortMap::blockDevice(line.com);
        if (!device.isEmpty() && serial::PortMap::deviceExists(device)) {
            ports.adoptDevice(device);
        } else if (!listSystem) {
            listSystem = true;
            ports.refresh();
        }
    }
    if (!link.configure(line)) {
        failure = link.lastOpenFailure();
        return false;
    }
    // A USB adapter that holds replies back is said once per port in a run.
    static serial::AdapterLatencyNotes latency;
    if (const QString advice = latency.opened(ports.devicePath(line.com)).advice; !advice.isEmpty())
        printProgramError(advice);
    return true;
}

} // namespace headless
