#pragma once

#include <QByteArray>
#include <QList>
#include <QObject>
#include <QString>
#include <QStringList>

class QTcpServer;
class QTcpSocket;

namespace veltra::test {

// One frame the fake NSL received: the bytes up to (not including) an ETX.
struct NslFrame {
    int connection = 0; // 1 for the first client accepted, 2 for the second, ...
    QByteArray bytes;   // as they came off the wire
    QString text;       // in the link's code page, decrypted first when the fake holds a key
    QString error;      // why decryption failed (text is then empty)
    int cmd = -1;       // "cmd" of a JSON object text, -1 when there is none
    qint64 trid = -1;   // "trid" likewise
};

// The NSL side for network tests: a QTcpServer on 127.0.0.1 with a port of the system's
// choosing. It records every frame of every client, and can answer polls, send receipts and
// acknowledgements, send any bytes, close or abort the client and stop reading. Its cipher is
// written against OpenSSL directly, so that it checks the program's cipher instead of
// mirroring it. Actions address the current client, the one accepted last.
class FakeNsl : public QObject {
    Q_OBJECT
public:
    explicit FakeNsl(QObject* parent = nullptr);
    ~FakeNsl() override;

    quint16 port() const;
    QString portText() const;

    // A local port on which nothing listens: a connection there is refused.
    static quint16 closedPort();

    // 16 key bytes: frames in both directions are encrypted; empty: plain text.
    void setKey(const QByteArray& key);

    // Scripted replies, all off at the start.
    void setAnswerPolls(bool on);  // {"cmd":101} for every cmd 100
    void setSendReceipts(bool on); // {"cmd":103,"trid":N} for every cmd 102
    // {"cmd":104,"trid":N,"quittime":quittime} for every cmd 102, after the receipt if any.
    void setSendAcknowledgements(bool on, const QString& quittime = QString());

    bool hasClient() const; // the current client is connected
    int connectionCount() const;

    void sendRaw(const QByteArray& bytes);
    void sendFrame(const QString& text); // code page (encrypted when keyed), then ETX
    void sendPollAnswer();
    void sendReceipt(qint64 trid);
    void sendAcknowledgement(qint64 trid, const QString& quittime);
    void closeClient(); // orderly close after what was sent
    void abortClient(); // reset at once
    // Stops taking bytes off the socket, so that the client's data backs up; resume reads
    // what waited.
    void pauseReading();
    void resumeReading();

    const QList<NslFrame>& frames() const { return frames_; }
    QList<NslFrame> framesWithCmd(int cmd) const;
    int count(int cmd) const;
    QStringList texts() const;
    void clearFrames();

    // Event-loop waits for what the client does (true when it happened in time).
    bool waitForClient(int timeoutMs = 5000);
    bool waitForFrames(int n, int timeoutMs = 5000); // at least n frames in all
    bool waitForCmd(int cmd, int n, int timeoutMs = 5000);
    bool waitForClientGone(int timeoutMs = 5000); // the current client has closed

    // The cipher text the program expects: Base64 of a random IV and the AES-128-CBC blocks
    // of `plain` with PKCS#7 padding.
    static QByteArray encrypt(const QByteArray& key, const QByteArray& plain);
    // Decrypts such a text; on failure returns an empty array and sets `error`.
    static QByteArray decrypt(const QByteArray& key, const QByteArray& base64, QString* error);

signals:
    void frameReceived(const veltra::test::NslFrame& frame);

private:
    struct Client;
    void onNewConnection();
    void readClient(Client* client);
    void handleFrame(Client* client, const QByteArray& bytes);
    void sendFrameTo(Client* client, const QString& text);
    Client* current() const;

    QTcpServer* server_ = nullptr;
    QList<Client*> clients_;
    QList<NslFrame> frames_;
    QByteArray key_;
    bool answerPolls_ = false;
    bool sendReceipts_ = false;
    bool sendAcknowledgements_ = false;
    QString quittime_;
};

} // namespace veltra::test
