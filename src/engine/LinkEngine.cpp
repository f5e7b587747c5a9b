#include "LinkEngine.h"

#include "CodePage.h"
#include "Composition.h"
#include "HexToBytes.h"
#include "Outbox.h"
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
constexpr qint32 kCmdPoll = 100;
constexpr qint32 kCmdPollAnswer = 101;
constexpr qint32 kCmdReceipt = 103;
constexpr qint32 kCmdAcknowledgement = 104;
constexpr char kEtx = '\x03';

QString messageOf(const std::exception& e) {
    return QString::fromUtf8(e.what());
}

Tminijson pollMessage() {
    Tminijson json;
    json.addinteger(u"cmd"_s, kCmdPoll);
    return json;
}

} // namespace

LinkEngine::LinkEngine(Clock& clock, QObject* parent)
    : QObject(parent), clock_(clock), ws_(std::make_unique<WSocket>()) {
    // The link's cipher configuration: Base64 text, one byte per character.
    crypt_.setOutputFormat(TConvertType::base64);
    crypt_.setUnicode(TUnicode::noUni);
    processtimer_.setInterval(kProcessInterval);
    sendtimer_.setInterval(kSendInterval);

    // Nothing may be thrown through Qt's event dispatch: what escapes a handler is reported.
    const auto guarded = [this]<typename... Args>(void (LinkEngine::*handler)(Args...)) {
        return [this, handler](Args... args) {
            try {
                (this->*handler)(args...);
            } catch (const std::exception& e) {
                emit failure(messageOf(e));
            } catch (...) {
                emit failure(u"unknown error"_s);
            }
        };
    };
    connect(&processtimer_, &QTimer::timeout, this, guarded(&LinkEngine::processtimerTimer));
    connect(&sendtimer_, &QTimer::timeout, this, guarded(&LinkEngine::sendtimerTimer));
    connect(ws_.get(), &WSocket::dataAvailable, this, guarded(&LinkEngine::wsDataAvailable));
    connect(ws_.get(), &WSocket::sessionConnected, this, guarded(&LinkEngine::wsSessionConnected));
    connect(ws_.get(), &WSocket::sessionClosed, this, guarded(&LinkEngine::wsSessionClosed));
}

LinkEngine::~LinkEngine() {
    processtimer_.stop();
    sendtimer_.stop();
    // The socket is destroyed after this body: its last events must not reach us.
    ws_->disconnect(this);
}

void LinkEngine::FormCreate(const QString& outboxDir) {
    isconnected_ = false;
    sending_ = false;
    receivequeue_.clear();
    buff_.clear();
    outbox_.reset();
    if (!outboxDir.isEmpty()) {
        auto outbox = std::make_unique<Outbox>(outboxDir);
        outbox->open();
        outbox->empty();
        outbox_ = std::move(outbox);
    }
    trid_ = 0;
    pollingtakt_ = 3 * kSecond;
    timeoutpolling_ = 7 * kSecond;
}

void LinkEngine::btnConnectClick(const QString& keyText, const QString& addr, const QString& port) {
    if (!ws_->isClosed())
        return;
    try {
        if (!keyText.isEmpty())
            crypt_.Setkey(keyFromText(keyText));
        ws_->setAddr(addr);
        ws_->setPort(port);
        log(u"Try to connect to "_s + ws_->Addr() + u':' + ws_->Port());
        ws_->Connect();
    } catch (const std::exception&) {
        // A refused key or an address or port that cannot be resolved ends the click silently.
    }
}

void LinkEngine::btnDisconnectClick() {
    if (isconnected_)
        ws_->CloseDelayed();
}

void LinkEngine::btnSendClick(const MessageEntries& entries) {
    try {
        if (!outbox_ || !outbox_->isOpen())
            throw EOutboxError(u"the outbox is not open"_s);
        ++trid_;
        outbox_->append(composeRow(entries, trid_, clock_));
    } catch (const std::exception& e) {
        log(u"Bereitstellungsfehler "_s + messageOf(e));
    }
}

bool LinkEngine::Dosendjson(const Tminijson& json) {
    bool result = false;
    // The message as it goes on the wire: its bytes in the link's code page, and those bytes
    // read back as text for the log (every byte of the code page reads back to itself).
    QByteArray payload = cp1252::encode(json.tostring());
    const QString text = cp1252::decode(payload);
    const qint32 cmd = json.getinteger(u"cmd"_s);
    log((cmd == kCmdPoll ? u"> alive >"_s : u">"_s) + text);
    try {
        if (crypt_.hasKey()) {
            payload = crypt_.encryptBytes(payload);
            log(u">>"_s + QString::fromLatin1(payload));
        } else {
            log(u">>"_s + text);
        }
        const qsizetype expected = payload.size() + 1;
        payload.append(kEtx);
        result = ws_->SendStr(payload) == expected;
    } catch (const std::exception& e) {
        log(u"Dosendjson exception: "_s + messageOf(e));
    }
    return result;
}

