#pragma once

#include <functional>

namespace veltra::test {

// Runs the event loop until `condition` holds or `timeoutMs` has passed; returns the condition.
// Only for waiting at the socket boundary, where the other side decides when things arrive.
bool waitFor(const std::function<bool()>& condition, int timeoutMs = 5000);

} // namespace veltra::test
