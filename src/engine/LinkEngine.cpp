#include "LinkEngine.h"

#include "CodePage.h"
#include "Composition.h"
#include "Error.h"
#include "HexToBytes.h"
#include "Outbox.h"
#include "Protocol.h"
#include "ReceivedText.h"
#include "Scheduler.h"
#include "SliceTimer.h"
#include "WSocket.h"

#include <QMetaMethod>

#include <QStringList>

#include <algorithm>
#include <cmath>
#include <exception>
#include <optional>
#include <utility>

using namespace Qt::StringLiterals;

namespace veltra {

namespace {

constexpr qint64 kProcessInterval = 10; // ms between two texts taken from the receive queue
constexpr qint64 kSendInterval = 1000;  // ms between two outbox scans
// A wake-up later than this behind its time means the event loop could not run the engine
// (a blocked loop, a stalled machine).
constexpr qint64 kStallMs = 1000;
// How long a slice of the outbox scan may send before the rest waits for the next turn; past
// half of it, no further batch of rows is read in the same slice.
constexpr qint64 kScanSliceNs = 1'500'000;
// How soon a store write that failed is tried again, and how long such a retry waits for a lock
// another program holds: briefly, so that the event loop goes on while the lock lasts.
constexpr qint64 kStoreRetryMs = 100;
constexpr int kRetryLockWaitMs = 5;
// What outgoing messages are made in: one set for the thread, shared by its engines (they all run
// on the event loop's thread), which stays in the cache where a set per engine would be a thousand
// cold ones. A call takes what it needs and gives it back after, so that a message sent from
// inside another's call (a handler of its log lines) makes its own. What grew past a usual
// message's size is not kept.
constexpr qsizetype kKeptBufferBytes = 4096;
struct OutgoingBuffers {
    std::optional<Tminijson> record; // the cmd 102 message of a row
    std::optional<QByteArray> frame;
    std::optional<QByteArray> plain; // keyed: the text before encryption
};
thread_local OutgoingBuffers outgoingBuffers;

template <typename T> T takeBuffer(std::optional<T>& slot) {
    if (!slot)
        return T();
    T taken = std::move(*slot);
    slot.reset();
    return taken;
}

template <typename T> void giveBack(std::optional<T>& slot, T&& buffer, qsizetype size) {
    if (!slot && size <= kKeptBufferBytes)
        slot.emplace(std::move(buffer));
}

// Orders the sent rows waiting for their stamps by rowid.
constexpr auto rowidBefore = [](const auto& entry, qint64 rowid) { return entry.first < rowid; };

// Transport ids named in the line about rows without a receipt; the rest are counted.
constexpr int kUnreceiptedNamed = 10;

// An answer to a poll is a handful of members; a longer text is something else and is not read
// twice.
constexpr qsizetype kLongestPollAnswer = 512;

// Whatever form the number takes (decimal with sign or leading zeros, or hexadecimal), 101 is
// written with "101" or "65": a text with neither cannot be a poll's answer and is not parsed.
bool mayHold101(const QString& text) {
    const QStringView view(text);
    for (qsizetype i = view.indexOf(u'6'); i >= 0 && i + 1 < view.size(); i = view.indexOf(u'6', i + 1)) {
        if (view[i + 1] == u'5')
            return true;
    }
    for (qsizetype i = view.indexOf(u'1'); i >= 0 && i + 2 < view.size(); i = view.indexOf(u'1', i + 1)) {
        if (view[i + 1] == u'0' && view[i + 2] == u'1')
            return true;
    }
    return false;
}

bool isPollAnswer(const QString& text) {
    if (text.size() > kLongestPollAnswer)
        return false;
    if (!mayHold101(text))
        return false;
    bool answer = false;
    guarded([&] { answer = protocol::cmdOf(Tminijson(text)) == protocol::number(Cmd::PollAnswer); },
            [](const QString&) {});
    return answer;
}

// Bytes of the link's code page as text; plain ASCII (every cipher text, most messages) reads
// back to itself, through the fast conversion.
QString wireText(QByteArrayView bytes) {
    return QtPrivate::isAscii(QLatin1StringView(bytes)) ? QString::fromLatin1(bytes)
                                                        : cp1252::decode(bytes.toByteArray());
}

// A log line: `prefix`, then the bytes as wireText() reads them, made in one piece.
QString wireLine(QStringView prefix, QByteArrayView bytes) {
    if (QtPrivate::isAscii(QLatin1StringView(bytes)))
        return prefix % QLatin1StringView(bytes);
    return prefix % cp1252::decode(bytes.toByteArray());
}

// The keep-alive poll, the same every time: made once.
const Tminijson& pollMessage() {
    static const Tminijson poll = protocol::message(Cmd::Poll);
    return poll;
}

} // namespace

LinkEngine::LinkEngine(Clock& clock, QObject* parent)
    : LinkEngine(clock, std::make_unique<TimerScheduler>(clock), nullptr, parent) {}

LinkEngine::LinkEngine(Clock& clock, Scheduler& scheduler, QObject* parent)
    : LinkEngine(clock, nullptr, &scheduler, parent) {}

// Tells a member function whether what it called destroyed the engine.
class LinkEngine::Alive : public AliveGuard {
public:
    explicit Alive(LinkEngine* engine) : AliveGuard(engine->alive_) {}
};

LinkEngine::LinkEngine(Clock& clock, std::unique_ptr<Scheduler> own, Scheduler* shared, QObject* parent)
    : QObject(parent), clock_(clock), ownScheduler_(std::move(own)), ws_(std::make_unique<WSocket>()) {
    Scheduler& scheduler = shared ? *shared : *ownScheduler_;
    qRegisterMetaType<veltra::LinkState>();
    protocol::setUpLinkCipher(crypt_); // the settings now, the key with each connect

    // Every entry from the event loop runs guarded: what escapes a handler is reported.
    const auto boundary = [this]<typename... Args>(void (LinkEngine::*handler)(Args...)) {
        return [this, handler](Args... args) {
            guarded([&] { (this->*handler)(args...); }, [this](const QString& m) { emit failure(m); });
        };
    };
    // A handler the size of a pointer: the scheduler keeps it, and copies it for each wake-up,
    // without an allocation.
    wake_ = scheduler.slot(
        [this] { guarded([this] { wake(); }, [this](const QString& m) { emit failure(m); }); });
    ws_->setLineSink(
        [](void* engine, const QByteArray& line) {
            auto* e = static_cast<LinkEngine*>(engine);
            guarded([&] { e->wsDataAvailable(line); }, [e](const QString& m) { emit e->failure(m); });
        },
        this);
    connect(ws_.get(), &WSocket::sessionConnected, this, boundary(&LinkEngine::wsSessionConnected));
    connect(ws_.get(), &WSocket::sessionClosed, this, boundary(&LinkEngine::wsSessionClosed));
    connect(ws_.get(), &WSocket::sendBufferEmptied, this, boundary(&LinkEngine::wsSendBufferEmptied));
}

LinkEngine::~LinkEngine() {
    AliveGuard::clearAll(alive_);
    wake_.reset();
    // The socket is destroyed after this body: its last events must not reach us.
    ws_->setLineSink(nullptr, nullptr);
    ws_->disconnect(this);
}

void LinkEngine::start(const QString& outboxDir) {
    startWith(outboxDir.isEmpty() ? nullptr : std::make_unique<Outbox>(outboxDir));
}

void LinkEngine::startWith(std::unique_ptr<Outbox> outbox) {
    isconnected_ = false;
    sending_ = false;
    receivequeue_.clear();
    queuedBytes_ = 0;
    dropped_ = 0;
    scanning_ = false;
    scanHeld_ = false;
    pendingStamps_.clear();
    pendingNotes_.clear();
    storeFailing_ = false;
    unreceipted_.clear();
    outbox_.reset();
    if (outbox) {
        outbox->open();
        outbox->empty();
        outbox_ = std::move(outbox);
    }
    trid_ = 0;
    pollingtakt_ = 3 * kSecond;
    timeoutpolling_ = 7 * kSecond;
    pollingMs_ = periodMs(pollingtakt_);
    timeoutMs_ = periodMs(timeoutpolling_);
    reschedule();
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
    return storeNewRow([&](qint32 trid) { outbox_->append(composeRow(entries, trid, clock_)); });
}

qint32 LinkEngine::composePrepared(OutboxRow& prepared) {
    return storeNewRow([&](qint32 trid) {
        stampNewRow(prepared, trid, clock_);
        outbox_->appendRestamped(prepared);
    });
}

template <typename StoreRow> qint32 LinkEngine::storeNewRow(StoreRow storeRow) {
    qint32 stored = 0;
    guarded(
        [&] {
            if (!outbox_ || !outbox_->isOpen())
                throw EOutboxError(u"the outbox is not open"_s);
            ++trid_;
            storeRow(trid_);
            stored = trid_;
        },
        [this](const QString& message) { log(u"Bereitstellungsfehler "_s + message); });
    if (stored != 0 && heard(HeardStored))
        emit rowStored(stored);
    return stored;
}

bool LinkEngine::sendMessage(const Tminijson& json) {
    bool result = false;
    // The frame is made in the thread's buffers, reused from one frame to the next.
    const bool keyed = crypt_.hasKey();
    QByteArray frame = takeBuffer(outgoingBuffers.frame);
    QByteArray plain = keyed ? takeBuffer(outgoingBuffers.plain) : QByteArray();
    frame.resize(0);
    plain.resize(0);
    // The message as it goes on the wire: its bytes in the link's code page (unkeyed, straight
    // into the frame), and those bytes read back as text for the log (every byte of the code
    // page reads back to itself).
    QByteArray& text = keyed ? plain : frame;
    text.append('{');
    cp1252::encodeAppend(json.membersView(), text);
    text.append('}');
    const bool logged = logWanted();
    // Only the log asks what kind of message it is.
    const LogLineKind kind =
        logged && protocol::isCmd(json, Cmd::Poll) ? LogLineKind::Poll : LogLineKind::Normal;
    QString textLine;
    if (logged) {
        textLine = wireText(text);
        log((kind == LogLineKind::Poll ? u"> alive >"_s : u">"_s) + textLine, kind);
    }
    guarded(
        [&] {
            if (keyed)
                crypt_.encryptAppend(plain, frame);
            frame.append(protocol::kEtx);
            if (logged)
                log(u">>"_s + (keyed ? QString::fromLatin1(frame.constData(), frame.size() - 1) : textLine),
                    kind);
            result = ws_->SendStr(frame) == frame.size();
        },
        [this](const QString& message) { log(u"Dosendjson exception: "_s + message); });
    const qsizetype frameRoom = frame.capacity();
    giveBack(outgoingBuffers.frame, std::move(frame), frameRoom);
    if (keyed) {
        const qsizetype plainRoom = plain.capacity();
        giveBack(outgoingBuffers.plain, std::move(plain), plainRoom);
    }
    return result;
}

bool LinkEngine::stampPending(qint64 rowid) const {
    const auto at = std::lower_bound(pendingStamps_.begin(), pendingStamps_.end(), rowid, rowidBefore);
    return at != pendingStamps_.end() && at->first == rowid;
}

// A wake-up of the scheduler: what is due now, then the next wake-up.
void LinkEngine::wake() {
    const qint64 now = clock_.monotonicMs();
    const qint64 late = wake_->lateMs();
    const bool stalled = isconnected_ && late > kStallMs;
    if (stalled) {
        // The engine could not run (a held event loop, a stalled machine): what the NSL sent
        // meanwhile is taken first, and the NSL gets its full time again from now, since its
        // silence could not be observed.
        const Alive guard(this);
        ws_->readPending();
        if (!guard)
            return;
        lastpollquit_ = std::max(lastpollquit_, now);
    }
    // The time the wake-up was armed for has come, whatever a manual clock says.
    const qint64 at = std::max(now, wake_->dueMs());
    const Alive self(this);
    // The tick and the scan read the wake-up's time and leave the next wake-up to its end.
    struct Waking {
        const Alive& self;
        LinkEngine* engine;
        qint64 nowWas;
        ~Waking() {
            if (self)
                engine->wakeNowMs_ = nowWas;
        }
    } waking{self, this, wakeNowMs_};
    wakeNowMs_ = now;
    const qint64 tickAt = nextTickMs();
    if (processRunning_ && tickAt >= 0 && (stalled || at >= tickAt)) {
        retryDue_ = at >= storeRetryMs_;
        processTick();
        if (!self)
            return;
    }
    if (sendRunning_ && (scanning_ || at >= nextScanMs_)) {
        scanOutbox();
        if (!self)
            return;
    }
    reschedule();
}

qint64 LinkEngine::nextTickMs() const {
    qint64 due = -1;
    const auto earliest = [&due](qint64 t) { due = due < 0 ? t : std::min(due, t); };
    if (!receivequeue_.isEmpty() || dropped_ > 0)
        earliest(lastTickMs_ + kProcessInterval);
    if (isconnected_) {
        const qint64 pollDue = lastpollsent_ + pollingMs_;
        const qint64 silenceDue = lastpollquit_ + timeoutMs_;
        // A poll held back by a full send buffer is looked at again at the tick's pace.
        earliest(std::max(tickAtOrAfter(pollDue), lastTickMs_ + kProcessInterval));
        earliest(tickAtOrAfter(silenceDue));
    }
    if (!pendingStamps_.empty() || !pendingNotes_.empty())
        earliest(std::max(tickAtOrAfter(storeRetryMs_), lastTickMs_ + kProcessInterval));
    return due;
}

qint64 LinkEngine::tickAtOrAfter(qint64 t) const {
    if (!sharedGrid_)
        return t;
    const qint64 past = ((t - tickPhaseMs_) % kProcessInterval + kProcessInterval) % kProcessInterval;
    return past == 0 ? t : t + kProcessInterval - past;
}

qint64 LinkEngine::nextWakeMs() const {
    return wake_->isArmed() ? wake_->dueMs() : -1;
}

void LinkEngine::reschedule() {
    qint64 due = -1;
    if (processRunning_)
        due = nextTickMs();
    if (sendRunning_ && isconnected_ && outbox_) {
        const qint64 scanDue = scanning_ ? monotonicNow() : nextScanMs_;
        due = due < 0 ? scanDue : std::min(due, scanDue);
    }
    if (due < 0)
        wake_->cancel();
    else
        wake_->wakeAt(due);
}

void LinkEngine::processTick() {
    const Alive self(this);
    // The tick happens at one time: its stages read the clock once.
    const qint64 now = monotonicNow();
    lastTickMs_ = now;
    // On the shared grid a late wake-up does not move the grid: the tick counts as the grid
    // point it was due at.
    if (sharedGrid_)
        lastTickMs_ = tickAtOrAfter(lastTickMs_ + 1) - kProcessInterval;

    // A flood that has ended is reported once, with its count.
    if (dropped_ > 0 && !droppedSinceTick_)
        logDropped();
    droppedSinceTick_ = false;

    // Store writes that failed earlier, when their retry is due.
    const bool retryDue = retryDue_ || lastTickMs_ >= storeRetryMs_;
    retryDue_ = false;
    if ((!pendingStamps_.empty() || !pendingNotes_.empty()) && retryDue) {
        flushWrites();
        if (!self)
            return;
    }

    // Stage 1: one received text.
    if (!receivequeue_.isEmpty()) {
        const QString text = receivequeue_.dequeue();
        queuedBytes_ -= text.size() * qint64(sizeof(QChar));
        lastpollquit_ = now;
        if (heard(HeardTexts))
            emit textReceived(text);
        if (!self)
            return;
        handleText(text);
        if (!self)
            return;
    }

    // Stage 2: the keep-alive poll.
    if (isconnected_ && ws_->bAllSent() && !sending_ && periodelapsed(now - lastpollsent_, pollingtakt_)) {
        lastpollsent_ = now;
        const bool sent = sendMessage(pollMessage());
        if (!self)
            return;
        if (sent) {
            tell(&MessageObserver::pollSent, &LinkEngine::pollSent, HeardPolls);
            if (!self)
                return;
        }
    }

    // Stage 3: the receiver-failure test.
    if (isconnected_ && periodelapsed(now - lastpollquit_, timeoutpolling_)) {
        log(u"Receiverausfall"_s);
        stopRunning();
        emit receiverFailure();
        return;
    }
    if (self && !waking())
        reschedule();
}

void LinkEngine::stopRunning() {
    processRunning_ = false;
    sendRunning_ = false;
    scanning_ = false;
    wake_->cancel();
}

void LinkEngine::handleText(const QString& text) {
    const Alive self(this);
    const Tminijson json(text);
    const qint32 cmd = protocol::cmdOf(json);
    const qint32 trid = json.getinteger(u"trid"_s);
    const bool pollAnswer = cmd == protocol::number(Cmd::PollAnswer);
    if (logWanted()) {
        log((pollAnswer ? u"< quit <"_s : u"<"_s) + json.tostring(),
            pollAnswer ? LogLineKind::Poll : LogLineKind::Normal);
        if (!self)
            return;
    }
    if (cmd == protocol::number(Cmd::PollAnswer)) {
        const qint64 roundTrip = clock_.monotonicMs() - lastpollsent_;
        tell(&MessageObserver::pollAnswered, &LinkEngine::pollAnswered, HeardPollAnswers, roundTrip);
    } else if (cmd == protocol::number(Cmd::Receipt))
        handleReceipt(trid, text);
    else if (cmd == protocol::number(Cmd::Ack))
        handleAcknowledgement(json, trid, text);
}

void LinkEngine::scanOutbox() {
    if (!isconnected_ || !outbox_ || !outbox_->isOpen() || sending_)
        return;
    if (!scanning_) {
        scanning_ = true;
        scanHeld_ = false;
        scanAfter_ = 0;
        const qint64 now = monotonicNow();
        if (scanPhaseMs_ < 0) {
            nextScanMs_ = now + kSendInterval;
        } else {
            while (nextScanMs_ <= now)
                nextScanMs_ += kSendInterval;
        }
    }
    const Alive self(this);
    runScanSlice();
    if (!self || waking())
        return;
    reschedule();
}

// Sends unsent rows, oldest first, for a slice of time; the scan ends at the last row, at a
// send buffer that still holds bytes, or at a link that is gone. The rows sent are stamped
// together at the end of the slice.
void LinkEngine::runScanSlice() {
    const Alive self(this);
    SliceTimer slice;
    bool more = true;
    QString readError;
    while (more && scanning_) {
        std::vector<OutboxRow> batch;
        if (!guarded([&] { batch = outbox_->unsentAfter(scanAfter_); },
                     [&](const QString& message) { readError = message; })) {
            scanning_ = false;
            break;
        }
        if (batch.size() < static_cast<std::size_t>(Outbox::kUnsentBatch))
            more = false;
        // The next batch is read only while half the slice is left: reading one costs time too.
        for (const OutboxRow& row : batch) {
            if (!isconnected_ || !ws_->bAllSent()) {
                // A link whose send buffer holds bytes takes no row; the scan goes on from here
                // once the kernel has taken them, or with the next scan.
                scanHeld_ = isconnected_;
                scanning_ = false;
                break;
            }
            scanAfter_ = row.rowid;
            if (stampPending(row.rowid))
                continue; // sent already; its stamp has yet to land
            sendrow(row);
            if (!self)
                return;
            if (slice.passed(kScanSliceNs)) {
                more = true;
                break;
            }
        }
        if (more && slice.passed(kScanSliceNs / 2))
            break;
    }
    if (!more)
        scanning_ = false;
    if (!pendingStamps_.empty() && monotonicNow() >= storeRetryMs_)
        flushWrites();
    if (!self)
        return;
    if (!readError.isEmpty())
        storeFailed(readError);
}

bool LinkEngine::sendrow(const OutboxRow& row) {
    if (!isconnected_ || !ws_->bAllSent() || sending_)
        return false;
    // `sending` is set back however the transmission ends.
    struct SendingFlag {
        bool& flag;
        explicit SendingFlag(bool& f) : flag(f) { flag = true; }
        ~SendingFlag() { flag = false; }
        SendingFlag(const SendingFlag&) = delete;
        SendingFlag& operator=(const SendingFlag&) = delete;
    } sendingFlag(sending_);

    // A link that dropped while the frame was handed over (the socket refused the write and
    // closed) did not carry the row, whatever count the socket reported: it stays unsent. A row
    // that went out is kept as sent until its stamp is in the store, so that it never goes twice.
    // The message is written into the thread's record, which keeps its room for the next row.
    Tminijson record = takeBuffer(outgoingBuffers.record);
    writeCmd102(row, record);
    const bool sent = sendMessage(record);
    const qsizetype recordRoom = record.membersView().size() * qsizetype(sizeof(QChar));
    giveBack(outgoingBuffers.record, std::move(record), recordRoom);
    if (sent && isconnected_ && outbox_) {
        const qint32 trid = row.TRID.value_or(0);
        const PendingStamp stamp{trid, clock_.now()};
        const auto at =
            std::lower_bound(pendingStamps_.begin(), pendingStamps_.end(), row.rowid, rowidBefore);
        if (at != pendingStamps_.end() && at->first == row.rowid)
            at->second = stamp;
        else
            pendingStamps_.insert(at, {row.rowid, stamp});
        const auto id = std::lower_bound(unreceipted_.begin(), unreceipted_.end(), trid);
        if (id == unreceipted_.end() || *id != trid)
            unreceipted_.insert(id, trid);
        return true;
    }
    return false;
}

// Writes what waits for the store: the sent stamps in one transaction, then the receipts and
// acknowledgements one by one. What fails stays and is tried again; the failure is reported
// once until everything has landed.
void LinkEngine::flushWrites() {
    if (!outbox_ || !outbox_->isOpen())
        return;
    const Alive self(this);
    QString error;
    if (!pendingStamps_.empty()) {
        // A slice usually sends one row: its one statement needs no transaction around it, nor
        // a list of stamps.
        const auto stamp = [&] {
            if (pendingStamps_.size() == 1) {
                outbox_->markSent(pendingStamps_.front().first, pendingStamps_.front().second.sentAt);
                return;
            }
            stampList_.clear();
            for (const auto& [rowid, p] : pendingStamps_)
                stampList_.emplace_back(rowid, p.sentAt);
            outbox_->markSentAll(stampList_);
        };
        if (guarded(stamp, [&](const QString& m) { error = m; })) {
            if (pendingStamps_.size() == 1) {
                const PendingStamp p = pendingStamps_.front().second;
                pendingStamps_.clear();
                if (!tell(&MessageObserver::rowSent, &LinkEngine::rowSent, HeardSent, p.trid, p.sentAt))
                    return;
            } else {
                // Taken whole: a handler may send rows meanwhile, whose stamps wait anew.
                std::vector<std::pair<qint64, PendingStamp>> landed;
                landed.swap(pendingStamps_);
                for (const auto& entry : landed) {
                    if (!tell(&MessageObserver::rowSent, &LinkEngine::rowSent, HeardSent, entry.second.trid,
                              entry.second.sentAt))
                        return;
                }
                if (pendingStamps_.empty()) {
                    landed.clear();
                    pendingStamps_.swap(landed); // its room, for the next stamps
                }
            }
        }
    }
    for (auto it = pendingNotes_.begin(); it != pendingNotes_.end();) {
        const PendingNote note = *it;
        bool found = false;
        const bool written = guarded(
            [&] {
                found = note.receipt ? outbox_->setReceipt(note.trid, note.at)
                                     : outbox_->setAcknowledgement(note.trid, note.at, note.quittime);
            },
            [&](const QString& m) { error = m; });
        if (!written) {
            ++it;
            continue;
        }
        it = pendingNotes_.erase(it);
        const bool logging = logWanted();
        const QString id = logging ? QString::number(note.trid) : QString();
        if (note.receipt) {
            if (logging)
                log(found ? u"Empfangsquittung "_s + id + u" wurde von NSL empfangen"_s
                          : u"TransportID "_s + id + u" nicht gefunden"_s);
            if (!self || !tell(&MessageObserver::receiptHandled, &LinkEngine::receiptHandled, HeardReceipts,
                               note.trid, found, note.at, note.text))
                return;
        } else {
            if (logging)
                log(found ? u"Asnychrone Quittung "_s + id + u" von der NSL empfangen"_s
                          : u"TransportID "_s + id + u" nicht gefunden"_s);
            if (!self || !tell(&MessageObserver::acknowledgementHandled, &LinkEngine::acknowledgementHandled,
                               HeardAcks, note.trid, note.quittime, found, note.at, note.text))
                return;
        }
        if (!self)
            return;
        it = pendingNotes_.begin(); // a handler may have changed the list
    }
    if (!error.isEmpty()) {
        storeFailed(error);
    } else if (pendingStamps_.empty() && pendingNotes_.empty() && storeFailing_) {
        storeFailing_ = false;
        outbox_->setLockWait(Outbox::kLockWaitMs);
    }
}

// A store that refuses a write: reported once per episode, retried, and the timers go on.
void LinkEngine::storeFailed(const QString& message) {
    storeRetryMs_ = clock_.monotonicMs() + kStoreRetryMs;
    if (storeFailing_)
        return;
    storeFailing_ = true;
    // Until the writes land, each retry waits only briefly for the lock and the timer tries
    // again: the event loop is not held while another program keeps the store.
    if (outbox_ && outbox_->isOpen())
        outbox_->setLockWait(kRetryLockWaitMs);
    emit failure(message);
}

void LinkEngine::handleReceipt(qint32 trid, const QString& text) {
    if (!outbox_ || !outbox_->isOpen())
        return;
    if (const auto id = std::lower_bound(unreceipted_.begin(), unreceipted_.end(), trid);
        id != unreceipted_.end() && *id == trid)
        unreceipted_.erase(id);
    pendingNotes_.push_back(PendingNote{true, trid, clock_.now(), 0, text});
    flushWrites();
}

void LinkEngine::handleAcknowledgement(const Tminijson& json, qint32 trid, const QString& text) {
    // Read before the lookup, also when no row is found; a time that does not read counts as 0.
    TDateTime quittime = 0;
    guarded([&] { quittime = json.getdatetime(u"quittime"_s); }, [&](const QString&) { quittime = 0; });
    if (!outbox_ || !outbox_->isOpen())
        return;
    pendingNotes_.push_back(PendingNote{false, trid, clock_.now(), quittime, text});
    flushWrites();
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
    const Alive self(this);
    const bool sent = sendMessage(pollMessage());
    // The first write may already have found the link gone (its closed event has run).
    if (!self || !isconnected_)
        return;
    if (sent) {
        tell(&MessageObserver::pollSent, &LinkEngine::pollSent, HeardPolls);
        if (!self || !isconnected_)
            return;
    }
    sendRunning_ = true;
    processRunning_ = true;
    // The tick grid: from now, or the shared grid point at or before now.
    tickPhaseMs_ = sharedGrid_ ? lastpollsent_ - ((lastpollsent_ % kProcessInterval) + kProcessInterval) %
                                                     kProcessInterval
                               : lastpollsent_;
    lastTickMs_ = tickPhaseMs_;
    nextScanMs_ = tickPhaseMs_ + (scanPhaseMs_ < 0 ? kSendInterval : scanPhaseMs_);
    scanning_ = false;
    scanHeld_ = false;
    unreceipted_.clear();
    reschedule();
    setLinkState(LinkState::Up);
    if (self && isconnected_)
        emit connected();
}

void LinkEngine::wsSessionClosed(quint16 /*errCode*/) {
    const bool wasConnected = isconnected_;
    isconnected_ = false;
    scanning_ = false;
    scanHeld_ = false;
    const Alive self(this);
    if (wasConnected) {
        log(u"Disconnected"_s);
        if (!self)
            return;
        if (dropped_ > 0)
            logDropped();
        if (!self)
            return;
        logUnreceipted();
        if (!self)
            return;
    }
    reschedule();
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
            const qsizetype size = frame.endsWith(protocol::kEtx) ? frame.size() - 1 : frame.size();
            if (size == 0)
                return;
            // A full queue drops what comes; the count is logged once the flood has passed.
            if (receivequeue_.size() >= kReceiveQueueTexts || queuedBytes_ >= kReceiveQueueBytes) {
                ++dropped_;
                droppedSinceTick_ = true;
                if (dropped_ == 1)
                    reschedule();
                return;
            }
            const QByteArrayView piece(frame.constData(), size);
            const bool logged = logWanted();
            // The text is read before its frame is logged, so that the line can tell a poll's
            // answer also when it came encrypted; a frame that cannot be read is logged all the
            // same, before its failure.
            QString text;
            std::exception_ptr unreadable;
            if (crypt_.hasKey()) {
                try {
                    text = decryptReceived(crypt_, QByteArray::fromRawData(piece.data(), piece.size()));
                } catch (...) {
                    unreadable = std::current_exception();
                }
                if (logged)
                    log(wireLine(u"<<", piece),
                        !unreadable && isPollAnswer(text) ? LogLineKind::Poll : LogLineKind::Normal);
            } else {
                text = wireText(piece);
                if (logged)
                    log(u"<<"_s + text, isPollAnswer(text) ? LogLineKind::Poll : LogLineKind::Normal);
            }
            if (unreadable)
                std::rethrow_exception(unreadable);
            queuedBytes_ += text.size() * qint64(sizeof(QChar));
            receivequeue_.enqueue(std::move(text));
            if (receivequeue_.size() == 1) {
                // The first text waits for the next tick of a timer that runs all along: the
                // tick after the last one that has passed, not a whole period from now. A text
                // read in the sweep of a grid point came before that point, and is taken there.
                qint64 now = clock_.monotonicMs();
                if (sharedGrid_) {
                    const qint64 sweep = ws_->sweepPointMs();
                    if (sweep >= 0)
                        now = std::min(now, sweep - 1);
                }
                const qint64 sincePhase = now - tickPhaseMs_;
                const qint64 passedTick =
                    now - ((sincePhase % kProcessInterval) + kProcessInterval) % kProcessInterval;
                lastTickMs_ = std::max(lastTickMs_, passedTick);
                reschedule();
            }
        },
        [this](const QString& message) {
            log(u"Dataavail exception: "_s + message);
            emit receiveFailed(message);
        });
}

