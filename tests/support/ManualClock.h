#pragma once

#include "Clock.h"
#include "DateTime.h"

namespace veltra::test {

// A clock that moves only when told. advance() moves the wall clock and the monotonic clock
// together, as real time does; setNow() moves the wall clock alone, as an operator setting the
// clock (or a daylight-saving change) does.
class ManualClock final : public Clock {
public:
    explicit ManualClock(TDateTime start = encodeDateTime(2024, 5, 6, 12, 0, 0)) : now_(start) {}

    TDateTime now() const override { return now_; }
    qint64 monotonicMs() const override { return monotonic_; }

    void setNow(TDateTime local) { now_ = local; }
    void advance(qint64 ms) {
        monotonic_ += ms;
        now_ += static_cast<double>(ms) / kMsecsPerDay;
    }

private:
    TDateTime now_;
    qint64 monotonic_ = 1'000'000'000;
};

} // namespace veltra::test
