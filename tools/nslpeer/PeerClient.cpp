/*
 * Turns the byte stream of one socket into frames, answers them and reports to the log. Input runs
 * from onReadyRead or a posted handleInput through the line buffer and the frame queue to
 * handleFrame, which answers through send and leaves acknowledgements to onAckTimer. Three flags
 * order the end of a connection: inputEnded_ lets waiting frames drain unanswered, closing_ stops
 * work once the close is logged, and finished_ keeps the finished signal from being emitted twice.
 */
#include "PeerClient.h"

#include "CodePage.h"
#include "DateTime.h"
#include "PeerLog.h"
#include "Protocol.h"
#include "ReceivedText.h"
#include "TAESEncryption.h"
#include "Tminijson.h"

#include <QTcpSocket>

#include <exception>

using namespace Qt::StringLiterals;

namespace veltra::nslpeer {

PeerClient::PeerClient(int id, QTcpSocket* socket, const PeerOptions& options, TAESEncryption* crypt,
                       PeerLog& log, QObject* parent)
    : QObject(parent), id_(id), socket_(socket), options_(options), crypt_(crypt), log_(log) {
    socket_->setParent(this);
    // Input beyond this stays in the kernel, and TCP slows the sender down.
    socket_->setReadBufferSize(kReadBufferBytes);
    // Due times are taken from this clock and not from the wall clock, so setting the system time
    // does not shift waiting acknowledgements.
    clock_.start();
    ackTimer_.setSingleShot(true);
    connect(&ackTimer_, &QTimer::timeout, this, &PeerClient::onAckTimer);
    connect(socket_, &QTcpSocket::readyRead, this, &PeerClient::onReadyRead);
    connect(socket_, &QTcpSocket::disconnected, this, &PeerClient::onDisconnected);
    log_.connected(id_, PeerLog::endpoint(socket_->peerAddress(), socket_->peerPort()));
    // Bytes may have arrived before the signals were connected.
    if (socket_->bytesAvailable() > 0)
        scheduleInput();
}

PeerClient::~PeerClient() = default;

// A slice that is posted or running looks for unread bytes at its end, so it finds the new ones
// itself. Starting another here would give a flooding client extra turns.
void PeerClient::onReadyRead() {
    if (!inputScheduled_ && !handlingInput_)
        handleInput();
}

// The flag keeps at most one call posted. The constructor posts as well instead of calling
// handleInput, which leaves its caller time to connect to finished.
void PeerClient::scheduleInput() {
    if (inputScheduled_)
        return;
    inputScheduled_ = true;
    // A posted call runs after the sockets that are ready now have had their turn.
    QMetaObject::invokeMethod(this, &PeerClient::handleInput, Qt::QueuedConnection);
}

void PeerClient::handleInput() {
    inputScheduled_ = false;
    if (closing_)
        return;
    // Flushing or closing the socket below can emit disconnected at once; the flag keeps
    // onDisconnected from starting a second handleInput inside this one.
    handlingInput_ = true;
    int frames = 0;
    qint64 bytes = 0;
    // New bytes are read only when the queue is empty. If one read brings 50 frames, this turn
    // handles the first and the other 49 take a turn each before the socket is read again.
    while (frames < kFramesPerTurn && !closing_) {
        if (frames_.empty()) {
            // Input without an ETX yields no frame, so the frame count alone would not end the
            // loop; 16 full reads of 4096 bytes reach the limit of 65536.
            if (bytes >= kBytesPerTurn || socket_->bytesAvailable() <= 0)
                break;
            const QByteArray chunk = socket_->read(kReadChunkBytes);
            if (chunk.isEmpty())
                break;
            bytes += chunk.size();
            for (QByteArray& line : lines_.feed(chunk))
                frames_.push_back(std::move(line));
            continue;
        }
        const QByteArray line = std::move(frames_.front());
        frames_.pop_front();
        ++frames;
        // Once the client has closed, what it sent is still shown but no longer answered.
        handleFrame(line.chopped(1), !inputEnded_); // without its ETX
    }
    // The answers of this slice go out now rather than on a later turn. A failing write ends
    // the connection here; onDisconnected then only marks the input as ended.
    if (!closing_ && !inputEnded_ && socket_->bytesToWrite() > 0)
        socket_->flush();
    handlingInput_ = false;
    if (closing_)
        return;
    if (!frames_.empty() || socket_->bytesAvailable() > 0)
        scheduleInput();
    else if (inputEnded_)
        finishClosedByClient();
}

void PeerClient::onDisconnected() {
    if (finished_)
        return;
    if (!closing_) {
        // Frames still waiting are handled first, slice by slice, then the close is reported.
        inputEnded_ = true;
        ackTimer_.stop();
        acks_.clear();
        // Runs even with nothing left to read, because handleInput is what leads to
        // finishClosedByClient. A slice already posted or running sees inputEnded_ and gets there
        // by itself.
        if (!inputScheduled_ && !handlingInput_)
            handleInput();
        return;
    }
    finished_ = true;
    ackTimer_.stop();
    acks_.clear();
    emit finished(this);
}

void PeerClient::finishClosedByClient() {
    const QByteArray tail = lines_.takeTail();
    if (!tail.isEmpty())
        handleFrame(tail, false); // an unfinished last frame: shown, not answered
    // UnknownSocketError is what Qt reports while no error has occurred, so both codes count as an
    // ordinary close; others add their text.
    const QString reason = socket_->error() == QAbstractSocket::RemoteHostClosedError ||
                                   socket_->error() == QAbstractSocket::UnknownSocketError
                               ? u"by the client"_s
                               : u"by the client ("_s + socket_->errorString() + u')';
    log_.closed(id_, reason);
    closing_ = true;
    finished_ = true;
    emit finished(this);
}

// finished_ is set before the socket is aborted, so onDisconnected returns early and no finished
// signal is emitted. The caller has to let go of the client itself.
void PeerClient::abort(const QString& reason) {
    if (finished_)
        return;
    log_.closed(id_, reason);
    closing_ = true;
    finished_ = true;
    ackTimer_.stop();
    acks_.clear();
    socket_->abort();
}

void PeerClient::drop(const QString& reason, Drop how) {
    if (closing_)
        return;
    log_.closed(id_, reason);
    // Set before the socket is touched, because disconnected may arrive during the calls below and
    // must then take the closing path in onDisconnected.
    closing_ = true;
    ackTimer_.stop();
    acks_.clear();
    if (how == Drop::AfterUnsent) {
        socket_->disconnectFromHost(); // answers already written still go out first
        return;
    }
    socket_->abort(); // what the client has not read is given up, and its memory with it
    // Covers a socket that is down without onDisconnected having reported it. This can run deep
    // inside handleInput, which still reads members afterwards, so a receiver of finished must not
    // delete the client directly.
    if (!finished_ && socket_->state() == QAbstractSocket::UnconnectedState) {
        finished_ = true;
        emit finished(this);
    }
}

void PeerClient::handleFrame(const QByteArray& piece, bool answer) {
    if (piece.isEmpty())
        return; // a lone ETX
    ++received_;
    try {
        const QString wireText = cp1252::decode(piece);
        QString text = wireText;
        QString payload;
        bool readable = true;
        if (crypt_) {
            payload = wireText;
            try {
                text = decryptReceived(*crypt_, piece);
            } catch (const std::exception& e) {
                // Only the first 200 characters are quoted, to keep the log line short.
                log_.error(id_, u"cannot decrypt "_s + PeerLog::printable(wireText.left(200)) + u": "_s +
                                    QString::fromUtf8(e.what()));
                readable = false;
            }
        }
        if (readable) {
            const Tminijson json(text);
            const qint32 cmd = json.getinteger(u"cmd"_s);
            const qint32 trid = json.getinteger(u"trid"_s);
            log_.received(id_, text, payload, cmd, trid);
            if (answer && !options_.silent) {
                if (cmd == protocol::number(Cmd::Poll)) {
                    send(protocol::message(Cmd::PollAnswer));
                } else if (cmd == protocol::number(Cmd::Message)) {
                    if (!options_.noReceipt)
                        send(protocol::message(Cmd::Receipt, trid));
                    if (!options_.noAck)
                        scheduleAck(trid);
                }
            }
        }
    } catch (const std::exception& e) {
        log_.error(id_, u"cannot handle a frame: "_s + QString::fromUtf8(e.what()));
    }
    // Unreadable frames count too, since received_ rises before decryption. With closeAfter 3 the
    // third frame is still answered; its receipt goes out, while drop clears its acknowledgement.
    if (answer && options_.closeAfter > 0 && received_ >= options_.closeAfter)
        drop(u"after %1 received messages (--close-after)"_s.arg(received_), Drop::AfterUnsent);
}

void PeerClient::send(const Tminijson& json) {
    if (closing_)
        return;
    const QString text = json.tostring();
    protocol::OutgoingFrame frame;
    try {
        frame = protocol::encodeFrame(text, crypt_);
    } catch (const std::exception& e) {
        log_.error(id_, u"cannot encrypt "_s + text + u": "_s + QString::fromUtf8(e.what()));
        return;
    }
    const QString payload = frame.encrypted ? QString::fromLatin1(frame.payload) : QString();
    socket_->write(frame.bytes);
    log_.sent(id_, text, payload, json.getinteger(u"cmd"_s), json.getinteger(u"trid"_s));
    // Checked after the write, so the last frame may exceed the limit. Waiting for the unsent
    // bytes would be pointless with a client that does not read, hence Discard.
    if (socket_->bytesToWrite() > options_.maxUnsentBytes)
        drop(u"the client does not read its answers (more than %1 bytes unsent)"_s.arg(
                 options_.maxUnsentBytes),
             Drop::Discard);
}

void PeerClient::scheduleAck(qint32 trid) {
    if (static_cast<qsizetype>(acks_.size()) >= options_.maxPendingAcks) {
        drop(u"more than %1 acknowledgements waiting"_s.arg(options_.maxPendingAcks), Drop::AfterUnsent);
        return;
    }
    // The delay is the same for all entries, so the queue stays sorted by due time and one timer
    // for its front is enough. With a delay of 1000, messages at 0 and 300 ms are due at 1000 and
    // 1300; the timer fires for the first and restarts with 300.
    acks_.push_back({clock_.elapsed() + options_.ackDelayMs, trid});
    if (!ackTimer_.isActive())
        ackTimer_.start(options_.ackDelayMs);
}

void PeerClient::onAckTimer() {
    const qint64 now = clock_.elapsed();
    while (!acks_.empty() && !closing_ && acks_.front().dueMs <= now) {
        // Copied and removed before sending, because send may drop the client and clear the queue.
        const qint32 trid = acks_.front().trid;
        acks_.pop_front();
        Tminijson ack = protocol::message(Cmd::Ack, trid);
        ack.adddatetime(u"quittime"_s, nowLocal());
        send(ack);
    }
    if (!acks_.empty() && !closing_)
        ackTimer_.start(static_cast<int>(std::max<qint64>(0, acks_.front().dueMs - now)));
}

} // namespace veltra::nslpeer
