#pragma once

#include "buslink/Link.h"

#include <QObject>
#include <QTest>

#include <optional>

// Sends and waits, running the event loop, until the send has ended: the report of the send as
// it ended, a send refused or failed at once included.
inline buslink::SendReport sendToTheEnd(buslink::Link& link, const buslink::Request& request)
{
    std::optional<buslink::SendReport> ended;
    const auto connection =
        QObject::connect(&link, &buslink::Link::sendEnded,
                         [&ended](const buslink::SendReport& report) { ended = report; });
    buslink::SendReport report = link.send(request);
    if (report.status == buslink::SendStatus::Sending &&
        QTest::qWaitFor([&ended] { return ended.has_value(); }, 10'000))
        report = *ended;
    QObject::disconnect(connection);
    return report;
}
