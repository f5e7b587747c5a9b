#include "WSocket.h"

#include "EpollDispatcher.h"
#include "SliceTimer.h"

#include <QAbstractEventDispatcher>
#include <QMetaMethod>
#include <QPointer>
#include <QSignalBlocker>
#include <QTcpSocket>
#include <QTimer>

#include <cerrno>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>

using namespace Qt::StringLiterals;

namespace veltra {

namespace {

// The port as a number (1..65535) or a service name of the system's services table.
quint16 resolvePort(const QString& port) {
    if (port.isEmpty())
        throw ESocketError(u"No port given"_s);
    bool digits = true;
    for (const QChar c : port) {
        if (c < u'0' || c > u'9') {
            digits = false;
            break;
        }
    }
    if (digits) {
        // A number, leading zeros and all ("016002" is port 16002).
        uint value = 0;
        for (const QChar c : port) {
            value = value * 10 + (c.unicode() - u'0');
            if (value > 65535)
                break;
        }
        if (value == 0 || value > 65535)
            throw ESocketError(u"Invalid port number '"_s + port + u"'"_s);
        return static_cast<quint16>(value);
    }
    const QByteArray name = port.toLatin1();
    const servent* entry = ::getservbyname(name.constData(), "tcp");
    if (entry == nullptr || port.size() != name.size())
        throw ESocketError(u"Cannot resolve port '"_s + port + u"'"_s);
    return ntohs(static_cast<uint16_t>(entry->s_port));
}

// A non-zero code for every failure; the numbers follow the usual socket error codes.
quint16 errorCode(QAbstractSocket::SocketError error) {
    switch (error) {
    case QAbstractSocket::ConnectionRefusedError:
        return 10061;
    case QAbstractSocket::RemoteHostClosedError:
        return 10053;
    case QAbstractSocket::HostNotFoundError:
        return 11001;
    case QAbstractSocket::SocketTimeoutError:
        return 10060;
    case QAbstractSocket::NetworkError:
        return 10065;
    case QAbstractSocket::SocketAccessError:
        return 10013;
    case QAbstractSocket::SocketResourceError:
        return 10055;
    case QAbstractSocket::AddressInUseError:
        return 10048;
    default:
        return static_cast<quint16>(20000 + static_cast<int>(error));
    }
}

// Bytes taken from the kernel per read: small enough that cutting them into lines (thousands of
// tiny frames in a flood) stays well inside a slice. It is also all that is read ahead while
// lines wait; the kernel holds the rest and the peer is slowed.
constexpr qint64 kReadChunkBytes = 16 * 1024;
// How long one turn of the event loop may deliver lines before the rest waits for the next.
constexpr qint64 kSliceNs = 1'500'000;

// The read buffers of the thread, shared by all its sockets: what a read takes is cut into lines
// at once, or handed to the owner line by line while the buffer is held. A read from inside such a
// hand-over (a handler that makes another socket read) takes the next buffer.
struct ReadBuffers {
    std::vector<std::unique_ptr<std::array<char, kReadChunkBytes>>> chunks;
    std::size_t held = 0;
};
thread_local ReadBuffers readBuffers;

char* readBuffer() {
    ReadBuffers& b = readBuffers;
    if (b.chunks.size() <= b.held)
        b.chunks.push_back(std::make_unique<std::array<char, kReadChunkBytes>>());
    return b.chunks[b.held]->data();
}

class HeldReadBuffer {
public:
    HeldReadBuffer() { ++readBuffers.held; }
    ~HeldReadBuffer() { --readBuffers.held; }
    HeldReadBuffer(const HeldReadBuffer&) = delete;
    HeldReadBuffer& operator=(const HeldReadBuffer&) = delete;
};

} // namespace

// Counts how deep we are inside slots that socket_ called, so that the destructor knows
// whether the QTcpSocket may be deleted at once. The count lives in the WSocket, which a
// handler may destroy meanwhile: then there is nothing left to count down.
class WSocket::SlotGuard {
public:
    explicit SlotGuard(WSocket* w) : w_(w) { ++w->inSocketSlot_; }
    ~SlotGuard() {
        if (w_)
            --w_->inSocketSlot_;
    }
    SlotGuard(const SlotGuard&) = delete;
    SlotGuard& operator=(const SlotGuard&) = delete;

private:
    QPointer<WSocket> w_;
};

// Tells whether the socket still exists, for code that calls out and may find it destroyed on
// return (a QPointer would touch the object's shared reference count, on every line).
class WSocket::Alive : public AliveGuard {
public:
    explicit Alive(WSocket* socket) : AliveGuard(socket->alive_) {}
};

WSocket::WSocket(QObject* parent) : QObject(parent), socket_(new QTcpSocket) {
    connect(socket_, &QTcpSocket::connected, this, &WSocket::onConnected);
    connect(socket_, &QAbstractSocket::errorOccurred, this, &WSocket::onErrorOccurred);
    connect(socket_, &QAbstractSocket::disconnected, this, &WSocket::onDisconnected);
    connect(socket_, &QAbstractSocket::stateChanged, this, [this](QAbstractSocket::SocketState s) {
        if (s == QAbstractSocket::UnconnectedState)
            onUnconnected();
    });
    connect(socket_, &QIODevice::readyRead, this, &WSocket::onReadyRead);
    connect(socket_, &QIODevice::bytesWritten, this, [this] {
        if (socket_->bytesToWrite() != 0)
            return;
        qtHoldsBytes_ = false;
        if (connected_)
            emit sendBufferEmptied();
    });
}

WSocket::~WSocket() {
    AliveGuard::clearAll(alive_);
    stopDirectReads();
    socket_->disconnect(this);
    socket_->abort();
    // Destroyed from inside one of socket_'s own signals: Qt still uses it after we return.
    if (inSocketSlot_ > 0)
        socket_->deleteLater();
    else
        delete socket_;
}

void WSocket::setAddr(const QString& addr) {
    addr_ = addr.trimmed();
}

void WSocket::setPort(const QString& port) {
    port_ = port.trimmed();
}

bool WSocket::isClosed() const {
    return !connecting_ && !failing_ && !connected_;
}

bool WSocket::isConnected() const {
    return connected_;
}

void WSocket::Connect() {
    if (!isClosed())
        throw ESocketError(u"Socket is not closed"_s);
    if (addr_.isEmpty())
        throw ESocketError(u"No address given"_s);
    const quint16 port = resolvePort(port_);
    lines_.clear();
    pending_.clear();
    lastError_.clear();
    aborting_ = false;
    drained_ = true;
    connecting_ = true;
    // Unbuffered: Qt then only reports that the descriptor is readable, and each read goes from
    // the kernel straight into our read buffer. Buffered, Qt would ask the kernel how much is
    // there, read it into a buffer chunk of its own and hand that over: a system call, a 16 KB
    // allocation and a copy more per readable event, which a load run with a thousand links pays
    // on every message.
    socket_->connectToHost(addr_, port, QIODevice::ReadWrite | QIODevice::Unbuffered);
}

qint64 WSocket::SendStr(const QByteArray& bytes) {
    // A link read on its descriptor is connected for Qt as well: every way out of that state
    // (our close or abort, an end found in a read, Qt's error) first ends the direct reads, so
    // Qt's socket need not be asked.
    const bool readDirectly = directFd_ >= 0 && connected_;
    if (!readDirectly && (!connected_ || socket_->state() != QAbstractSocket::ConnectedState))
        throw ESocketError(u"Socket is not connected"_s);
    // Straight to the kernel while Qt holds nothing unsent: Qt copies a short frame into a write
    // buffer chunk of 32 KB that it then keeps for the link's lifetime, which a load run with
    // thousands of links pays in full. What the kernel does not take, and a failure, go the usual
    // way through Qt, which sends the rest in order or reports the failure.
    qint64 direct = 0;
    if (bAllSent()) {
        const int fd = readDirectly ? directFd_ : int(socket_->socketDescriptor());
        const ssize_t n =
            ::send(fd, bytes.constData(), std::size_t(bytes.size()), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n == bytes.size())
            return n;
        direct = std::max<qint64>(n, 0);
    }
    const qint64 rest = socket_->write(bytes.constData() + direct, bytes.size() - direct);
    if (rest < 0) {
        // Unbuffered, Qt passes the bytes to the kernel inside write() and reports a refusal (the
        // peer reset the link) only by the result, with the socket still counted as connected.
        // The link ends here as it ends when a buffered write fails: closed at once, reported
        // closed with the socket's error, and the caller told why.
        if (socket_->state() == QAbstractSocket::ConnectedState)
            socket_->abort();
        throw ESocketError(socket_->errorString());
    }
    const qint64 taken = direct + rest;
    // Only in the connected state: flush() on a socket that is still connecting aborts it.
    socket_->flush();
    qtHoldsBytes_ = socket_->bytesToWrite() != 0;
    // The kernel refused the bytes (the peer reset the link) and Qt closed the socket inside
    // flush(): nothing was handed over, whatever write() took into Qt's buffer.
    if (socket_->state() != QAbstractSocket::ConnectedState)
        throw ESocketError(socket_->errorString());
    return taken;
}

bool WSocket::bAllSent() const {
    // Qt holds bytes only after a write that the kernel did not take at once.
    return !qtHoldsBytes_ || socket_->bytesToWrite() == 0;
}

void WSocket::CloseDelayed() {
    if (closeScheduled_)
        return;
    closeScheduled_ = true;
    QTimer::singleShot(0, this, [this] {
        closeScheduled_ = false;
        if (!connected_)
            return;
        // An orderly close waits until the peer has taken what we sent. A peer that takes
        // nothing would hold it open for ever: asked again, we close at once.
        if (socket_->state() == QAbstractSocket::ClosingState) {
            abort();
        } else {
            // QTcpSocket reads nothing more once closing; neither do we.
            stopDirectReads();
            socket_->disconnectFromHost();
        }
    });
}

void WSocket::abort() {
    if (isClosed())
        return;
    aborting_ = true;
    pending_.clear();
    fresh_ = QByteArrayView();
    stopDirectReads();
    if (connected_) {
        socket_->abort();
        // Qt reports the end through disconnected(); make sure it is reported once.
        if (connected_)
            finishClose(0);
    } else if (connecting_) {
        connecting_ = false;
        socket_->abort();
        failing_ = true;
        failAttempt();
    }
}

void WSocket::feedForTesting(const QByteArray& bytes) {
    lines_.feedInto(bytes.constData(), bytes.size(), pending_);
    drainPending();
}

void WSocket::onConnected() {
    SlotGuard guard(this);
    if (!connecting_)
        return;
    connecting_ = false;
    connected_ = true;
    drained_ = true;
    socket_->setSocketOption(QAbstractSocket::LowDelayOption, 1);
    startDirectReads();
    emit sessionConnected(0);
}

void WSocket::onErrorOccurred() {
    SlotGuard guard(this);
    if (connecting_ && socket_->state() == QAbstractSocket::UnconnectedState) {
        connecting_ = false;
        failing_ = true;
        failAttempt();
    } else if (connected_ && socket_->state() == QAbstractSocket::UnconnectedState) {
        finishClose(errorCode(socket_->error()));
    }
}

void WSocket::onDisconnected() {
    SlotGuard guard(this);
    if (connected_)
        finishClose(0);
}

void WSocket::onUnconnected() {
    SlotGuard guard(this);
    // Qt emits the error and the state change in either order: whichever comes last finds
    // the socket unconnected and ends the attempt or the connection.
    if (connecting_) {
        connecting_ = false;
        failing_ = true;
        failAttempt();
    } else if (connected_) {
        finishClose(socket_->error() == QAbstractSocket::UnknownSocketError ? 0
                                                                            : errorCode(socket_->error()));
    }
}

// A failed attempt is reported after the current event, so that a caller of Connect() never
// sees its handlers run inside the call: connected event with the code, then the closed event.
void WSocket::failAttempt() {
    const QAbstractSocket::SocketError error = socket_->error();
    const quint16 code = errorCode(
        error == QAbstractSocket::UnknownSocketError && aborting_ ? QAbstractSocket::OperationError : error);
    lastError_ = aborting_ ? u"Connection aborted"_s : socket_->errorString();
    QTimer::singleShot(0, this, [this, code] {
        if (!failing_)
            return;
        failing_ = false;
        QPointer<WSocket> self(this);
        emit sessionConnected(code);
        if (self)
            emit sessionClosed(code);
    });
}

void WSocket::readPending() {
    if (!connected_)
        return;
    // The kernel may hold bytes whose readable event has not been handled yet: asked directly.
    drained_ = false;
    pump();
}

qint64 WSocket::sweepPointMs() const {
    return direct_ ? direct_->sweepPointMs() : -1;
}

void WSocket::onReadyRead() {
    SlotGuard guard(this);
    drained_ = false;
    // A slice already waits for the next turn: it takes these bytes too, so that one turn of the
    // loop delivers one slice, not two. Until it reads, Qt reports the descriptor no more, so
    // the kernel holds what comes meanwhile.
    if (pumpScheduled_)
        return;
    pump();
}

// The dispatcher's call when the descriptor read directly is readable, has hung up or failed: what
// Qt's read notification and readyRead would have done, without them.
void WSocket::onDescriptorReadable(void* self) {
    auto* w = static_cast<WSocket*>(self);
    w->drained_ = false;
    // The slice that waits for the next turn reads these bytes; the dispatcher calls again while
    // the descriptor stays readable, and that is cheap.
    if (w->pumpScheduled_)
        return;
    w->pump();
}

// Once connected on the EpollDispatcher's thread: the reads go past QTcpSocket, whose read
// notifier the dispatcher then leaves out.
void WSocket::startDirectReads() {
    auto* dispatcher = qobject_cast<EpollDispatcher*>(QAbstractEventDispatcher::instance(thread()));
    const int fd = int(socket_->socketDescriptor());
    if (dispatcher == nullptr || fd < 0)
        return;
    direct_ = dispatcher;
    directFd_ = fd;
    dispatcher->setReader(fd, &WSocket::onDescriptorReadable, this);
}

// Before the descriptor is closed (or as soon as we learn that Qt closed it): a new socket may get
// its number.
void WSocket::stopDirectReads() {
    if (directFd_ < 0)
        return;
    if (direct_)
        direct_->clearReader(directFd_, this);
    directFd_ = -1;
    direct_ = nullptr;
}

// One read from the kernel into a buffer shared by all sockets of the thread, cut into lines at
// once. False when the link ended in the read: the peer closed or reset it. Qt then has closed
// the socket inside the read without its usual signals (an unbuffered socket's way), so the end
// is reported here (readEndCode_), with the error Qt gives a closed link.
bool WSocket::readChunk() {
    if (directFd_ >= 0)
        return readChunkDirect();
    char* chunk = readBuffer();
    const qint64 n = socket_->read(chunk, kReadChunkBytes);
    if (n > 0) {
        took(chunk, n);
        // A short read took all there was; a full one may have left more.
        drained_ = n < kReadChunkBytes;
        return true;
    }
    drained_ = true;
    // Nothing there now, or our own orderly close is under way (Qt reports its end).
    if (n == 0 || socket_->state() != QAbstractSocket::UnconnectedState)
        return true;
    const QAbstractSocket::SocketError error = socket_->error();
    readEndCode_ = error == QAbstractSocket::UnknownSocketError ? 0 : errorCode(error);
    return false;
}

// The same read on the descriptor itself. An end of the link found here ends it as QTcpSocket's
// read does: the socket closed at once, quietly, and the end reported with the error Qt would
// give (a reset counts as a close by the peer, as Qt counts it).
bool WSocket::readChunkDirect() {
    char* chunk = readBuffer();
    ssize_t n;
    do
        n = ::recv(directFd_, chunk, std::size_t(kReadChunkBytes), MSG_DONTWAIT);
    while (n < 0 && errno == EINTR);
    if (n > 0) {
        took(chunk, n);
        drained_ = n < kReadChunkBytes;
        return true;
    }
    drained_ = true;
    const int why = n < 0 ? errno : 0;
    if (why == EAGAIN || why == EWOULDBLOCK)
        return true;
    readEndCode_ = errorCode(n == 0 || why == ECONNRESET ? QAbstractSocket::RemoteHostClosedError
                                                         : QAbstractSocket::NetworkError);
    stopDirectReads();
    const QSignalBlocker quiet(socket_);
    socket_->abort();
    return false;
}

// Bytes just read. While no line waits and only the owner's sink takes lines, they stay in the
// read buffer for pump() to hand over from there; otherwise they are cut into the waiting list.
void WSocket::took(const char* chunk, qsizetype n) {
    if (sink_ != nullptr && !linesEverConnected_ && pending_.isEmpty() && lines_.pending() == 0) {
        fresh_ = QByteArrayView(chunk, n);
        return;
    }
    lines_.feedInto(chunk, n, pending_);
}

// The lines of a read that nothing waited before, each handed to the sink from the read buffer
// without a copy; what the slice or a handler leaves is cut into the waiting list.
bool WSocket::deliverFresh(const Alive& self, SliceTimer& slice, int& delivered) {
    const HeldReadBuffer held;
    while (!fresh_.isEmpty()) {
        const auto* etx =
            static_cast<const char*>(std::memchr(fresh_.data(), protocol::kEtx, std::size_t(fresh_.size())));
        if (etx == nullptr)
            break;
        const qsizetype size = etx + 1 - fresh_.data();
        const QByteArray line = QByteArray::fromRawData(fresh_.data(), size);
        fresh_ = fresh_.sliced(size);
        sink_(sinkContext_, line);
        if (!self)
            return false;
        // Connected to the signal meanwhile: it gets the line as its own bytes, and the rest of
        // the read comes the usual way.
        if (linesEverConnected_) {
            emit dataAvailable(QByteArray(line.constData(), line.size()));
            if (!self)
                return false;
            break;
        }
        if (sink_ == nullptr || (++delivered % 16 == 0 && slice.passed(kSliceNs)))
            break;
    }
    keepFresh();
    return true;
}

// What is left of a read handed over line by line goes to the waiting list: at the end of the
// hand-over, or when a handler closes the link meanwhile (those lines come before the close).
void WSocket::keepFresh() {
    if (!fresh_.isEmpty())
        lines_.feedInto(fresh_.data(), fresh_.size(), pending_);
    fresh_ = QByteArrayView();
}

// Delivers lines for a slice of time, reading from the kernel only as far as needed; what is left goes
// on at the next turn of the event loop, so a flood never holds the loop.
void WSocket::pump() {
    if (!connected_ || pumping_)
        return;
    pumping_ = true;
    const Alive self(this);
    SliceTimer slice;
    int delivered = 0;
    bool first = true;
    for (;;) {
        if (pending_.isEmpty()) {
            // More is read only while the slice lasts, lines or none.
            if (drained_ || (!first && slice.passed(kSliceNs)))
                break;
            first = false;
            if (!readChunk()) {
                finishClose(readEndCode_);
                if (!self)
                    return;
                break;
            }
            if (!fresh_.isEmpty() && !deliverFresh(self, slice, delivered))
                return;
            if (!connected_)
                break;
            continue;
        }
        if (!deliver(pending_.takeFirst(), self))
            return;
        if (!connected_)
            break;
        if (++delivered % 16 == 0 && slice.passed(kSliceNs))
            break;
    }
    pumping_ = false;
    if (connected_ && (!pending_.isEmpty() || !drained_) && !pumpScheduled_) {
        pumpScheduled_ = true;
        QTimer::singleShot(0, this, [this] {
            pumpScheduled_ = false;
            pump();
        });
    }
}

// One data event per line, in order. A handler may close or abort the socket, or destroy it
// (with its owner): then nothing more is delivered and no member is touched.
void WSocket::drainPending() {
    const Alive self(this);
    while (!pending_.isEmpty()) {
        if (!deliver(pending_.takeFirst(), self))
            return;
    }
}

bool WSocket::deliver(const QByteArray& line, const Alive& self) {
    if (sink_ != nullptr) {
        sink_(sinkContext_, line);
        if (!self)
            return false;
        if (!linesEverConnected_)
            return true;
    }
    emit dataAvailable(line);
    return bool(self);
}

void WSocket::connectNotify(const QMetaMethod& signal) {
    static const QMetaMethod linesSignal = QMetaMethod::fromSignal(&WSocket::dataAvailable);
    if (signal == linesSignal)
        linesEverConnected_ = true;
    QObject::connectNotify(signal);
}

void WSocket::finishClose(quint16 errCode) {
    stopDirectReads();
    if (!connected_)
        return;
    QPointer<WSocket> self(this);
    if (aborting_) {
        pending_.clear();
        fresh_ = QByteArrayView();
        lines_.clear();
    } else {
        // The lines read and waiting, then the unterminated tail as a last line.
        keepFresh();
        const QByteArray tail = lines_.takeTail();
        if (!tail.isEmpty())
            pending_.append(tail);
        drainPending();
        if (!self || !connected_)
            return; // gone, or a handler aborted and that reported the close
    }
    connected_ = false;
    connecting_ = false;
    aborting_ = false;
    lines_.clear();
    emit sessionClosed(errCode);
}

} // namespace veltra
