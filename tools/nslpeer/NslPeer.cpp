#include "NslPeer.h"

#include "PeerClient.h"
#include "PeerLog.h"
#include "Protocol.h"
#include "TAESEncryption.h"

#include <QTcpSocket>

using namespace Qt::StringLiterals;

namespace veltra::nslpeer {

NslPeer::NslPeer(PeerOptions options, PeerLog& log, QObject* parent)
    : QObject(parent), options_(std::move(options)), log_(log) {
    if (!options_.key.isEmpty()) {
        // The cipher holds the only copy of the key from here on: the handed-over bytes are wiped.
        crypt_ = std::make_unique<TAESEncryption>();
        protocol::setUpLinkCipher(*crypt_, std::move(options_.key));
        options_.key.clear();
    }
    connect(&server_, &QTcpServer::newConnection, this, &NslPeer::onNewConnection);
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

void NslPeer::onNewConnection() {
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
    const QList<PeerClient*> clients = std::exchange(clients_, {});
    for (PeerClient* c : clients) {
        c->abort(u"the peer stops"_s);
        c->deleteLater();
    }
    log_.stopped(reason);
}

} // namespace veltra::nslpeer
