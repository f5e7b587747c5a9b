#pragma once

#include "Clock.h"
#include "DateTime.h"
#include "MessageEntries.h"
#include "OutboxRow.h"
#include "TAESEncryption.h"
#include "Tminijson.h"

#include <QObject>
#include <QQueue>
#include <QString>
#include <QStringList>
#include <QTimer>
#include <memory>

namespace veltra {

class Outbox;
class WSocket;

// The enabled states of the four link buttons.
struct LinkButtons {
    bool connect = true;     // "Verbinden"
    bool disconnect = false; // "Trennen"
    bool send = false;       // "Senden"
    bool clear = true;       // "Clear"
    bool operator==(const LinkButtons&) const = default;
};

// The link engine: session, keep-alive, receive queue, outbox transmission, receipts and
// acknowledgements. It owns the socket `ws`, the cipher `crypt`, the timers and the outbox,
// takes the operator's entries as plain values and reports by signals: log lines (the text
// only; the window stamps them), the four buttons' states, and failures that escaped a handler.
// Everything runs on the thread of the event loop.
class LinkEngine : public QObject {
    Q_OBJECT
public:
    explicit LinkEngine(Clock& clock = SystemClock::instance(), QObject* parent = nullptr);
    ~LinkEngine() override;

    // Creation, engine side: link state, receive lists, outbox opened in `outboxDir` and
    // emptied, trid 0, periods 3 s and 7 s. Raises EOutboxError when the outbox cannot be
    // opened or emptied (the rest is then not done). Without an outbox directory (empty text)
    // the engine runs without an outbox.
    void FormCreate(const QString& outboxDir);

    // "Verbinden": acted on only while the socket is closed; errors end it silently.
    void btnConnectClick(const QString& keyText, const QString& addr, const QString& port);
    // "Trennen": closes after the current event when connected.
    void btnDisconnectClick();
    // "Senden": composes one outbox row; a store failure is logged "Bereitstellungsfehler ...".
    void btnSendClick(const MessageEntries& entries);

    // The send procedure: true when the socket took the whole frame.
    bool Dosendjson(const Tminijson& json);

    // One processing tick (receive one text, poll, silence test), one outbox scan.
    void processtimerTimer();
    void sendtimerTimer();

    // The interval test. `nowLocal` supplies the weekday, month, day and hour of the
    // daylight-saving exception.
    static bool periodelapsed(TDateTime elapsed, TDateTime period, TDateTime nowLocal);

    // State, for the window and for tests.
    bool isconnected() const { return isconnected_; }
    bool sending() const { return sending_; }
    qint32 trid() const { return trid_; }
    const QQueue<QString>& receivequeue() const { return receivequeue_; }
    LinkButtons buttons() const { return buttons_; }
    bool processtimerActive() const;
    bool sendtimerActive() const;
    WSocket& ws() { return *ws_; }
    TAESEncryption& crypt() { return crypt_; }
    Outbox* outbox() { return outbox_.get(); }
    Clock& clock() const { return clock_; }

signals:
    void logLine(const QString& text);
    void buttonsChanged(const veltra::LinkButtons& buttons);
    void failure(const QString& message); // a failure that escaped a handler

private:
    void wsSessionConnected(quint16 errCode);
    void wsSessionClosed(quint16 errCode);
    void wsDataAvailable();
    void sendrow(const OutboxRow& row);
    void handleReceipt(qint32 trid);
    void handleAcknowledgement(const Tminijson& json, qint32 trid);
    void setButtons(const LinkButtons& b);
    void log(const QString& text);
    bool periodelapsed(qint64 sinceMs, TDateTime period) const;

    Clock& clock_;
    std::unique_ptr<WSocket> ws_;
    TAESEncryption crypt_;
    std::unique_ptr<Outbox> outbox_;
    QTimer processtimer_;
    QTimer sendtimer_;

    bool isconnected_ = false;
    bool sending_ = false;
    qint64 lastpollsent_ = 0; // monotonic ms
    qint64 lastpollquit_ = 0; // monotonic ms
    TDateTime pollingtakt_ = 3 * kSecond;
    TDateTime timeoutpolling_ = 7 * kSecond;
    QQueue<QString> receivequeue_;
    QStringList buff_;
    qint32 trid_ = 0;
    LinkButtons buttons_;
};

} // namespace veltra
