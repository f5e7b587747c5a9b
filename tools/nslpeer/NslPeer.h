#pragma once

#include "PeerOptions.h"

#include <QList>
#include <QObject>
#include <QSocketNotifier>
#include <QTcpServer>
#include <QTimer>
#include <memory>

namespace veltra {
class TAESEncryption;
}

namespace veltra::nslpeer {

class PeerClient;
class PeerLog;

// The NSL peer: listens, accepts any number of clients and hands each to a PeerClient.
class NslPeer : public QObject {
    Q_OBJECT
public:
    // Takes the key out of `options`: the peer's cipher keeps the only copy, and the key bytes
    // in `options` are overwritten and emptied (bytes another QByteArray still shares are left
    // to that one).
    NslPeer(PeerOptions& options, PeerLog& log, QObject* parent = nullptr);
    ~NslPeer() override;

    // Starts listening and prints "listening on ADDR:PORT"; false with `error` set when the
    // address cannot be used.
    bool listen(QString& error);
    QHostAddress address() const;
    quint16 port() const;
    qsizetype clientCount() const { return clients_.size(); }

    // Stops listening and closes every connection; prints "stopped: <reason>".
    void stop(const QString& reason);

private:
    void acceptPending();
    void reportAcceptFailure(int error);
    void onClientFinished(PeerClient* client);

    static constexpr int kAcceptsPerTurn = 64;
    static constexpr int kAcceptRetryMs = 200;

    PeerOptions options_;
    PeerLog& log_;
    std::unique_ptr<TAESEncryption> crypt_; // null on a plain link
    QTcpServer server_;                     // listens only; acceptPending() takes the connections
    std::unique_ptr<QSocketNotifier> acceptNotifier_;
    QList<PeerClient*> clients_;
    QTimer acceptRetry_;
    bool acceptFailing_ = false; // reported once until a connection is accepted again
    int nextId_ = 0;
    bool stopped_ = false;
};

} // namespace veltra::nslpeer
