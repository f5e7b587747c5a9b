#pragma once

#include "DateTime.h"

#include <QtGlobal>

namespace veltra {

// The engine's two clocks: the local wall clock for stamps and outbox times, and a monotonic
// clock for spans (poll period, silence), so that a change of the wall clock cannot stop polls.
// Tests inject their own.
class Clock {
public:
    virtual ~Clock() = default;
    virtual TDateTime now() const = 0;      // local wall-clock time
    virtual qint64 monotonicMs() const = 0; // milliseconds of a clock that never jumps
};

class SystemClock final : public Clock {
public:
    TDateTime now() const override;
    qint64 monotonicMs() const override;
    static SystemClock& instance();
};

} // namespace veltra
