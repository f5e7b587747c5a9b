#pragma once

#include "Clock.h"
#include "DateTime.h"
#include "LogLineKind.h"
#include "MessageEntries.h"
#include "MessageKind.h"
#include "OutboxRow.h"
#include "TAESEncryption.h"
#include "Tminijson.h"

#include <QObject>
#include <QQueue>
#include <QString>
#include <QTimer>
#include <memory>

namespace veltra {

class Outbox;
class WSocket;

// The link engine: session, keep-alive, receive queue, outbox transmission, receipts and
// acknowledgements. It owns the socket `ws`, the cipher `crypt`, the timers and the outbox,
// takes the operator's entries as plain values and reports by signals: log lines (the text
// and whether it belongs to the keep-alive polls; a front end stamps them), the link's state, typed events
// for drivers without a window, and failures that escaped a handler. Everything runs on the thread of the
// event loop.
class LinkEngine : public QObject {
    Q_OBJECT
public:
    explicit LinkEngine(Clock& clock = SystemClock::instance(), QObject* parent = nullptr);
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

    // The send procedure: true when the socket took the whole frame.
    bool sendMessage(const Tminijson& json);

    // One processing tick (receive one text, poll, silence test); one outbox scan.
    void processTick();
    void scanOutbox();

    // The interval test. `nowLocal` supplies the weekday, month, day and hour of the
    // daylight-saving exception.
    static bool periodelapsed(TDateTime elapsed, TDateTime period, TDateTime nowLocal);

    // State, for front ends and for tests.
    LinkState linkState() const { return state_; }
    bool isconnected() const { return isconnected_; }
    bool sending() const { return sending_; }
    qint32 trid() const { return trid_; }
    const QQueue<QString>& receivequeue() const { return receivequeue_; }
    bool processtimerActive() const;
    bool sendtimerActive() const;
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
    void receiptHandled(qint32 trid, bool found);
    // `quittime` is 0 when the message carries none or one that does not read.
    void acknowledgementHandled(qint32 trid, veltra::TDateTime quittime, bool found);
    void textReceived(const QString& text);     // each received text (decrypted) before its handling
    void receiveFailed(const QString& message); // a frame that could not be read
    void failure(const QString& message);       // a failure that escaped a handler

private:
    void wsSessionConnected(quint16 errCode);
    void wsSessionClosed(quint16 errCode);
    void wsDataAvailable(const QByteArray& frame);
    void sendrow(const OutboxRow& row);
    void handleText(const QString& text);
    void handleReceipt(qint32 trid);
    void handleAcknowledgement(const Tminijson& json, qint32 trid);
    void setLinkState(LinkState state);
    void log(const QString& text, LogLineKind kind = LogLineKind::Normal);
    bool periodelapsed(qint64 sinceMs, TDateTime period) const;

    Clock& clock_;
    std::unique_ptr<WSocket> ws_;
    TAESEncryption crypt_;
    std::unique_ptr<Outbox> outbox_;
    QTimer processtimer_;
    QTimer sendtimer_;

    LinkState state_ = LinkState::Closed;
    bool isconnected_ = false;
    bool sending_ = false;
    qint64 lastpollsent_ = 0; // monotonic ms
    qint64 lastpollquit_ = 0; // monotonic ms
    TDateTime pollingtakt_ = 3 * kSecond;
    TDateTime timeoutpolling_ = 7 * kSecond;
    QQueue<QString> receivequeue_;
    qint32 trid_ = 0;
};

} // namespace veltra
