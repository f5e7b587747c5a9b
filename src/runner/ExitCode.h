#pragma once

namespace veltra::runner {

// What veltra-aes-run's exit code says. The values are part of the program's interface: CI
// jobs test them.
enum class ExitCode : int {
    Ok = 0,                // every expectation met
    ExpectationFailed = 1, // a deadline missed, an unexpected receiver failure, an NSL answer check failed
    BadUsage = 2,          // bad command line, bad scenario, unreadable key file or outbox file
    ConnectFailed = 3,     // the first connect failed (refused, unreachable, unresolvable)
};

constexpr int toInt(ExitCode code) {
    return static_cast<int>(code);
}

} // namespace veltra::runner
