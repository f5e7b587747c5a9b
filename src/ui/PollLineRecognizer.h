#pragma once

#include "LogLineKind.h"

#include <QString>

namespace veltra {

// Tells the poll lines among the engine's log lines by their text and order, for a log source
// that does not mark them: "> alive >" (a poll sent), the ">>" line right after it (its frame
// on the wire), "< quit <" (the answer handled) and a "<<" line holding a plain answer to a
// poll. The frame of an answer that came encrypted cannot be told by its text and counts as
// a normal line.
class PollLineRecognizer {
public:
    // Feed every line in the order it was logged.
    LogLineKind kindOf(const QString& text);

private:
    bool afterPollSent_ = false;
};

} // namespace veltra
