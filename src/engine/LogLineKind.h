#pragma once

#include <QMetaType>

namespace veltra {

// What a log line reports, as far as a reader may want to tell lines apart: the keep-alive
// traffic (a poll sent, its frame on the wire, the frame of its answer and the answer) is the
// bulk of a quiet log, and a reader can hide it.
enum class LogLineKind {
    Normal,
    Poll,
};

} // namespace veltra

Q_DECLARE_METATYPE(veltra::LogLineKind)
