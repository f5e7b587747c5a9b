#pragma once

#include "AliveGuard.h"
#include "Clock.h"
#include "DateTime.h"
#include "LogLineKind.h"
#include "MessageEntries.h"
#include "MessageKind.h"
#include "OutboxRow.h"
#include "TAESEncryption.h"
#include "Tminijson.h"

#include <QObject>
#include <QString>
#include <QStringList>
#include <array>
#include <cmath>
#include <deque>
#include <memory>
#include <vector>

namespace veltra {

class Outbox;
class Scheduler;
class WakeSlot;
class WSocket;

// Received texts waiting for the processing tick, oldest first. The first few sit in the queue
// itself, where taking one touches nothing else (a link usually holds one or two); more go to
// blocks, so that a queue of a hundred thousand texts never moves all of them at once to grow.
class TextQueue {
public:
    bool isEmpty() const { return inline_ == 0; } // the blocks hold texts only behind full slots
    qsizetype size() const { return qsizetype(inline_) + (more_ ? qsizetype(more_->size()) : 0); }
    const QString& head() const { return slots_[head_]; }
    void enqueue(QString text) {
        if (inline_ < kSlots && (!more_ || more_->empty())) {
            slots_[(head_ + inline_) % kSlots] = std::move(text);
            ++inline_;
            return;
        }
        if (!more_)
            more_ = std::make_unique<std::deque<QString>>();
        more_->push_back(std::move(text));
    }
    QString dequeue() {
        QString text = std::move(slots_[head_]);
        slots_[head_] = QString();
        head_ = (head_ + 1) % kSlots;
        --inline_;
        if (more_ && !more_->empty()) {
            slots_[(head_ + inline_) % kSlots] = std::move(more_->front());
            more_->pop_front();
            ++inline_;
        }
        return text;
    }
    void clear() {
        for (QString& s : slots_)
            s = QString();
        head_ = 0;
        inline_ = 0;
        more_.reset();
    }
    QStringList texts() const {
        QStringList all;
        for (std::size_t i = 0; i < inline_; ++i)
            all << slots_[(head_ + i) % kSlots];
        if (more_)
            all << QStringList(more_->begin(), more_->end());
        return all;
    }

private:
    static constexpr std::size_t kSlots = 4;
    std::array<QString, kSlots> slots_;
    std::size_t head_ = 0;   // the oldest text's slot
    std::size_t inline_ = 0; // texts in the slots
    std::unique_ptr<std::deque<QString>> more_;
};

// The link engine: session, keep-alive, receive queue, outbox transmission, receipts and
// acknowledgements. It owns the socket `ws`, the cipher `crypt`, the timers and the outbox,
// takes the operator's entries as plain values and reports by signals: log lines (the text
// and whether it belongs to the keep-alive polls; a front end stamps them), the link's state, typed events
// for drivers without a window, and failures that escaped a handler. Everything runs on the thread of the
// event loop.
//
// The engine never ticks idly: its one wake-up (from the scheduler it was given) is armed for
// the next thing due: a text waiting in the receive queue (one per 10 ms), the next poll, the
// silence limit, the outbox scan (every second) or the next slice of a scan in progress. Work
// that could hold the event loop (a scan over many rows, a flood of received frames) is cut
// into slices of a few milliseconds.
class LinkEngine : public QObject {
    Q_OBJECT
public:
    // A listener for the events of every message, called as a plain function before the signal of
    // the same event: a driver of thousands of engines spares a signal's dispatch per event (the
    // signals are then sent only once something has been connected to them). Its calls may do
    // what a signal's handler may, destroying the engine included.
    class MessageObserver {
    public:
        virtual ~MessageObserver() = default;
        virtual void rowSent(qint32 trid, TDateTime sentAt) = 0;
        virtual void receiptHandled(qint32 trid, bool found, TDateTime receivedAt, const QString& text) = 0;
        virtual void acknowledgementHandled(qint32 trid, TDateTime quittime, bool found,
                                            TDateTime acknowledgedAt, const QString& text) = 0;
        virtual void pollSent() = 0;
        virtual void pollAnswered(qint64 roundTripMs) = 0;
    };