void LinkEngine::wsSendBufferEmptied() {
    if (!scanHeld_)
        return;
    scanHeld_ = false;
    if (!isconnected_ || !sendRunning_ || scanning_ || !outbox_ || !outbox_->isOpen())
        return;
    // The held scan goes on after the last row it passed, on the next turn of the loop.
    scanning_ = true;
    reschedule();
}

void LinkEngine::logDropped() {
    const qint64 count = dropped_;
    dropped_ = 0;
    log(u"Empfangspuffer voll: "_s + QString::number(count) + u" Telegramme verworfen"_s);
}

// Rows the link carried that the NSL never confirmed: sent into a link that was already dead,
// or to an NSL that stopped reading.
void LinkEngine::logUnreceipted() {
    if (unreceipted_.empty())
        return;
    QStringList ids;
    for (const qint32 trid : unreceipted_) {
        if (ids.size() == kUnreceiptedNamed)
            break;
        ids << QString::number(trid);
    }
    const qsizetype count = static_cast<qsizetype>(unreceipted_.size());
    QString line = u"Ohne Empfangsquittung: "_s + QString::number(count) +
                   u" gesendete Meldungen (TransportID "_s + ids.join(u", "_s);
    if (count > ids.size())
        line += u" und "_s + QString::number(count - ids.size()) + u" weitere"_s;
    line += u')';
    unreceipted_.clear();
    log(line);
}

