#pragma once

#include "headless/ListenOutput.h"
#include "headless/RunOutput.h"
#include "headless/RunSupport.h"

#include "buslink/Link.h"
#include "monitor/ExchangeStatistics.h"

#include <QByteArray>
#include <QObject>
#include <QString>

#include <functional>
#include <optional>

class QEventLoop;

namespace headless {

// What a listening run is asked to do, from the command line.
struct ListenOptions
{
    OutputFormat format = OutputFormat::Text;
    QString outputFile; // --output FILE; empty: standard output
    QString statsFile;  // --stats FILE: the statistics as CSV; empty: none
    // --port: "COM3" or an absolute device path; empty: the settings file's port.
    QString port;
    QString settingsFile;             // --settings FILE; empty: the default settings file
    std::optional<qint64> durationMs; // --duration; none: until stopped
};

// Listens to the bus without a window and returns the exit code: 0 when the duration has
// passed or SIGINT or SIGTERM came (what was heard is written out first), 2 when the report
// cannot be written, 3 when the port cannot be opened, 4 when it is lost. Needs a
// QCoreApplication. One line per frame goes to standard output as it is heard, or to the
// output file, written as it grows; the reason of an early end goes to standard error.
// Nothing is ever written to the port. Reads the settings file (the port, the line, the reply
// time-out) and the kept session (the silence that ends a frame); writes neither.
int runListen(const ListenOptions& options);

// Drives a buslink::Link in listen-only mode and reports every frame it hears.
class Listener : public QObject
{
    Q_OBJECT

public:
    // Takes a piece of the report; false when it could not be written.
    using Writer = std::function<bool(const QByteArray&)>;

    Listener(const RunSetup& setup, int silenceGapMs, OutputFormat format, Writer write,
             buslink::LinkServices services = {}, QObject* parent = nullptr);
    ~Listener() override;

    // --port: "COM3" or a device path, in place of the settings file's port.
    void setPort(const QString& port);

    // Listens until the duration has passed (none: until stopped) and returns the exit code.
    // The port is closed when it returns.
    int run(std::optional<qint64> durationMs = std::nullopt);
    // Ends run() cleanly: what is held is written out.
    void stop();

    // Why the run ended early (the port's diagnosis, its loss, a report that could not be
    // written); empty otherwise.
    QString failure() const { return m_failure; }
    qint64 framesReported() const { return m_output.lines(); }
    // The exchanges heard so far.
    const monitor::ExchangeStatistics& statistics() const { return m_stats; }

    buslink::Link& link() { return *m_link; }

Q_SIGNALS:
    // A line has been written.
    void lineReported();

private:
    void end(int code, const QString& failure = {});
    void write(const QByteArray& data);

    bool m_listSystemPorts = false; // read by the link's port list; declared before the link
    buslink::Link* m_link;
    serial::LineSettings m_line;
    ListenOutput m_output;
    OutputFormat m_format;
    monitor::ExchangeStatistics m_stats;
    Writer m_write;
    HeardLines m_lines;
    QEventLoop* m_loop = nullptr;
    std::optional<int> m_endCode;
    QString m_failure;
};

} // namespace headless