    explicit LinkEngine(Clock& clock = SystemClock::instance(), QObject* parent = nullptr);
    // With a shared scheduler (many engines in one program); it must outlive the engine.
    LinkEngine(Clock& clock, Scheduler& scheduler, QObject* parent = nullptr);
    ~LinkEngine() override;

    // Start: link state, receive queue, outbox opened in `outboxDir` and emptied, trid 0,
    // periods 3 s and 7 s. Raises EOutboxError when the outbox cannot be opened or emptied (the
    // rest is then not done). Without an outbox directory (empty text) the engine runs without
    // an outbox.
    void start(const QString& outboxDir);
    // Start with an outbox of the caller's choosing (a file of its own or one in memory), opened
    // and emptied here; null runs without an outbox.
    void startWith(std::unique_ptr<Outbox> outbox);

    // Opens the link to the NSL at `addr`:`port`, keyed when `keyText` is not empty. Acted on
    // only while the socket is closed. A refused key or an address or port that cannot be used
    // ends it with connectFailed and no log line.
    void connectTo(const QString& keyText, const QString& addr, const QString& port);
    // Closes the link after the current event when connected.
    void disconnectFromNsl();
    // Composes one outbox row from the entries and returns its trid; a store failure is logged
    // "Bereitstellungsfehler ..." and gives 0.
    qint32 compose(const MessageEntries& entries);
    // The same for a row made once by rowFromEntries() of entries that do not change: it gets
    // its TRID and times here, in place, and is then the row compose() makes of those entries.
    // The caller keeps it for the next message (a copy would touch every text it holds).
    qint32 composePrepared(OutboxRow& prepared);

    // Where the outbox scans fall. By default the first scan comes a second after the link is up
    // and each later one a second after the previous one started. With `firstScanMs` >= 0 the
    // first scan comes that many ms after the link is up and the later ones keep to a fixed
    // one-second grid from it (a scan that could not run on its time makes the grid skip ahead,
    // never bunch up). Load runs use it to send their rows away from the polls and just before a
    // processing tick, so an answer is taken at the tick that follows it rather than queueing
    // behind a poll answer.
    void setScanPhase(qint64 firstScanMs) { scanPhaseMs_ = firstScanMs; }
    // Where the processing ticks fall. By default on a 10 ms grid from the moment the link came
    // up. On the shared grid they fall on the multiples of 10 ms of the monotonic clock, and the
    // polls, the silence test and store retries wait for the tick at or after their time (as they
    // would with a timer that ticks all along); the scans count from the grid point at or before
    // the link came up. Every engine of a program on the shared grid then wakes at the same few
    // times of each 10 ms, so a load run with thousands of links wakes a few hundred times a
    // second instead of on nearly every millisecond.
    void setSharedTickGrid(bool on) { sharedGrid_ = on; }

    // The send procedure: true when the socket took the whole frame.
    bool sendMessage(const Tminijson& json);

    // One processing tick (receive one text, poll, silence test, retry of store writes that
    // failed); one slice of the outbox scan, starting a scan when none is under way.
    void processTick();
    void scanOutbox();

    // Null takes it away; it must outlive the engine or be taken away first.
    void setMessageObserver(MessageObserver* observer) { observer_ = observer; }

    // Bounds of the receive queue: past either, received frames are dropped and counted.
    static constexpr qsizetype kReceiveQueueTexts = 100'000;
    static constexpr qint64 kReceiveQueueBytes = 16 << 20;

    // The interval test. `nowLocal` supplies the weekday, month, day and hour of the
    // daylight-saving exception.
    static bool periodelapsed(TDateTime elapsed, TDateTime period, TDateTime nowLocal);

