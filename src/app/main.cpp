#include "Tfkalvo.h"

#include <QApplication>
#include <QSocketNotifier>

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <unistd.h>

using namespace Qt::StringLiterals;

namespace {

// SIGTERM, SIGINT and SIGHUP end the program as closing the window does: the handler only writes
// a byte to a pipe, and the event loop, woken by it, quits; the window, its engine and the
// outbox are then closed in order and the outbox's lock file is removed.
int signalPipe[2] = {-1, -1};

extern "C" void onEndSignal(int) {
    const int saved = errno;
    const char byte = 1;
    [[maybe_unused]] const ssize_t n = ::write(signalPipe[1], &byte, 1);
    errno = saved;
}

void quitOnEndSignals(QCoreApplication& app) {
    if (::pipe2(signalPipe, O_CLOEXEC | O_NONBLOCK) != 0)
        return; // the default action stays: the program ends at once
    auto* notifier = new QSocketNotifier(signalPipe[0], QSocketNotifier::Read, &app);
    QObject::connect(notifier, &QSocketNotifier::activated, &app, [] {
        char buf[16];
        while (::read(signalPipe[0], buf, sizeof buf) > 0) {
        }
        QCoreApplication::quit();
    });
    struct sigaction action = {};
    action.sa_handler = onEndSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    for (int sig : {SIGTERM, SIGINT, SIGHUP})
        ::sigaction(sig, &action, nullptr);
}

} // namespace

int main(int argc, char* argv[]) {
    QApplication app(argc, argv);
    QApplication::setOrganizationName(u"Veltra"_s);
    QApplication::setApplicationName(u"AES Simulator"_s);
    QApplication::setApplicationDisplayName(veltra::Tfkalvo::kCaption);
    quitOnEndSignals(app);

    // The one window; its creation prepares the engine with the outbox in the working directory.
    // A failure there is shown in the error box and the window opens all the same.
    veltra::Tfkalvo fkalvo;
    fkalvo.FormCreate(u"."_s);
    fkalvo.show();

    // Closing the window ends the program.
    return app.exec();
}
