// veltra-nsl-peer: a stand-in NSL for the simulator. See --help.
#include "EndSignals.h"
#include "EpollDispatcher.h"
#include "NslPeer.h"
#include "OpenFiles.h"
#include "PeerLog.h"
#include "PeerOptions.h"
#include "Version.h"

#include <QAbstractEventDispatcher>
#include <QCoreApplication>

#include <csignal>
#include <cstdio>

using namespace Qt::StringLiterals;
using namespace veltra::nslpeer;

namespace {

void printTo(FILE* f, const QString& text) {
    const QByteArray bytes = text.toLocal8Bit();
    std::fwrite(bytes.constData(), 1, static_cast<size_t>(bytes.size()), f);
    if (!text.endsWith(u'\n'))
        std::fputc('\n', f);
    std::fflush(f);
}

} // namespace

int main(int argc, char** argv) {
    std::signal(SIGPIPE, SIG_IGN); // a reader of our output that goes away must not kill us
    // Every log line is stamped with the local time; without TZ the C library looks at
    // /etc/localtime again on each reading. Named once, it is read once.
    if (!qEnvironmentVariableIsSet("TZ"))
        qputenv("TZ", ":/etc/localtime");
    // Thousands of clients: a wake-up of the loop must cost the sockets that are ready, not a walk
    // over all of them.
    QCoreApplication::setEventDispatcher(new veltra::EpollDispatcher);
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(u"veltra-nsl-peer"_s);
    QCoreApplication::setApplicationVersion(veltra::build::kVersion.toString());

    ParseResult parsed = parsePeerOptions(QCoreApplication::arguments());
    switch (parsed.status) {
    case ParseResult::Status::Help:
    case ParseResult::Status::Version:
        printTo(stdout, parsed.text);
        return 0;
    case ParseResult::Status::Error:
        printTo(stderr, u"veltra-nsl-peer: "_s + parsed.text + u"\nTry 'veltra-nsl-peer --help'."_s);
        return 2;
    case ParseResult::Status::Ok:
        break;
    }

    raiseOpenFileLimit(); // one descriptor per client
    // The log goes out once per turn of the loop, before it waits, not with a system call per
    // line: a client that floods would otherwise cost two writes per frame.
    PeerLog log(parsed.options.json, [](const QByteArray& line) {
        std::fwrite(line.constData(), 1, static_cast<size_t>(line.size()), stdout);
    });
    QObject::connect(QAbstractEventDispatcher::instance(), &QAbstractEventDispatcher::aboutToBlock, &app,
                     [] { std::fflush(stdout); });
    NslPeer peer(parsed.options, log); // takes the key: `parsed` no longer holds it
    veltra::EndSignals endSignals;
    QObject::connect(&endSignals, &veltra::EndSignals::received, &app, [&peer](int, const QString& name) {
        peer.stop(name);
        QCoreApplication::quit();
    });

    QString error;
    if (!peer.listen(error)) {
        log.error(0, error);
        printTo(stderr, u"veltra-nsl-peer: "_s + error);
        return 1;
    }
    return QCoreApplication::exec();
}