namespace {

// The interval test with the local time asked for only when the daylight-saving exception
// needs it (a span of about an hour), so that a tick costs no time-zone lookup.
template <typename NowLocal>
bool elapsedOutsideDstJump(TDateTime elapsed, TDateTime period, NowLocal&& nowLocalFn) {
    if (elapsed < period)
        return false;
    // A span of one hour, plus or minus ten minutes, in the early hours of a late Sunday in
    // March or October reads as the clock's daylight-saving jump, not as time that passed.
    // Compared in whole milliseconds, the resolution of the date-time type.
    const double spanMs = std::round(std::fabs(elapsed) * kMsecsPerDay);
    const bool aboutOneHour = spanMs >= 50.0 * 60000.0 && spanMs <= 70.0 * 60000.0;
    if (!aboutOneHour)
        return true;
    const TDateTime nowLocal = nowLocalFn();
    const DateTimeParts now = decodeDateTime(nowLocal);
    const bool sunday = dayOfWeek(nowLocal) == 7;
    const bool changeMonth = now.month == 3 || now.month == 10;
    const bool lateInMonth = now.day > 20;
    const bool earlyHours = now.hour >= 1 && now.hour <= 4;
    return !(sunday && changeMonth && lateInMonth && earlyHours);
}

} // namespace

