/*
 * A signal's number travels as one byte from the handler, through a socket pair, to a notifier
 * that emits it as a Qt signal outside signal context. The pair is global because a plain C
 * handler receives no object pointer.
 */
#include "SignalQuit.h"

#include <csignal>
#include <sys/socket.h>
#include <unistd.h>

using namespace Qt::StringLiterals;

namespace veltra::nslpeer {

namespace {

int g_fds[2] = {-1, -1};

extern "C" void onSignal(int signo) {
    const unsigned char b = static_cast<unsigned char>(signo);
    // Async-signal-safe; a full pipe only loses a repeated signal.
    [[maybe_unused]] const ssize_t n = ::write(g_fds[0], &b, 1);
}

} // namespace

SignalQuit::SignalQuit(QObject* parent) : QObject(parent) {
    // On failure notifier_ stays null, so isActive() is false, the signals keep their earlier
    // dispositions and the destructor has nothing to undo.
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, g_fds) != 0)
        return;
    notifier_ = std::make_unique<QSocketNotifier>(g_fds[1], QSocketNotifier::Read);
    connect(notifier_.get(), &QSocketNotifier::activated, this, &SignalQuit::onActivated);
    struct sigaction sa = {};
    sa.sa_handler = onSignal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    ::sigaction(SIGINT, &sa, nullptr);
    ::sigaction(SIGTERM, &sa, nullptr);
}

SignalQuit::~SignalQuit() {
    if (!notifier_)
        return;
    // Default handling returns before the descriptors close; otherwise a late signal could write
    // to a closed or reused descriptor.
    struct sigaction sa = {};
    sa.sa_handler = SIG_DFL;
    sigemptyset(&sa.sa_mask);
    ::sigaction(SIGINT, &sa, nullptr);
    ::sigaction(SIGTERM, &sa, nullptr);
    notifier_.reset();
    ::close(g_fds[0]);
    ::close(g_fds[1]);
    g_fds[0] = g_fds[1] = -1;
}

void SignalQuit::onActivated() {
    unsigned char b = 0;
    if (::read(g_fds[1], &b, 1) != 1)
        return;
    emit signalled(b == SIGINT ? u"SIGINT"_s : b == SIGTERM ? u"SIGTERM"_s : u"signal %1"_s.arg(b));
}

} // namespace veltra::nslpeer
