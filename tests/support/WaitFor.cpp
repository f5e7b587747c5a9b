/*
 * Tests the condition between short event-loop runs, blocking its caller meanwhile.
 */
#include "WaitFor.h"

#include <QDeadlineTimer>
#include <QTest>

namespace veltra::test {

bool waitFor(const std::function<bool()>& condition, int timeoutMs) {
    QDeadlineTimer deadline(timeoutMs);
    while (!condition()) {
        if (deadline.hasExpired())
            return condition();
        // A plain sleep here would leave socket events undelivered.
        QTest::qWait(5);
    }
    return true;
}

} // namespace veltra::test
