#include "NslPeer.h"

#include "OpenFiles.h"
#include "PeerClient.h"
#include "PeerLog.h"
#include "Protocol.h"
#include "TAESEncryption.h"

#include <QTcpSocket>

#include <cerrno>
#include <cstring>
#include <sys/socket.h>
#include <unistd.h>

using namespace Qt::StringLiterals;

namespace veltra::nslpeer {

namespace {

PeerOptions withoutKey(const PeerOptions& options) {
    PeerOptions o = options;
    o.key = QByteArray();
    return o;
}

} // namespace

NslPeer::NslPeer(PeerOptions& options, PeerLog& log, QObject* parent)
    : QObject(parent), options_(withoutKey(options)), log_(log) {
    if (!options.key.isEmpty()) {
        crypt_ = std::make_unique<TAESEncryption>();
        // A copy of its own, which the set-up wipes; the caller's bytes are wiped below.
        protocol::setUpLinkCipher(*crypt_, QByteArray(options.key.constData(), options.key.size()));
    }
    wipeSecret(options.key); // the cipher holds the only copy from here on
    // Many clients connecting at once wait in the kernel's queue instead of having their
    // connection attempt dropped and repeated a second later.
    server_.setListenBacklogSize(options_.listenBacklog);
    acceptRetry_.setSingleShot(true);
    connect(&acceptRetry_, &QTimer::timeout, this, [this] {
        if (acceptNotifier_)
            acceptNotifier_->setEnabled(true);
    });
}

NslPeer::~NslPeer() {
    for (PeerClient* c : std::as_const(clients_))
        delete c;
}

bool NslPeer::listen(QString& error) {
    if (!server_.listen(options_.address, options_.port)) {
        error = u"cannot listen on "_s + PeerLog::endpoint(options_.address, options_.port) + u": "_s +
                server_.errorString();
        return false;
    }
    // The peer takes the connections itself: QTcpServer does not report every failure to accept
    // (a lack of descriptors can leave it retrying in a busy loop without a word).
    server_.pauseAccepting();
    acceptNotifier_ = std::make_unique<QSocketNotifier>(server_.socketDescriptor(), QSocketNotifier::Read);
    connect(acceptNotifier_.get(), &QSocketNotifier::activated, this, &NslPeer::acceptPending);
    log_.listening(server_.serverAddress(), server_.serverPort());
    return true;
}

QHostAddress NslPeer::address() const {
    return server_.serverAddress();
}

quint16 NslPeer::port() const {
    return server_.serverPort();
}

void NslPeer::acceptPending() {
    const int listener = static_cast<int>(server_.socketDescriptor());
    // A burst of connects is taken over several turns, so that the clients already connected
    // are served in between.
    for (int taken = 0; taken < kAcceptsPerTurn && !stopped_; ++taken) {
        const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (fd < 0) {
            if (errno == EINTR || errno == ECONNABORTED)
                continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK)
                return;
            reportAcceptFailure(errno);
            return;
        }
        acceptFailing_ = false;
        auto* socket = new QTcpSocket;
        if (!socket->setSocketDescriptor(fd)) {
            log_.error(0, u"cannot take a connection: "_s + socket->errorString());
            ::close(fd);
            delete socket;
            continue;
        }
        auto* client = new PeerClient(++nextId_, socket, options_, crypt_.get(), log_, this);
        clients_.append(client);
        connect(client, &PeerClient::finished, this, &NslPeer::onClientFinished);
    }
}

void NslPeer::reportAcceptFailure(int error) {
    // The connection stays in the listen queue; it is taken once a descriptor is free again.
    acceptNotifier_->setEnabled(false);
    acceptRetry_.start(kAcceptRetryMs);
    if (acceptFailing_)
        return; // told once until a connection is accepted again
    acceptFailing_ = true;
    const bool noDescriptor = error == EMFILE || error == ENFILE;
    const long long limit = openFileLimit();
    log_.error(
        0, noDescriptor
               ? u"cannot accept a connection: out of file descriptors (open-file limit %1, %2 "
                 u"clients connected); new connections wait until a client leaves"_s.arg(
                     limit > 0 ? QString::number(limit) : u"unlimited"_s, QString::number(clients_.size()))
               : u"cannot accept a connection: %1; retrying"_s.arg(
                     QString::fromLocal8Bit(std::strerror(error))));
}

void NslPeer::onClientFinished(PeerClient* client) {
    clients_.removeOne(client);
    client->deleteLater();
}

void NslPeer::stop(const QString& reason) {
    if (stopped_)
        return;
    stopped_ = true;
    acceptRetry_.stop();
    acceptNotifier_.reset(); // before its descriptor is closed
    server_.close();
    const QList<PeerClient*> clients = std::exchange(clients_, {});
    for (PeerClient* c : clients) {
        c->abort(u"the peer stops"_s);
        c->deleteLater();
    }
    log_.stopped(reason);
}

} // namespace veltra::nslpeer
