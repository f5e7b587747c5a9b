#include "NslPeer.h"

#include "OpenFiles.h"
#include "PeerClient.h"
#include "PeerLog.h"
#include "Protocol.h"
#include "TAESEncryption.h"

#include <QTcpSocket>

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
    connect(&server_, &QTcpServer::newConnection, this, &NslPeer::onNewConnection);
    connect(&server_, &QTcpServer::acceptError, this, &NslPeer::onAcceptError);
    acceptRetry_.setSingleShot(true);
    connect(&acceptRetry_, &QTimer::timeout, this, [this] {
        if (!stopped_)
            server_.resumeAccepting();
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
    log_.listening(server_.serverAddress(), server_.serverPort());
    return true;
}

QHostAddress NslPeer::address() const {
    return server_.serverAddress();
}

quint16 NslPeer::port() const {
    return server_.serverPort();
}

void NslPeer::onAcceptError(QAbstractSocket::SocketError error) {
    // QTcpServer pauses accepting after such an error; the connections wait in the listen queue
    // and are taken once a descriptor is free again.
    if (!acceptFailing_) {
        acceptFailing_ = true;
        const QString limit = openFileLimit() > 0 ? QString::number(openFileLimit()) : u"unknown"_s;
        log_.error(0, error == QAbstractSocket::SocketResourceError
                          ? u"cannot accept a connection: out of file descriptors (open-file limit %1, "
                            u"%2 clients connected); new connections wait until a client leaves"_s.arg(
                                limit, QString::number(clients_.size()))
                          : u"cannot accept a connection: "_s + server_.errorString() + u"; retrying"_s);
    }
    acceptRetry_.start(kAcceptRetryMs);
}

void NslPeer::onNewConnection() {
    acceptFailing_ = false;
    while (QTcpSocket* socket = server_.nextPendingConnection()) {
        if (stopped_) {
            socket->abort();
            socket->deleteLater();
            continue;
        }
        auto* client = new PeerClient(++nextId_, socket, options_, crypt_.get(), log_, this);
        clients_.append(client);
        connect(client, &PeerClient::finished, this, &NslPeer::onClientFinished);
    }
}

void NslPeer::onClientFinished(PeerClient* client) {
    clients_.removeOne(client);
    client->deleteLater();
}

void NslPeer::stop(const QString& reason) {
    if (stopped_)
        return;
    stopped_ = true;
    server_.close();
    acceptRetry_.stop();
    const QList<PeerClient*> clients = std::exchange(clients_, {});
    for (PeerClient* c : clients) {
        c->abort(u"the peer stops"_s);
        c->deleteLater();
    }
    log_.stopped(reason);
}

} // namespace veltra::nslpeer