    // State, for front ends and for tests.
    LinkState linkState() const { return state_; }
    bool isconnected() const { return isconnected_; }
    bool sending() const { return sending_; }
    qint32 trid() const { return trid_; }
    const TextQueue& receivequeue() const { return receivequeue_; }
    bool processtimerActive() const { return processRunning_; }
    bool sendtimerActive() const { return sendRunning_; }
    bool scanInProgress() const { return scanning_; }
    // Rows sent whose sent stamp has not reached the store yet; store writes waiting for a retry.
    int stampsPending() const { return static_cast<int>(pendingStamps_.size()); }
    int notesPending() const { return static_cast<int>(pendingNotes_.size()); }
    // When the engine wakes next (monotonic ms), or -1 when it sleeps until an event.
    qint64 nextWakeMs() const;
    WSocket& ws() { return *ws_; }
    TAESEncryption& crypt() { return crypt_; }
    Outbox* outbox() { return outbox_.get(); }
    Clock& clock() const { return clock_; }

signals:
    void logLine(const QString& text, veltra::LogLineKind kind);
    void linkStateChanged(veltra::LinkState state);
    void connected();                          // link up (after the first poll went out)
    void closed();                             // link down (also after a failed attempt)
    void connectFailed(const QString& reason); // refused, unreachable, unresolvable, bad port/key
    void pollSent();
    void pollAnswered(qint64 roundTripMs); // a cmd 101 handled; monotonic ms since the last poll
    void receiverFailure();                // "Receiverausfall"
    void rowStored(qint32 trid);
    void rowSent(qint32 trid, veltra::TDateTime sentAt);
    // `receivedAt` is the time written as the row's AnkunftNSL (when `found`); `text` is the
    // receipt as received (decrypted), so that a listener need not read it again.
    void receiptHandled(qint32 trid, bool found, veltra::TDateTime receivedAt,
                        const QString& text = QString());
    // `quittime` is 0 when the message carries none or one that does not read; it is written as
    // the row's QuitSentNSL, and `acknowledgedAt` as its QuitbyNSL (when `found`); `text` as above.
    void acknowledgementHandled(qint32 trid, veltra::TDateTime quittime, bool found,
                                veltra::TDateTime acknowledgedAt, const QString& text = QString());
    void textReceived(const QString& text);     // each received text (decrypted) before its handling
    void receiveFailed(const QString& message); // a frame that could not be read
    void failure(const QString& message);       // a failure that escaped a handler

protected:
    void connectNotify(const QMetaMethod& signal) override;

private:
    struct PendingStamp {
        qint32 trid;
        TDateTime sentAt;
    };
    // A receipt or an acknowledgement waiting to be written.
    struct PendingNote {
        bool receipt;
        qint32 trid;
        TDateTime at;
        TDateTime quittime;
        QString text; // as received
    };

    LinkEngine(Clock& clock, std::unique_ptr<Scheduler> own, Scheduler* shared, QObject* parent);
    void wake();
    void reschedule();
    bool sendrow(const OutboxRow& row);
    template <typename StoreRow> qint32 storeNewRow(StoreRow storeRow);
    bool stampPending(qint64 rowid) const; // sent, its stamp not yet in the store
    void runScanSlice();
    void flushWrites();
    void storeFailed(const QString& message);
    void logDropped();
    void logUnreceipted();
    void stopRunning();
    void wsSessionConnected(quint16 errCode);
    void wsSessionClosed(quint16 errCode);
    void wsDataAvailable(const QByteArray& frame);
    void wsSendBufferEmptied();
    void handleText(const QString& text);
    void handleReceipt(qint32 trid, const QString& text);
    void handleAcknowledgement(const Tminijson& json, qint32 trid, const QString& text);
    void setLinkState(LinkState state);
    void log(const QString& text, LogLineKind kind = LogLineKind::Normal);
    class Alive;
    AliveGuard* alive_ = nullptr; // the innermost guard of the calls under way

