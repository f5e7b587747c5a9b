#pragma once

#include "LineBuffer.h"
#include "PeerOptions.h"

#include <QElapsedTimer>
#include <QObject>
#include <QTimer>
#include <deque>

class QTcpSocket;

namespace veltra {
class TAESEncryption;
class Tminijson;
} // namespace veltra

namespace veltra::nslpeer {

class PeerLog;

// One connection of the peer: splits the bytes at ETX, decrypts when a key is set, answers
// polls and messages, and injects the faults it was asked for. Its memory is bounded: at most
// LineBuffer::kLineLimit bytes of an unfinished frame, PeerOptions::maxUnsentBytes of answers
// that the client has not read, and PeerOptions::maxPendingAcks acknowledgements waiting for
// their time; a client beyond the last two bounds is dropped.
class PeerClient : public QObject {
    Q_OBJECT
public:
    // `crypt` is null on a plain link; the client takes ownership of `socket`.
    PeerClient(int id, QTcpSocket* socket, const PeerOptions& options, TAESEncryption* crypt, PeerLog& log,
               QObject* parent = nullptr);
    ~PeerClient() override;

    int id() const { return id_; }
    // Closes the connection at once (the peer stops); no further event is logged for it.
    void abort(const QString& reason);

signals:
    void finished(veltra::nslpeer::PeerClient* client);

private:
    struct PendingAck {
        qint64 dueMs;
        qint32 trid;
    };

    void onReadyRead();
    void onDisconnected();
    void handleFrame(const QByteArray& piece, bool answer);
    void send(const Tminijson& json);
    void scheduleAck(qint32 trid);
    void onAckTimer();
    // Closes the connection: after what was written has gone out, or at once, giving it up.
    enum class Drop { AfterUnsent, Discard };
    void drop(const QString& reason, Drop how);

    int id_;
    QTcpSocket* socket_;
    const PeerOptions& options_;
    TAESEncryption* crypt_;
    PeerLog& log_;
    LineBuffer lines_;
    int received_ = 0;
    bool closing_ = false;
    bool finished_ = false;
    std::deque<PendingAck> acks_;
    QTimer ackTimer_;
    QElapsedTimer clock_;
};

} // namespace veltra::nslpeer
