#pragma once

#include <QtGlobal>

namespace monitor {

// Which way a run of bytes went on the line. The numbers are the ones the exchange log's
// DispatchExchange takes.
enum class Direction : quint8 {
    Received = 0, // from the slaves
    Sent = 1,     // our query
    Echo = 2,     // the adapter's copy of our query, read back before the reply
};

} // namespace monitor