bool LinkEngine::periodelapsed(TDateTime elapsed, TDateTime period, TDateTime nowLocal) {
    return elapsedOutsideDstJump(elapsed, period, [nowLocal] { return nowLocal; });
}

// The engine's spans come from the monotonic clock; they are compared in days like the
// periods, both converted from whole milliseconds the same way so that equal spans compare equal.
bool LinkEngine::periodelapsed(qint64 sinceMs, TDateTime period) const {
    const double periodMs = std::round(period * kMsecsPerDay);
    return elapsedOutsideDstJump(static_cast<double>(sinceMs) / kMsecsPerDay, periodMs / kMsecsPerDay,
                                 [this] { return clock_.now(); });
}

void LinkEngine::setLinkState(LinkState state) {
    if (state_ == state)
        return;
    state_ = state;
    emit linkStateChanged(state_);
}

// Lines nobody listens to are not made: a driver without a window (a load run) leaves them out.
// An engine that never had a listener knows it from a flag; asking the connection list costs a
// look into the object's private data, several times a message for each of a thousand engines.
bool LinkEngine::logWanted() const {
    if (!heard(HeardLog))
        return false;
    static const QMetaMethod signal = QMetaMethod::fromSignal(&LinkEngine::logLine);
    return isSignalConnected(signal);
}

