#pragma once

#include "AliveGuard.h"
#include "Error.h"
#include "LineBuffer.h"
#include "SliceTimer.h"

#include <QByteArray>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QString>

class QTcpSocket;

namespace veltra {

class EpollDispatcher;

class ESocketError : public Error {
public:
    using Error::Error;
};

// The link's TCP client socket in line mode with ETX as the line end, over an unbuffered
// QTcpSocket: lines are cut straight from each read.
// - Addr/Port are texts (trimmed); the port is a number or a service name (e.g. "ssh").
// - Connect() starts connecting and returns at once; it raises ESocketError when the port
//   cannot be resolved. Host names resolve asynchronously: a name that cannot be resolved
//   ends as a failed attempt (sessionConnected with an error code, then sessionClosed).
// - sessionConnected(errCode): 0 = up; any other code = the attempt failed, and
//   sessionClosed always follows.
// - dataAvailable(frame): one signal per complete line, the line with its ETX. More than 100000
//   pending bytes without ETX are discarded silently. A pending tail is delivered as a last
//   line (without ETX) before sessionClosed. Lines are delivered in slices of a few
//   milliseconds, the rest on the next turns of the event loop; while they wait, at most about
//   64 KiB is read ahead and the peer waits for the kernel's buffers.
// - SendStr() hands bytes over and passes them to the kernel at once while connected; it
//   returns the count taken and raises ESocketError when the connection is not open.
// - bAllSent(): nothing is waiting in the send buffer; sendBufferEmptied() when that becomes
//   true again after bytes had to wait.
// - CloseDelayed(): closes after the current handler has returned; sessionClosed follows.
//   The close is orderly (what was sent is delivered first); a second CloseDelayed() while
//   that close still waits for the peer closes at once.
// On a thread whose event dispatcher is the EpollDispatcher (the programs without a window), the
// connected socket takes its read readiness straight from the dispatcher and reads the descriptor
// itself; QTcpSocket still connects, sends what the kernel did not take, and closes.
class WSocket : public QObject {
    Q_OBJECT
public:
    explicit WSocket(QObject* parent = nullptr);
    ~WSocket() override;

    void setAddr(const QString& addr);
    QString Addr() const { return addr_; }
    void setPort(const QString& port);
    QString Port() const { return port_; }

    void Connect();
    bool isClosed() const; // no connection and no attempt under way
    bool isConnected() const;
    qint64 SendStr(const QByteArray& bytes);
    bool bAllSent() const;
    void CloseDelayed();
    void abort(); // close at once (tests, shutdown)
    // Delivers what has arrived and waits, now instead of at the next turn of the loop.
    void readPending();
    // While a line read by the dispatcher's sweep of a read grid point is delivered: that point
    // (monotonic ms), before which the line came; -1 for lines read as they came.
    qint64 sweepPointMs() const;

    // Bytes received after the last ETX, waiting for the end of their line.
    qsizetype unterminatedBytes() const { return lines_.pending(); }

    // Why the last attempt failed, in the socket's words.
    QString lastErrorText() const { return lastError_; }

    // Hands bytes to the line delivery as if they had arrived from the peer, without any
    // connection (benchmarks and tests of the receive path).
    void feedForTesting(const QByteArray& bytes);

    // The owner's receiver of the lines: called for each line as a plain function, where a
    // connection to dataAvailable would cost a signal's dispatch per line on each of thousands
    // of links. dataAvailable is then still sent when something is connected to it, after the
    // call. The call may close, abort or destroy the socket. The line may point into the read
    // buffer: it is valid for the call only (a copy of it is a copy of the bytes only after
    // detaching). Null takes it away.
    using LineSink = void (*)(void* context, const QByteArray& line);
    void setLineSink(LineSink sink, void* context) {
        sink_ = sink;
        sinkContext_ = context;
    }

signals:
    void sessionConnected(quint16 errCode);
    void sessionClosed(quint16 errCode);
    void dataAvailable(const QByteArray& frame);
    // The kernel has taken every byte that waited in the send buffer.
    void sendBufferEmptied();

protected:
    void connectNotify(const QMetaMethod& signal) override;

private:
    class SlotGuard;
    class Alive;
    AliveGuard* alive_ = nullptr; // the innermost guard of the calls under way
    // Bytes were handed to socket_ and may wait there (false: they have all gone to the kernel).
    bool qtHoldsBytes_ = false;
    bool deliver(const QByteArray& line, const Alive& self); // false: the socket is gone
    void onConnected();
    void onErrorOccurred();
    void onDisconnected();
    void onUnconnected();
    void onReadyRead();
    static void onDescriptorReadable(void* self);
    void startDirectReads();
    void stopDirectReads();
    bool readChunk();
    bool readChunkDirect();
    void took(const char* chunk, qsizetype n);
    bool deliverFresh(const Alive& self, SliceTimer& slice, int& delivered); // false: the socket is gone
    void keepFresh();
    void pump();
    void failAttempt();
    void drainPending();
    void finishClose(quint16 errCode);

    QTcpSocket* socket_ = nullptr;
    QString addr_;
    QString port_;
    LineBuffer lines_;
    QList<QByteArray> pending_; // complete lines not yet delivered
    QByteArrayView fresh_;      // what is left of a read handed over line by line, before pending_
    QString lastError_;
    LineSink sink_ = nullptr;
    void* sinkContext_ = nullptr;
    bool linesEverConnected_ = false;  // something was connected to dataAvailable at some time
    QPointer<EpollDispatcher> direct_; // reads come from it, not from socket_
    int directFd_ = -1;                // the descriptor read directly, -1 when socket_ reads
    quint16 readEndCode_ = 0;          // why the last read ended the link
    bool connecting_ = false;          // an attempt is under way
    bool failing_ = false;             // a failed attempt waits to be reported
    bool connected_ = false;
    bool closeScheduled_ = false;
    bool aborting_ = false;
    bool pumping_ = false;       // delivering lines now
    bool pumpScheduled_ = false; // the next slice waits for the next turn of the loop
    bool drained_ = true;        // the last read took all the kernel held; Qt reports more
    int inSocketSlot_ = 0;       // depth of our slots called by socket_
};

} // namespace veltra
