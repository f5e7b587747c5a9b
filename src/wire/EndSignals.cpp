/*
 * Carries a process signal out of its handler into the event loop. The handler writes the signal
 * number as one byte to one end of a socket pair; a notifier on the other end wakes the loop,
 * which reads the bytes and emits received() for each. The pair is global because a handler gets
 * no context pointer.
 */
#include "EndSignals.h"

#include <cerrno>
#include <sys/socket.h>
#include <unistd.h>

using namespace Qt::StringLiterals;

namespace veltra {

namespace {

int g_fds[2] = {-1, -1};

extern "C" void onEndSignal(int signo) {
    // write() may change errno, which the interrupted code may be about to check.
    const int saved = errno;
    const unsigned char b = static_cast<unsigned char>(signo);
    // Async-signal-safe; a full pipe only loses a repeated signal.
    [[maybe_unused]] const ssize_t n = ::write(g_fds[0], &b, 1);
    errno = saved;
}

void setAction(int signo, void (*handler)(int)) {
    struct sigaction sa = {};
    sa.sa_handler = handler;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    ::sigaction(signo, &sa, nullptr);
}

} // namespace

EndSignals::EndSignals(std::initializer_list<int> which, QObject* parent) : QObject(parent) {
    // A pair already open belongs to another instance, so this one stays inactive. Non-blocking
    // ends keep the handler from stalling and let the read loop stop once empty.
    if (g_fds[0] >= 0 || ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, g_fds) != 0)
        return;
    notifier_ = std::make_unique<QSocketNotifier>(g_fds[1], QSocketNotifier::Read);
    connect(notifier_.get(), &QSocketNotifier::activated, this, &EndSignals::onActivated);
    for (int signo : which) {
        if (handledCount_ == int(std::size(handled_)))
            break;
        handled_[handledCount_++] = signo;
        setAction(signo, onEndSignal);
    }
}

EndSignals::~EndSignals() {
    // An inactive instance must not close a pair it does not own.
    if (!notifier_)
        return;
    // Default actions come back before the descriptors close, so no later signal writes to a
    // closed one.
    for (int i = 0; i < handledCount_; ++i)
        setAction(handled_[i], SIG_DFL);
    notifier_.reset();
    ::close(g_fds[0]);
    ::close(g_fds[1]);
    g_fds[0] = g_fds[1] = -1;
}

QString EndSignals::name(int signo) {
    switch (signo) {
    case SIGINT:
        return u"SIGINT"_s;
    case SIGTERM:
        return u"SIGTERM"_s;
    case SIGHUP:
        return u"SIGHUP"_s;
    default:
        return u"signal %1"_s.arg(signo);
    }
}

void EndSignals::onActivated() {
    unsigned char b = 0;
    while (::read(g_fds[1], &b, 1) == 1)
        emit received(b, name(b));
}

} // namespace veltra