void LinkEngine::connectNotify(const QMetaMethod& signal) {
    static const std::pair<QMetaMethod, Heard> heardSignals[] = {
        {QMetaMethod::fromSignal(&LinkEngine::logLine), HeardLog},
        {QMetaMethod::fromSignal(&LinkEngine::textReceived), HeardTexts},
        {QMetaMethod::fromSignal(&LinkEngine::rowStored), HeardStored},
        {QMetaMethod::fromSignal(&LinkEngine::rowSent), HeardSent},
        {QMetaMethod::fromSignal(&LinkEngine::receiptHandled), HeardReceipts},
        {QMetaMethod::fromSignal(&LinkEngine::acknowledgementHandled), HeardAcks},
        {QMetaMethod::fromSignal(&LinkEngine::pollSent), HeardPolls},
        {QMetaMethod::fromSignal(&LinkEngine::pollAnswered), HeardPollAnswers},
    };
    for (const auto& [method, bit] : heardSignals) {
        if (signal == method)
            heard_ |= bit;
    }
    QObject::connectNotify(signal);
}

// A message event to the observer, then as a signal once something has connected to it.
// False when a receiver destroyed the engine.
template <typename... Params, typename... Args>
bool LinkEngine::tell(void (MessageObserver::*observed)(Params...), void (LinkEngine::*signal)(Params...),
                      Heard signalBit, const Args&... args) {
    const Alive self(this);
    if (observer_ != nullptr) {
        (observer_->*observed)(args...);
        if (!self)
            return false;
    }
    if (heard(signalBit))
        (this->*signal)(args...); // the signal sent
    return bool(self);
}

void LinkEngine::log(const QString& text, LogLineKind kind) {
    emit logLine(text, kind);
}

} // namespace veltra
