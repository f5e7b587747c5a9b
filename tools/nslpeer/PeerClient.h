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
// kReadBufferBytes of input not yet taken from the socket (beyond that TCP holds the sender
// back), one read of frames not yet handled, LineBuffer::kLineLimit bytes of an unfinished
// frame, PeerOptions::maxUnsentBytes of answers that the client has not read, and
// PeerOptions::maxPendingAcks acknowledgements waiting for their time; a client beyond the last
// two bounds is dropped.
//
// Input is handled in slices, at most kFramesPerTurn frames per turn of the event loop; what is
// left waits for the next turn, after every other client has had its turn. A client that floods
// thus delays another one by a slice, not by its whole backlog; one frame per slice keeps a turn
// short with many flooders (50 of them cost 50 frames per turn, not 800).
class PeerClient : public QObject {
    Q_OBJECT
public:
    static constexpr int kFramesPerTurn = 1;
    static constexpr qint64 kReadChunkBytes = 4096;       // one read from the socket's buffer
    static constexpr qint64 kBytesPerTurn = 64 * 1024;    // read per turn, even without a frame
    static constexpr qint64 kReadBufferBytes = 64 * 1024; // Qt's buffer of unread input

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
    // One slice of input; schedules the next one while input is left.
    void handleInput();
    void scheduleInput();
    // The client has closed and everything it sent has been handled.
    void finishClosedByClient();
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
    std::deque<QByteArray> frames_; // complete frames read, not handled yet (ETX included)
    bool inputScheduled_ = false;
    bool handlingInput_ = false;
    bool inputEnded_ = false; // the client has closed; what it sent is still being handled
    int received_ = 0;
    bool closing_ = false;
    bool finished_ = false;
    std::deque<PendingAck> acks_;
    QTimer ackTimer_;
    QElapsedTimer clock_;
};

} // namespace veltra::nslpeer