void LinkEngine::processtimerTimer() {
    const QPointer<LinkEngine> self(this);

    // Stage 1: one received text.
    if (!receivequeue_.isEmpty()) {
        const QString text = receivequeue_.dequeue();
        lastpollquit_ = clock_.monotonicMs();
        const Tminijson json(text);
        const qint32 cmd = json.getinteger(u"cmd"_s);
        const qint32 trid = json.getinteger(u"trid"_s);
        log((cmd == kCmdPollAnswer ? u"< quit <"_s : u"<"_s) + json.tostring());
        if (!self)
            return;
        if (cmd == kCmdReceipt)
            handleReceipt(trid);
        else if (cmd == kCmdAcknowledgement)
            handleAcknowledgement(json, trid);
    }

    // Stage 2: the keep-alive poll.
    if (isconnected_ && ws_->bAllSent() && !sending_ &&
        periodelapsed(clock_.monotonicMs() - lastpollsent_, pollingtakt_)) {
        lastpollsent_ = clock_.monotonicMs();
        Dosendjson(pollMessage());
        if (!self)
            return;
    }

    // Stage 3: the receiver-failure test.
    if (isconnected_ && periodelapsed(clock_.monotonicMs() - lastpollquit_, timeoutpolling_)) {
        log(u"Receiverausfall"_s);
        sendtimer_.stop();
        processtimer_.stop();
    }
}

void LinkEngine::sendtimerTimer() {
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
    const bool sent = Dosendjson(cmd102FromRow(row));
    if (sent && isconnected_ && outbox_)
        outbox_->markSent(row.rowid, clock_.now());
}

void LinkEngine::handleReceipt(qint32 trid) {
    if (!outbox_ || !outbox_->isOpen())
        return;
    if (outbox_->setReceipt(trid, clock_.now()))
        log(u"Empfangsquittung "_s + QString::number(trid) + u" wurde von NSL empfangen"_s);
    else
        log(u"TransportID "_s + QString::number(trid) + u" nicht gefunden"_s);
}

void LinkEngine::handleAcknowledgement(const Tminijson& json, qint32 trid) {
    // Read before the lookup, also when no row is found.
    TDateTime quittime = 0;
    try {
        quittime = json.getdatetime(u"quittime"_s);
    } catch (const std::exception&) {
        quittime = 0;
    }
    if (!outbox_ || !outbox_->isOpen())
        return;
    if (outbox_->setAcknowledgement(trid, clock_.now(), quittime))
        log(u"Asnychrone Quittung "_s + QString::number(trid) + u" von der NSL empfangen"_s);
    else
        log(u"TransportID "_s + QString::number(trid) + u" nicht gefunden"_s);
}

void LinkEngine::wsSessionConnected(quint16 errCode) {
    if (errCode != 0)
        return;
    isconnected_ = true;
    log(u"Connected to NSL at "_s + ws_->Addr() + u':' + ws_->Port());
    lastpollsent_ = clock_.monotonicMs();
    lastpollquit_ = lastpollsent_;
    const QPointer<LinkEngine> self(this);
    Dosendjson(pollMessage());
    // The first write may already have found the link gone (its closed event has run).
    if (!self || !isconnected_)
        return;
    LinkButtons b = buttons_;
    b.connect = false;
    b.disconnect = true;
    b.send = true;
    setButtons(b);
    sendtimer_.start();
    processtimer_.start();
    b.clear = false;
    setButtons(b);
}

void LinkEngine::wsSessionClosed(quint16 /*errCode*/) {
    if (isconnected_)
        log(u"Disconnected"_s);
    isconnected_ = false;
    setButtons(LinkButtons{true, false, false, true});
}

void LinkEngine::wsDataAvailable() {
    try {
        // The code page maps byte to character one to one, so the ETX positions of the bytes
        // and of the text agree: split the bytes, decode each piece for the log, and decrypt
        // the piece's own bytes.
        const QByteArray line = ws_->ReceiveStrA();
        QList<QByteArray> pieces = line.split(kEtx);
        if (line.endsWith(kEtx))
            pieces.removeLast();
        buff_.clear();
        for (const QByteArray& piece : pieces)
            buff_.append(cp1252::decode(piece));
        const bool keyed = crypt_.hasKey();
        for (qsizetype i = 0; i < pieces.size(); ++i) {
            if (pieces[i].isEmpty())
                continue;
            log(u"<<"_s + buff_[i]);
            receivequeue_.enqueue(keyed ? decryptReceived(crypt_, pieces[i]) : buff_[i]);
        }
    } catch (const std::exception& e) {
        log(u"Dataavail exception: "_s + messageOf(e));
    }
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

void LinkEngine::setButtons(const LinkButtons& b) {
    buttons_ = b;
    emit buttonsChanged(buttons_);
}

void LinkEngine::log(const QString& text) {
    emit logLine(text);
}

} // namespace veltra
