/*
 * Reads wall time and steady time without keeping any state, so one shared instance, built on
 * first use, serves callers.
 */
#include "Clock.h"

#include <chrono>

namespace veltra {

TDateTime SystemClock::now() const {
    return nowLocal();
}

qint64 SystemClock::monotonicMs() const {
    using namespace std::chrono;
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

SystemClock& SystemClock::instance() {
    static SystemClock clock;
    return clock;
}

} // namespace veltra