    bool logWanted() const; // someone is connected to logLine
    // The signals that something was connected to at some time, a bit each: until then nothing
    // listens, and that is known without a look into the object's connection list (which a
    // signal sent to nobody takes too).
    enum Heard : quint8 {
        HeardLog = 1,
        HeardTexts = 2,
        HeardStored = 4,
        HeardSent = 8,
        HeardReceipts = 16,
        HeardAcks = 32,
        HeardPolls = 64,
        HeardPollAnswers = 128
    };
    quint8 heard_ = 0;
    bool heard(Heard signal) const { return (heard_ & signal) != 0; }
    MessageObserver* observer_ = nullptr;
    template <typename... Params, typename... Args>
    bool tell(void (MessageObserver::*observed)(Params...), void (LinkEngine::*signal)(Params...),
              Heard signalBit, const Args&... args);
    bool periodelapsed(qint64 sinceMs, TDateTime period) const;
    qint64 nextTickMs() const;
    qint64 tickAtOrAfter(qint64 t) const; // on the shared grid; `t` itself otherwise

    // What every wake-up, tick and text looks at comes first, in as few cache lines as it
    // takes: a load run wakes thousands of engines, each cold in the cache.
    Clock& clock_;
    std::unique_ptr<Scheduler> ownScheduler_;
    std::unique_ptr<WakeSlot> wake_;
    std::unique_ptr<WSocket> ws_;
    std::unique_ptr<Outbox> outbox_;
    bool processRunning_ = false; // the processing tick is on
    bool sendRunning_ = false;    // the outbox scan is on
    bool sharedGrid_ = false;     // the ticks fall on multiples of 10 ms of the monotonic clock
    bool scanning_ = false;       // a scan is under way; its next slice runs on the next turn
    bool scanHeld_ = false;       // the scan stopped at a full send buffer; it goes on once empty
    bool isconnected_ = false;
    bool sending_ = false;
    bool retryDue_ = false; // the wake-up armed for the retry has come
    bool droppedSinceTick_ = false;
    bool storeFailing_ = false; // a failure of the store was reported and has not ended yet
    LinkState state_ = LinkState::Closed;
    qint32 trid_ = 0;
    qint64 lastTickMs_ = 0;   // monotonic ms of the last processing tick
    qint64 tickPhaseMs_ = 0;  // the processing ticks fall on this time plus multiples of 10 ms
    qint64 nextScanMs_ = 0;   // when the next scan starts
    qint64 scanPhaseMs_ = -1; // the first scan's delay on a fixed grid; -1: a second after each
    qint64 scanAfter_ = 0;    // the scan goes on after this rowid
    qint64 storeRetryMs_ = 0;
    qint64 wakeNowMs_ = -1; // the clock as the wake-up under way read it, -1 outside one
    bool waking() const { return wakeNowMs_ >= 0; } // in a wake-up, which arms the next one at its end
    // The monotonic time: in a wake-up the one it read, so that its stages read the clock once.
    qint64 monotonicNow() const { return wakeNowMs_ >= 0 ? wakeNowMs_ : clock_.monotonicMs(); }
    qint64 queuedBytes_ = 0;
    qint64 dropped_ = 0;      // frames dropped in the current episode
    qint64 lastpollsent_ = 0; // monotonic ms
    qint64 lastpollquit_ = 0; // monotonic ms
    TDateTime pollingtakt_ = 3 * kSecond;
    TDateTime timeoutpolling_ = 7 * kSecond;
    // The same in whole milliseconds, for the wake-ups.
    static qint64 periodMs(TDateTime period) {
        return static_cast<qint64>(std::round(period * kMsecsPerDay));
    }
    qint64 pollingMs_ = periodMs(pollingtakt_);
    qint64 timeoutMs_ = periodMs(timeoutpolling_);
    // Sent, stamp not yet written, by rowid ascending. A flat list: a slice usually sends one row,
    // and its room is kept, where a map would allocate a node per row.
    std::vector<std::pair<qint64, PendingStamp>> pendingStamps_;
    std::vector<qint32> unreceipted_; // rows sent on this link without a receipt yet, ascending
    TextQueue receivequeue_;
    std::deque<PendingNote> pendingNotes_;
    TAESEncryption crypt_;
    std::vector<std::pair<qint64, TDateTime>> stampList_; // several stamps for the store, its room kept
};

} // namespace veltra
