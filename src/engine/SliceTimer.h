#pragma once

#include <QElapsedTimer>

namespace veltra {

// The time budget of a piece of work done in one turn of the event loop, counted from the first
// time it is asked about: work that is done before it asks (a turn that handles a line or a row)
// reads no clock.
class SliceTimer {
public:
    // Whether `ns` have passed since the first call; the first call starts the count.
    bool passed(qint64 ns) {
        if (!started_.isValid()) {
            started_.start();
            return false;
        }
        return started_.nsecsElapsed() >= ns;
    }

private:
    QElapsedTimer started_;
};

} // namespace veltra
