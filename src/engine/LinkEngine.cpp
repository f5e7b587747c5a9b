#include "LinkEngine.h"

#include "CodePage.h"
#include "Composition.h"
#include "Error.h"
#include "HexToBytes.h"
#include "Outbox.h"
#include "Protocol.h"
#include "ReceivedText.h"
#include "WSocket.h"

#include <QPointer>

#include <cmath>
#include <exception>

using namespace Qt::StringLiterals;

namespace veltra {

namespace {

constexpr int kProcessInterval = 10; // ms
constexpr int kSendInterval = 1000;  // ms

// An answer to a poll is a handful of members; a longer text is something else and is not read
// twice.
constexpr qsizetype kLongestPollAnswer = 512;

bool isPollAnswer(const QString& text) {
    if (text.size() > kLongestPollAnswer)
        return false;
    bool answer = false;
    guarded([&] { answer = protocol::cmdOf(Tminijson(text)) == protocol::number(Cmd::PollAnswer); },
            [](const QString&) {});
    return answer;
}

} // namespace

LinkEngine::LinkEngine(Clock& clock, QObject* parent)
    : QObject(parent), clock_(clock), ws_(std::make_unique<WSocket>()) {
    qRegisterMetaType<veltra::LinkState>();
    protocol::setUpLinkCipher(crypt_); // the settings now, the key with each connect
    processtimer_.setInterval(kProcessInterval);
    sendtimer_.setInterval(kSendInterval);

    // Every entry from the event loop runs guarded: what escapes a handler is reported.
    const auto boundary = [this]<typename... Args>(void (LinkEngine::*handler)(Args...)) {
        return [this, handler](Args... args) {
            guarded([&] { (this->*handler)(args...); }, [this](const QString& m) { emit failure(m); });
        };
    };
    connect(&processtimer_, &QTimer::timeout, this, boundary(&LinkEngine::processTick));
    connect(&sendtimer_, &QTimer::timeout, this, boundary(&LinkEngine::scanOutbox));
    connect(ws_.get(), &WSocket::dataAvailable, this, boundary(&LinkEngine::wsDataAvailable));
    connect(ws_.get(), &WSocket::sessionConnected, this, boundary(&LinkEngine::wsSessionConnected));
    connect(ws_.get(), &WSocket::sessionClosed, this, boundary(&LinkEngine::wsSessionClosed));
}

LinkEngine::~LinkEngine() {
    processtimer_.stop();
    sendtimer_.stop();
    // The socket is destroyed after this body: its last events must not reach us.
    ws_->disconnect(this);
}

void LinkEngine::start(const QString& outboxDir) {
    startWith(outboxDir.isEmpty() ? nullptr : std::make_unique<Outbox>(outboxDir));
}

void LinkEngine::startWith(std::unique_ptr<Outbox> outbox) {
    isconnected_ = false;
    sending_ = false;
    receivequeue_.clear();
    outbox_.reset();
    if (outbox) {
        outbox->open();
        outbox->empty();
        outbox_ = std::move(outbox);
    }
    trid_ = 0;
    pollingtakt_ = 3 * kSecond;
    timeoutpolling_ = 7 * kSecond;
}

void LinkEngine::connectTo(const QString& keyText, const QString& addr, const QString& port) {
    if (!ws_->isClosed())
        return;
    // A refused key or an address or port that cannot be used ends the attempt without a line
    // in the log.
    guarded(
        [&] {
            if (!keyText.isEmpty())
                protocol::setUpLinkCipher(crypt_, keyFromText(keyText));
            ws_->setAddr(addr);
            ws_->setPort(port);
            log(u"Try to connect to "_s + ws_->Addr() + u':' + ws_->Port());
            ws_->Connect();
            setLinkState(LinkState::Connecting);
        },
        [this](const QString& reason) { emit connectFailed(reason); });
}

void LinkEngine::disconnectFromNsl() {
    if (isconnected_)
        ws_->CloseDelayed();
}

qint32 LinkEngine::compose(const MessageEntries& entries) {
    qint32 stored = 0;
    guarded(
        [&] {
            if (!outbox_ || !outbox_->isOpen())
                throw EOutboxError(u"the outbox is not open"_s);
            ++trid_;
            outbox_->append(composeRow(entries, trid_, clock_));
            stored = trid_;
        },
        [this](const QString& message) { log(u"Bereitstellungsfehler "_s + message); });
    if (stored != 0)
        emit rowStored(stored);
    return stored;
}

bool LinkEngine::sendMessage(const Tminijson& json) {
    bool result = false;
    // The message as it goes on the wire: its bytes in the link's code page, and those bytes
    // read back as text for the log (every byte of the code page reads back to itself).
    QByteArray plain = protocol::encodeText(json.tostring());
    const QString text = cp1252::decode(plain);
    const LogLineKind kind = protocol::isCmd(json, Cmd::Poll) ? LogLineKind::Poll : LogLineKind::Normal;
    log((kind == LogLineKind::Poll ? u"> alive >"_s : u">"_s) + text, kind);
    guarded(
        [&] {
            const protocol::OutgoingFrame frame = protocol::sealFrame(std::move(plain), &crypt_);
            log(u">>"_s + (frame.encrypted ? QString::fromLatin1(frame.payload) : text), kind);
            result = ws_->SendStr(frame.bytes) == frame.bytes.size();
        },
        [this](const QString& message) { log(u"Dosendjson exception: "_s + message); });
    return result;
}

void LinkEngine::processTick() {
    const QPointer<LinkEngine> self(this);

    // Stage 1: one received text.
    if (!receivequeue_.isEmpty()) {
        const QString text = receivequeue_.dequeue();
        lastpollquit_ = clock_.monotonicMs();
        emit textReceived(text);
        if (!self)
            return;
        handleText(text);
        if (!self)
            return;
    }

    // Stage 2: the keep-alive poll.
    if (isconnected_ && ws_->bAllSent() && !sending_ &&
        periodelapsed(clock_.monotonicMs() - lastpollsent_, pollingtakt_)) {
        lastpollsent_ = clock_.monotonicMs();
        const bool sent = sendMessage(protocol::message(Cmd::Poll));
        if (!self)
            return;
        if (sent) {
            emit pollSent();
            if (!self)
                return;
        }
    }

    // Stage 3: the receiver-failure test.
    if (isconnected_ && periodelapsed(clock_.monotonicMs() - lastpollquit_, timeoutpolling_)) {
        log(u"Receiverausfall"_s);
        sendtimer_.stop();
        processtimer_.stop();
        emit receiverFailure();
    }
}

void LinkEngine::handleText(const QString& text) {
    const QPointer<LinkEngine> self(this);
    const Tminijson json(text);
    const qint32 cmd = protocol::cmdOf(json);
    const qint32 trid = json.getinteger(u"trid"_s);
    const bool pollAnswer = cmd == protocol::number(Cmd::PollAnswer);
    log((pollAnswer ? u"< quit <"_s : u"<"_s) + json.tostring(),
        pollAnswer ? LogLineKind::Poll : LogLineKind::Normal);
    if (!self)
        return;
    if (cmd == protocol::number(Cmd::PollAnswer))
        emit pollAnswered(clock_.monotonicMs() - lastpollsent_);
    else if (cmd == protocol::number(Cmd::Receipt))
        handleReceipt(trid);
    else if (cmd == protocol::number(Cmd::Ack))
        handleAcknowledgement(json, trid);
}

void LinkEngine::scanOutbox() {
    if (!isconnected_ || !outbox_ || !outbox_->isOpen())
        return;
    outbox_->forEachUnsent([this](const OutboxRow& row) { sendrow(row); });
}

void LinkEngine::sendrow(const OutboxRow& row) {
    if (!isconnected_ || !ws_->bAllSent() || sending_)
        return;
    // `sending` is set back however the transmission ends.
    struct SendingFlag {
        bool& flag;
        explicit SendingFlag(bool& f) : flag(f) { flag = true; }
        ~SendingFlag() { flag = false; }
        SendingFlag(const SendingFlag&) = delete;
        SendingFlag& operator=(const SendingFlag&) = delete;
    } sendingFlag(sending_);

    // A link that dropped while the frame was handed over (the socket refused the write and
    // closed) did not carry the row, whatever count the socket reported: it stays unsent.
    const bool sent = sendMessage(cmd102FromRow(row));
    if (sent && isconnected_ && outbox_) {
        const TDateTime sentAt = clock_.now();
        outbox_->markSent(row.rowid, sentAt);
        emit rowSent(row.TRID.value_or(0), sentAt);
    }
}

void LinkEngine::handleReceipt(qint32 trid) {
    if (!outbox_ || !outbox_->isOpen())
        return;
    const bool found = outbox_->setReceipt(trid, clock_.now());
    if (found)
        log(u"Empfangsquittung "_s + QString::number(trid) + u" wurde von NSL empfangen"_s);
    else
        log(u"TransportID "_s + QString::number(trid) + u" nicht gefunden"_s);
    emit receiptHandled(trid, found);
}

void LinkEngine::handleAcknowledgement(const Tminijson& json, qint32 trid) {
    // Read before the lookup, also when no row is found; a time that does not read counts as 0.
    TDateTime quittime = 0;
    guarded([&] { quittime = json.getdatetime(u"quittime"_s); }, [&](const QString&) { quittime = 0; });
    if (!outbox_ || !outbox_->isOpen())
        return;
    const bool found = outbox_->setAcknowledgement(trid, clock_.now(), quittime);
    if (found)
        log(u"Asnychrone Quittung "_s + QString::number(trid) + u" von der NSL empfangen"_s);
    else
        log(u"TransportID "_s + QString::number(trid) + u" nicht gefunden"_s);
    emit acknowledgementHandled(trid, quittime, found);
}

void LinkEngine::wsSessionConnected(quint16 errCode) {
    if (errCode != 0) {
        emit connectFailed(ws_->lastErrorText());
        return;
    }
    isconnected_ = true;
    log(u"Connected to NSL at "_s + ws_->Addr() + u':' + ws_->Port());
    lastpollsent_ = clock_.monotonicMs();
    lastpollquit_ = lastpollsent_;
    const QPointer<LinkEngine> self(this);
    const bool sent = sendMessage(protocol::message(Cmd::Poll));
    // The first write may already have found the link gone (its closed event has run).
    if (!self || !isconnected_)
        return;
    if (sent) {
        emit pollSent();
        if (!self || !isconnected_)
            return;
    }
    sendtimer_.start();
    processtimer_.start();
    setLinkState(LinkState::Up);
    if (self && isconnected_)
        emit connected();
}

void LinkEngine::wsSessionClosed(quint16 /*errCode*/) {
    if (isconnected_)
        log(u"Disconnected"_s);
    isconnected_ = false;
    const QPointer<LinkEngine> self(this);
    setLinkState(LinkState::Closed);
    if (self)
        emit closed();
}

void LinkEngine::wsDataAvailable(const QByteArray& frame) {
    // One frame per event, as the socket split it; the last one at a close may lack its ETX.
    // The code page maps byte to character one to one: the log shows the frame's bytes as text,
    // and a keyed link decrypts the bytes themselves.
    guarded(
        [&] {
            const QByteArray piece = frame.endsWith(protocol::kEtx) ? frame.chopped(1) : frame;
            if (piece.isEmpty())
                return;
            const QString wireText = cp1252::decode(piece);
            // The text is read before its frame is logged, so that the line can tell a poll's
            // answer also when it came encrypted; a frame that cannot be read is logged all the
            // same, before its failure.
            QString text = wireText;
            std::exception_ptr unreadable;
            if (crypt_.hasKey()) {
                try {
                    text = decryptReceived(crypt_, piece);
                } catch (...) {
                    unreadable = std::current_exception();
                }
            }
            log(u"<<"_s + wireText,
                !unreadable && isPollAnswer(text) ? LogLineKind::Poll : LogLineKind::Normal);
            if (unreadable)
                std::rethrow_exception(unreadable);
            receivequeue_.enqueue(text);
        },
        [this](const QString& message) {
            log(u"Dataavail exception: "_s + message);
            emit receiveFailed(message);
        });
}

bool LinkEngine::processtimerActive() const {
    return processtimer_.isActive();
}

bool LinkEngine::sendtimerActive() const {
    return sendtimer_.isActive();
}

bool LinkEngine::periodelapsed(TDateTime elapsed, TDateTime period, TDateTime nowLocal) {
    if (elapsed < period)
        return false;
    // A span of one hour, plus or minus ten minutes, in the early hours of a late Sunday in
    // March or October reads as the clock's daylight-saving jump, not as time that passed.
    // Compared in whole milliseconds, the resolution of the date-time type.
    const double spanMs = std::round(std::fabs(elapsed) * kMsecsPerDay);
    const bool aboutOneHour = spanMs >= 50.0 * 60000.0 && spanMs <= 70.0 * 60000.0;
    if (!aboutOneHour)
        return true;
    const DateTimeParts now = decodeDateTime(nowLocal);
    const bool sunday = dayOfWeek(nowLocal) == 7;
    const bool changeMonth = now.month == 3 || now.month == 10;
    const bool lateInMonth = now.day > 20;
    const bool earlyHours = now.hour >= 1 && now.hour <= 4;
    return !(sunday && changeMonth && lateInMonth && earlyHours);
}

// The engine's spans come from the monotonic clock; they are compared in days like the
// periods, both converted from whole milliseconds the same way so that equal spans compare equal.
bool LinkEngine::periodelapsed(qint64 sinceMs, TDateTime period) const {
    const double periodMs = std::round(period * kMsecsPerDay);
    return periodelapsed(static_cast<double>(sinceMs) / kMsecsPerDay, periodMs / kMsecsPerDay, clock_.now());
}

void LinkEngine::setLinkState(LinkState state) {
    if (state_ == state)
        return;
    state_ = state;
    emit linkStateChanged(state_);
}

void LinkEngine::log(const QString& text, LogLineKind kind) {
    emit logLine(text, kind);
}

} // namespace veltra
