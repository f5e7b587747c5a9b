// The NSL peer in this process: its options, and its answers over real sockets on 127.0.0.1.
#include "CodePage.h"
#include "DateTime.h"
#include "HexToBytes.h"
#include "LineBuffer.h"
#include "NslPeer.h"
#include "PeerClient.h"
#include "PeerLog.h"
#include "PeerOptions.h"
#include "ReceivedText.h"
#include "TAESEncryption.h"
#include "Tminijson.h"

#include <QElapsedTimer>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTest>

#include <algorithm>
#include <functional>
#include <memory>
#include <vector>

#include <cerrno>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

using namespace Qt::StringLiterals;
using namespace veltra;
using namespace veltra::nslpeer;

namespace {

const QString kKeyText = u"000102030405060708090A0B0C0D0E0F"_s;

// A client of the peer speaking the link's framing, plain or with a key.
class WireClient {
public:
    explicit WireClient(const QByteArray& key = {}) {
        if (!key.isEmpty()) {
            crypt_ = std::make_unique<TAESEncryption>();
            crypt_->setOutputFormat(TConvertType::base64);
            crypt_->setUnicode(TUnicode::noUni);
            crypt_->Setkey(key);
        }
        QObject::connect(&socket_, &QTcpSocket::readyRead, &socket_, [this] {
            for (const QByteArray& line : lines_.feed(socket_.readAll())) {
                const QByteArray piece = line.chopped(1);
                texts_.append(crypt_ ? QString::fromLatin1(crypt_->decryptBytes(piece))
                                     : cp1252::decode(piece));
            }
        });
        QObject::connect(&socket_, &QTcpSocket::disconnected, &socket_, [this] { closed_ = true; });
    }

    bool connectTo(quint16 port) {
        socket_.connectToHost(QHostAddress::LocalHost, port);
        return socket_.waitForConnected(5000);
    }
    void sendText(const QString& text) { sendRaw(frame(text)); }
    QByteArray frame(const QString& text) const {
        const QByteArray bytes = cp1252::encode(text);
        return (crypt_ ? crypt_->encryptBytes(bytes) : bytes) + LineBuffer::kEtx;
    }
    void sendRaw(const QByteArray& bytes) {
        socket_.write(bytes);
        socket_.flush();
    }

    const QStringList& texts() const { return texts_; }
    bool closed() const { return closed_; }
    QTcpSocket& socket() { return socket_; }

    // The "cmd" values of every received text, in order.
    QList<int> cmds() const { return values(u"cmd"_s); }
    // The "trid" values of every received text, sorted.
    QList<int> sortedTrids() const {
        QList<int> out = values(u"trid"_s);
        std::sort(out.begin(), out.end());
        return out;
    }

private:
    QList<int> values(const QString& name) const {
        QList<int> out;
        for (const QString& t : texts_)
            out.append(Tminijson(t).getinteger(name));
        return out;
    }

    std::unique_ptr<TAESEncryption> crypt_;
    QTcpSocket socket_;
    LineBuffer lines_;
    QStringList texts_;
    bool closed_ = false;
};

// A peer running in this process on a free port, its JSON events captured.
struct RunningPeer {
    // `keepFrames` false: only connection events are kept (floods of frames stay cheap).
    // `watch`, when given, sees every log line as it is written.
    explicit RunningPeer(PeerOptions options, bool keepFrames = true,
                         std::function<void(const QByteArray&)> watch = {})
        : log(true, [this, keepFrames, watch = std::move(watch)](const QByteArray& line) {
              if (line.contains("\"event\":\"sent\""))
                  ++sentCount;
              if (keepFrames ||
                  !(line.contains("\"event\":\"received\"") || line.contains("\"event\":\"sent\"")))
                  events.append(QJsonDocument::fromJson(line).object());
              if (watch)
                  watch(line);
          }) {
        options.address = QHostAddress(QHostAddress::LocalHost);
        options.port = 0;
        peer = std::make_unique<NslPeer>(options, log);
        QString error;
        listening = peer->listen(error);
    }
    // Whether the peer listens and took `client`'s connection.
    bool accepts(WireClient& client) { return listening && client.connectTo(peer->port()); }
    QList<QJsonObject> eventsOf(const QString& name) const {
        QList<QJsonObject> out;
        for (const QJsonObject& e : events) {
            if (e.value(u"event"_s).toString() == name)
                out.append(e);
        }
        return out;
    }

    QList<QJsonObject> events;
    int sentCount = 0;
    PeerLog log;
    std::unique_ptr<NslPeer> peer;
    bool listening = false;
};

// Acknowledgements due at once; with `keyed`, the link is encrypted with kKeyText.
PeerOptions fastOptions(bool keyed = false) {
    PeerOptions o;
    o.ackDelayMs = 0;
    if (keyed)
        o.key = keyFromText(kKeyText);
    return o;
}

// A running peer and one client connected to it, speaking the peer's key.
struct PeerWithClient {
    explicit PeerWithClient(const PeerOptions& options, bool keepFrames = true)
        : peer(options, keepFrames), client(options.key) {}
    // Whether the peer listens and the client is connected.
    bool up() { return peer.accepts(client); }

    RunningPeer peer;
    WireClient client;
};

QString message102(int trid) {
    Tminijson j;
    j.addinteger(u"cmd"_s, 102);
    j.addinteger(u"trid"_s, trid);
    j.addinteger(u"aes"_s, 20);
    j.addstring(u"cust"_s, u"5078"_s);
    j.addstring(u"evx"_s, u"Einbruch"_s);
    return j.tostring();
}

} // namespace

class TestNslPeer : public QObject {
    Q_OBJECT
private slots:
    void parsesOptions_data();
    void parsesOptions();
    void rejectsBadArguments_data();
    void rejectsBadArguments();
    void readsTheKeyFromAFile();
    void keyTextRules_data();
    void keyTextRules();
    void dropsTenCharactersAfterTheFirstBrace_data();
    void dropsTenCharactersAfterTheFirstBrace();

    void answersPollAndMessage_data();
    void answersPollAndMessage();
    void faultsShapeTheAnswers_data();
    void faultsShapeTheAnswers();
    void noAckSuppressesOnlyTheAcknowledgement_data();
    void noAckSuppressesOnlyTheAcknowledgement();
    void servesSeveralClientsAtOnce();
    void survivesGarbage_data();
    void survivesGarbage();
    void encryptedTextLosesTenCharactersAfterItsBrace();
    void dropsAClientBeyondItsBounds_data();
    void dropsAClientBeyondItsBounds();
    void stopClosesEveryConnection();
    void aFloodDelaysAFreshClientByASliceOnly();
    void everyFrameOfAClosedFloodIsShownBeforeTheClose();
    void manyConnectsAtOnceAreAllQueuedAndAnswered();
    void theCipherKeepsTheOnlyCopyOfTheKey();
};

void TestNslPeer::parsesOptions_data() {
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<QString>("address");
    QTest::addColumn<int>("port");
    QTest::addColumn<bool>("encrypted");
    QTest::addColumn<int>("ackDelay");
    QTest::addColumn<int>("closeAfter");
    QTest::addColumn<QString>("flags"); // s = silent, r = no receipt, a = no ack, j = json

    QTest::newRow("defaults") << QStringList{} << u"127.0.0.1"_s << 16002 << false << 1000 << 0 << QString();
    QTest::newRow("everything") << QStringList{u"--listen"_s,      u"0.0.0.0:0"_s,   u"--key"_s,
                                               kKeyText,           u"--ack-delay"_s, u"50"_s,
                                               u"--close-after"_s, u"3"_s,           u"--silent"_s,
                                               u"--no-receipt"_s,  u"--no-ack"_s,    u"--json"_s}
                                << u"0.0.0.0"_s << 0 << true << 50 << 3 << u"sraj"_s;
    QTest::newRow("equals form") << QStringList{u"--listen=127.0.0.1:17000"_s, u"--ack-delay=0"_s}
                                 << u"127.0.0.1"_s << 17000 << false << 0 << 0 << QString();
    QTest::newRow("ipv6 in brackets") << QStringList{u"--listen"_s, u"[::1]:16003"_s} << u"::1"_s << 16003
                                      << false << 1000 << 0 << QString();
    QTest::newRow("localhost") << QStringList{u"--listen"_s, u"localhost:16004"_s} << u"127.0.0.1"_s << 16004
                               << false << 1000 << 0 << QString();
    QTest::newRow("every address") << QStringList{u"--listen"_s, u"*:16005"_s} << u"any"_s << 16005 << false
                                   << 1000 << 0 << QString();
    QTest::newRow("key in groups of four")
        << QStringList{u"--key"_s, u"0001 0203 0405 0607 0809 0A0B 0C0D 0E0F"_s} << u"127.0.0.1"_s << 16002
        << true << 1000 << 0 << QString();
}

void TestNslPeer::parsesOptions() {
    QFETCH(QStringList, args);
    QFETCH(QString, address);
    QFETCH(int, port);
    QFETCH(bool, encrypted);
    QFETCH(int, ackDelay);
    QFETCH(int, closeAfter);
    QFETCH(QString, flags);

    const ParseResult r = parsePeerOptions(QStringList{u"veltra-nsl-peer"_s} + args);
    QCOMPARE(r.status, ParseResult::Status::Ok);
    const PeerOptions& o = r.options;
    if (address == u"any")
        QCOMPARE(o.address, QHostAddress(QHostAddress::Any));
    else
        QCOMPARE(o.address, QHostAddress(address));
    QCOMPARE(o.port, port);
    QCOMPARE(o.key.isEmpty(), !encrypted);
    if (encrypted)
        QCOMPARE(o.key, QByteArray::fromHex("000102030405060708090a0b0c0d0e0f"));
    QCOMPARE(o.ackDelayMs, ackDelay);
    QCOMPARE(o.closeAfter, closeAfter);
    QCOMPARE(o.silent, flags.contains(u's'));
    QCOMPARE(o.noReceipt, flags.contains(u'r'));
    QCOMPARE(o.noAck, flags.contains(u'a'));
    QCOMPARE(o.json, flags.contains(u'j'));
}

void TestNslPeer::rejectsBadArguments_data() {
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<QString>("mentions");

    QTest::newRow("unknown option") << QStringList{u"--frobnicate"_s} << u"frobnicate"_s;
    QTest::newRow("positional") << QStringList{u"extra"_s} << u"extra"_s;
    QTest::newRow("listen without port") << QStringList{u"--listen"_s, u"127.0.0.1"_s} << u"ADDR:PORT"_s;
    QTest::newRow("listen port too big") << QStringList{u"--listen"_s, u"127.0.0.1:65536"_s} << u"65536"_s;
    QTest::newRow("listen port negative") << QStringList{u"--listen"_s, u"127.0.0.1:-1"_s} << u"-1"_s;
    QTest::newRow("listen port text") << QStringList{u"--listen"_s, u"127.0.0.1:http"_s} << u"http"_s;
    QTest::newRow("listen host name")
        << QStringList{u"--listen"_s, u"example.org:16002"_s} << u"example.org"_s;
    QTest::newRow("listen bare ipv6") << QStringList{u"--listen"_s, u"::1:16002"_s} << u"brackets"_s;
    QTest::newRow("option value missing") << QStringList{u"--listen"_s} << u"listen"_s;
    QTest::newRow("key too short") << QStringList{u"--key"_s, kKeyText.left(30)} << u"30"_s;
    QTest::newRow("key too long") << QStringList{u"--key"_s, kKeyText + u"00"_s} << u"34"_s;
    QTest::newRow("key not hex") << QStringList{u"--key"_s, kKeyText.left(31) + u'G'} << u"hexadecimal"_s;
    QTest::newRow("key and key file")
        << QStringList{u"--key"_s, kKeyText, u"--key-file"_s, u"/nonexistent"_s} << u"not both"_s;
    QTest::newRow("key file missing")
        << QStringList{u"--key-file"_s, u"/nonexistent/key"_s} << u"/nonexistent/key"_s;
    QTest::newRow("ack delay negative") << QStringList{u"--ack-delay"_s, u"-5"_s} << u"-5"_s;
    QTest::newRow("ack delay text") << QStringList{u"--ack-delay"_s, u"soon"_s} << u"soon"_s;
    QTest::newRow("ack delay too long") << QStringList{u"--ack-delay"_s, u"3600001"_s} << u"3600001"_s;
    QTest::newRow("close after zero") << QStringList{u"--close-after"_s, u"0"_s} << u"close-after"_s;
    QTest::newRow("close after overflow")
        << QStringList{u"--close-after"_s, u"99999999999"_s} << u"99999999999"_s;
    QTest::newRow("option twice") << QStringList{u"--ack-delay"_s, u"1"_s, u"--ack-delay"_s, u"2"_s}
                                  << u"more than once"_s;
}

void TestNslPeer::rejectsBadArguments() {
    QFETCH(QStringList, args);
    QFETCH(QString, mentions);
    const ParseResult r = parsePeerOptions(QStringList{u"veltra-nsl-peer"_s} + args);
    QCOMPARE(r.status, ParseResult::Status::Error);
    QVERIFY2(r.text.contains(mentions), qPrintable(r.text));
}

void TestNslPeer::readsTheKeyFromAFile() {
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    QFile f(dir.filePath(u"key"_s));
    QVERIFY(f.open(QIODevice::WriteOnly));
    f.write(kKeyText.toLatin1().toLower() + "\n");
    f.close();
    const ParseResult r = parsePeerOptions({u"veltra-nsl-peer"_s, u"--key-file"_s, f.fileName()});
    QCOMPARE(r.status, ParseResult::Status::Ok);
    QCOMPARE(r.options.key, QByteArray::fromHex(kKeyText.toLatin1()));
}

void TestNslPeer::keyTextRules_data() {
    QTest::addColumn<QString>("text");
    QTest::addColumn<QByteArray>("key"); // empty: refused

    QTest::newRow("upper") << kKeyText << QByteArray::fromHex(kKeyText.toLatin1());
    QTest::newRow("lower gives the same key")
        << kKeyText.toLower() << QByteArray::fromHex(kKeyText.toLatin1());
    QTest::newRow("high bytes") << u"FFEE80007F0102030405060708090A0B"_s
                                << QByteArray::fromHex("FFEE80007F0102030405060708090A0B");
    QTest::newRow("empty") << QString() << QByteArray();
    QTest::newRow("31 digits") << kKeyText.left(31) << QByteArray();
    QTest::newRow("letter beyond F") << kKeyText.left(31) + u'g' << QByteArray();
    QTest::newRow("umlaut") << kKeyText.left(31) + u'ä' << QByteArray();
}

void TestNslPeer::keyTextRules() {
    QFETCH(QString, text);
    QFETCH(QByteArray, key);
    QString error;
    QCOMPARE(parseKeyText(text, error), key);
    QCOMPARE(error.isEmpty(), !key.isEmpty());
}

void TestNslPeer::dropsTenCharactersAfterTheFirstBrace_data() {
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("kept");

    QTest::newRow("flat object") << u"{\"cmd\":100}"_s << u"{\"cmd\":100}"_s;
    QTest::newRow("eleven after") << u"{\"cmd\":100}0123456789X"_s << u"{\"cmd\":100}X"_s;
    QTest::newRow("fewer than ten") << u"{\"cmd\":100}abc"_s << u"{\"cmd\":100}"_s;
    QTest::newRow("nested object") << u"{\"a\":{\"b\":1},\"cmd\":102}"_s << u"{\"a\":{\"b\":1}}"_s;
    QTest::newRow("no brace") << u"plain text"_s << u"plain text"_s;
}

void TestNslPeer::dropsTenCharactersAfterTheFirstBrace() {
    QFETCH(QString, text);
    QFETCH(QString, kept);
    QCOMPARE(dropAfterFirstBrace(text), kept);
}

void TestNslPeer::answersPollAndMessage_data() {
    QTest::addColumn<bool>("encrypted");
    QTest::newRow("plain") << false;
    QTest::newRow("encrypted") << true;
}

void TestNslPeer::answersPollAndMessage() {
    QFETCH(bool, encrypted);
    PeerWithClient link(fastOptions(encrypted));
    QVERIFY(link.up());
    auto& [p, c] = link;

    const TDateTime before = nowLocal();
    c.sendText(u"{\"cmd\":100}"_s);
    c.sendText(message102(7));
    QTRY_COMPARE(c.texts().size(), 3);
    QCOMPARE(c.texts().at(0), u"{\"cmd\":101}"_s);
    QCOMPARE(c.texts().at(1), u"{\"cmd\":103,\"trid\":7}"_s);

    const Tminijson ack(c.texts().at(2));
    QCOMPARE(ack.getinteger(u"cmd"_s), 104);
    QCOMPARE(ack.getinteger(u"trid"_s), 7);
    QVERIFY(c.texts().at(2).startsWith(u"{\"cmd\":104,\"trid\":7,\"quittime\":\""_s));
    // The acknowledgement time is the peer's local wall clock, read back to the second.
    const TDateTime quittime = ack.getdatetime(u"quittime"_s);
    QVERIFY2(quittime >= before - 1.5 * kSecond && quittime <= nowLocal() + kSecond,
             qPrintable(ack.getstring(u"quittime"_s)));

    // The log shows each frame as text, and on an encrypted link the cipher text beside it.
    const QList<QJsonObject> received = p.eventsOf(u"received"_s);
    QCOMPARE(received.size(), 2);
    QCOMPARE(received.at(1).value(u"text"_s).toString(), message102(7));
    QCOMPARE(received.at(1).value(u"trid"_s).toInt(), 7);
    QCOMPARE(received.at(1).contains(u"payload"_s), encrypted);
    const QList<QJsonObject> sent = p.eventsOf(u"sent"_s);
    QCOMPARE(sent.size(), 3);
    QCOMPARE(sent.at(2).value(u"cmd"_s).toInt(), 104);
    QCOMPARE(sent.at(2).contains(u"payload"_s), encrypted);
    if (encrypted) {
        // 11 characters of poll answer: IV and one block, 44 Base64 characters.
        QCOMPARE(sent.at(0).value(u"payload"_s).toString().size(), 44);
    }
}

void TestNslPeer::faultsShapeTheAnswers_data() {
    QTest::addColumn<bool>("silent");
    QTest::addColumn<bool>("noReceipt");
    QTest::addColumn<QList<int>>("answers");

    // A message and a poll in one write; the connection closes after both, so anything the peer
    // would have answered has been sent before the client sees the close.
    QTest::newRow("answers all") << false << false << QList<int>{103, 101};
    QTest::newRow("no receipt") << false << true << QList<int>{101};
    QTest::newRow("silent") << true << false << QList<int>{};
}

void TestNslPeer::faultsShapeTheAnswers() {
    QFETCH(bool, silent);
    QFETCH(bool, noReceipt);
    QFETCH(QList<int>, answers);
    PeerOptions o = fastOptions();
    o.silent = silent;
    o.noReceipt = noReceipt;
    o.closeAfter = 2;
    o.ackDelayMs = 3600000;
    PeerWithClient link(o);
    QVERIFY(link.up());
    auto& [p, c] = link;

    c.sendRaw(c.frame(message102(5)) + c.frame(u"{\"cmd\":100}"_s));
    QTRY_VERIFY(c.closed());
    QCOMPARE(c.cmds(), answers);
    QCOMPARE(p.eventsOf(u"received"_s).size(), 2);
    const QList<QJsonObject> closed = p.eventsOf(u"closed"_s);
    QCOMPARE(closed.size(), 1);
    QVERIFY(closed.at(0).value(u"reason"_s).toString().contains(u"--close-after"_s));
    QTRY_COMPARE(p.peer->clientCount(), 0);
}

void TestNslPeer::noAckSuppressesOnlyTheAcknowledgement_data() {
    QTest::addColumn<bool>("noAck");
    QTest::addColumn<QList<int>>("answers");
    QTest::newRow("with acknowledgement") << false << QList<int>{103, 104, 101};
    QTest::newRow("no acknowledgement") << true << QList<int>{103, 101};
}

void TestNslPeer::noAckSuppressesOnlyTheAcknowledgement() {
    QFETCH(bool, noAck);
    QFETCH(QList<int>, answers);
    PeerOptions o = fastOptions(); // acknowledgements due at once
    o.noAck = noAck;
    o.closeAfter = 2;
    PeerWithClient link(o);
    QVERIFY(link.up());
    auto& [p, c] = link;

    c.sendText(message102(9));
    QTRY_VERIFY(!c.texts().isEmpty());
    // The acknowledgement, when there is one, was due before the receipt reached us; the poll
    // that follows closes the connection behind its answer.
    c.sendText(u"{\"cmd\":100}"_s);
    QTRY_VERIFY(c.closed());
    QCOMPARE(c.cmds(), answers);
}

void TestNslPeer::servesSeveralClientsAtOnce() {
    RunningPeer p(fastOptions());
    WireClient a;
    WireClient b;
    QVERIFY(p.accepts(a));
    QVERIFY(p.accepts(b));
    a.sendText(message102(1));
    b.sendText(message102(2));
    a.sendText(message102(3));
    QTRY_COMPARE(a.texts().size(), 4);
    QTRY_COMPARE(b.texts().size(), 2);
    // Each client gets the receipt and the acknowledgement of its own messages only.
    QCOMPARE(a.sortedTrids(), (QList<int>{1, 1, 3, 3}));
    QCOMPARE(b.sortedTrids(), (QList<int>{2, 2}));
    QCOMPARE(p.peer->clientCount(), 2);
    const QList<QJsonObject> connected = p.eventsOf(u"connected"_s);
    QCOMPARE(connected.size(), 2);
    QVERIFY(connected.at(0).value(u"client"_s).toInt() != connected.at(1).value(u"client"_s).toInt());
}

void TestNslPeer::survivesGarbage_data() {
    QTest::addColumn<bool>("encrypted");
    QTest::addColumn<QByteArray>("garbage");
    QTest::addColumn<int>("errors"); // error events expected for the garbage

    QByteArray binary;
    for (int i = 0; i < 256; ++i) {
        if (i != 3)
            binary.append(static_cast<char>(i));
    }
    // More than the line limit without ETX; "|" is outside the Base64 alphabet, so whatever part
    // of it survives as a damaged piece cannot decrypt.
    const QByteArray oversize = QByteArray(250000, '|');

    QTest::newRow("plain: not json") << false << QByteArray("hello\x03{\x03}\x03\"cmd\":\x03") << 0;
    QTest::newRow("plain: binary") << false << binary + '\x03' << 0;
    QTest::newRow("plain: oversize line") << false << oversize + "tail\x03" << 0;
    QTest::newRow("plain: lone ETX") << false << QByteArray("\x03\x03\x03") << 0;
    QTest::newRow("encrypted: plain json") << true << QByteArray("{\"cmd\":100}\x03") << 1;
    QTest::newRow("encrypted: binary") << true << binary + '\x03' << 1;
    QTest::newRow("encrypted: 20 bytes") << true << QByteArray("AAAAAAAAAAAAAAAAAAAAAAAAAAA=\x03") << 1;
    QTest::newRow("encrypted: oversize line") << true << oversize + "tail\x03" << 1;
}

void TestNslPeer::survivesGarbage() {
    QFETCH(bool, encrypted);
    QFETCH(QByteArray, garbage);
    QFETCH(int, errors);
    PeerWithClient link(fastOptions(encrypted));
    QVERIFY(link.up());
    auto& [p, c] = link;

    c.sendRaw(garbage);
    c.sendText(u"{\"cmd\":100}"_s);
    // Garbage is not answered; the poll after it is, on the same connection.
    QTRY_COMPARE(c.texts().size(), 1);
    QCOMPARE(c.texts().constFirst(), u"{\"cmd\":101}"_s);
    QCOMPARE(p.eventsOf(u"error"_s).size(), errors);
    QVERIFY(!c.closed());
    QCOMPARE(p.peer->clientCount(), 1);
}

void TestNslPeer::encryptedTextLosesTenCharactersAfterItsBrace() {
    PeerWithClient link(fastOptions(true));
    QVERIFY(link.up());
    auto& [p, c] = link;

    c.sendText(u"{\"cmd\":100}0123456789X"_s);
    QTRY_COMPARE(p.eventsOf(u"received"_s).size(), 1);
    const QJsonObject e = p.eventsOf(u"received"_s).constFirst();
    QCOMPARE(e.value(u"text"_s).toString(), u"{\"cmd\":100}X"_s);
    QCOMPARE(e.value(u"cmd"_s).toInt(), 100);
    QTRY_COMPARE(c.texts().size(), 1);
    QCOMPARE(c.texts().constFirst(), u"{\"cmd\":101}"_s);
}

void TestNslPeer::dropsAClientBeyondItsBounds_data() {
    QTest::addColumn<bool>("reads"); // whether receipts are sent (they fill the send buffer)
    QTest::addColumn<QString>("reason");

    QTest::newRow("acknowledgements waiting") << false << u"acknowledgements waiting"_s;
    QTest::newRow("answers unsent") << true << u"does not read its answers"_s;
}

void TestNslPeer::dropsAClientBeyondItsBounds() {
    QFETCH(bool, reads);
    QFETCH(QString, reason);
    PeerOptions o;
    o.ackDelayMs = PeerOptions::kMaxAckDelayMs;
    o.noReceipt = !reads;
    o.maxPendingAcks = 500;
    // Less than the receipts of one slice of input (a receipt is 21 bytes), so that they pile up
    // before the slice's end passes them to the kernel.
    o.maxUnsentBytes = 20 * PeerClient::kFramesPerTurn - 4;
    PeerWithClient link(o, false);
    QVERIFY(link.up());
    auto& [p, c] = link;

    // One burst of 501 messages, whose receipts alone are 10 KB.
    c.sendRaw(c.frame(u"{\"cmd\":102,\"trid\":1}"_s).repeated(501));
    QTRY_VERIFY(c.closed());
    const QList<QJsonObject> closed = p.eventsOf(u"closed"_s);
    QCOMPARE(closed.size(), 1);
    QVERIFY2(closed.at(0).value(u"reason"_s).toString().contains(reason),
             qPrintable(closed.at(0).value(u"reason"_s).toString()));
    // The peer stopped answering at its bound; what it wrote before is all the client can get.
    QVERIFY(p.sentCount < 501);
    QCOMPARE(p.sentCount > 0, reads);
    QVERIFY(c.texts().size() <= p.sentCount);
    QTRY_COMPARE(p.peer->clientCount(), 0);
}

void TestNslPeer::stopClosesEveryConnection() {
    RunningPeer p(fastOptions());
    WireClient a;
    WireClient b;
    QVERIFY(p.accepts(a));
    QVERIFY(p.accepts(b));
    QTRY_COMPARE(p.peer->clientCount(), 2);

    const quint16 port = p.peer->port();
    p.peer->stop(u"test"_s);
    QTRY_VERIFY(a.closed());
    QTRY_VERIFY(b.closed());
    QCOMPARE(p.eventsOf(u"closed"_s).size(), 2);
    QCOMPARE(p.eventsOf(u"stopped"_s).size(), 1);
    QTcpSocket late;
    late.connectToHost(QHostAddress::LocalHost, port);
    QVERIFY(!late.waitForConnected(2000));
}

void TestNslPeer::aFloodDelaysAFreshClientByASliceOnly() {
    // Flooders write thousands of polls and never read; then a fresh client polls once. Its
    // answer must come while the flooders' frames are still being handled, after at most a
    // slice or two of each flooder, not after their whole backlog.
    constexpr int kFlooders = 10;
    constexpr int kFramesEach = 1000; // 12 KB each: all of it is in the peer's kernel buffer at once
    int freshId = 0;
    int floodHandled = 0;
    int floodHandledBeforeAnswer = -1;
    RunningPeer p(fastOptions(), false, [&](const QByteArray& line) {
        const bool fresh =
            freshId > 0 && line.contains(QByteArray("\"client\":" + QByteArray::number(freshId) + ','));
        if (line.contains("\"event\":\"received\"") && !fresh)
            ++floodHandled;
        else if (fresh && line.contains("\"event\":\"sent\"") && floodHandledBeforeAnswer < 0)
            floodHandledBeforeAnswer = floodHandled;
    });
    QVERIFY(p.listening);
    NslPeer& peer = *p.peer;

    std::vector<std::unique_ptr<QTcpSocket>> flooders;
    for (int i = 0; i < kFlooders; ++i) {
        flooders.push_back(std::make_unique<QTcpSocket>());
        flooders.back()->connectToHost(QHostAddress::LocalHost, peer.port());
        QVERIFY(flooders.back()->waitForConnected(5000));
    }
    QTRY_COMPARE(peer.clientCount(), kFlooders);
    WireClient fresh;
    QVERIFY(fresh.connectTo(peer.port()));
    QTRY_COMPARE(peer.clientCount(), kFlooders + 1);
    freshId = kFlooders + 1; // clients are numbered in the order they were accepted

    const QByteArray flood = QByteArray("{\"cmd\":100}\x03").repeated(kFramesEach);
    for (auto& f : flooders) {
        f->write(flood);
        f->flush();
    }
    fresh.sendText(u"{\"cmd\":100}"_s);

    QTRY_COMPARE(fresh.texts().size(), 1);
    QCOMPARE(fresh.texts().constFirst(), u"{\"cmd\":101}"_s);
    QVERIFY(floodHandledBeforeAnswer >= 0);
    QVERIFY2(
        floodHandledBeforeAnswer <= 2 * kFlooders * PeerClient::kFramesPerTurn,
        qPrintable(u"%1 flood frames were handled before the fresh poll"_s.arg(floodHandledBeforeAnswer)));
    // Nothing of the flood is lost: every frame is handled, and every flooder is still served.
    QTRY_COMPARE(floodHandled, kFlooders * kFramesEach);
    QCOMPARE(peer.clientCount(), kFlooders + 1);
}

void TestNslPeer::everyFrameOfAClosedFloodIsShownBeforeTheClose() {
    // More than the peer takes in one turn, and the end of an unfinished frame; the client
    // closes at once. Its frames are still shown, in order, before the close. (The peer is
    // silent: answers the client no longer reads would make its side reset the connection.)
    constexpr int kFrames = 5000;
    PeerOptions o = fastOptions();
    o.silent = true;
    RunningPeer p(o);
    QVERIFY(p.listening);
    NslPeer& peer = *p.peer;
    const QList<QJsonObject>& events = p.events;
    QTcpSocket c;
    c.connectToHost(QHostAddress::LocalHost, peer.port());
    QVERIFY(c.waitForConnected(5000));
    QTRY_COMPARE(peer.clientCount(), 1);

    QByteArray burst;
    for (int i = 1; i <= kFrames; ++i)
        burst += "{\"cmd\":102,\"trid\":" + QByteArray::number(i) + "}\x03";
    c.write(burst + "{\"cmd\":100");
    c.disconnectFromHost();
    QTRY_COMPARE(peer.clientCount(), 0);

    QList<int> trids;
    int tails = 0;
    for (const QJsonObject& e : std::as_const(events)) {
        if (e.value(u"event"_s).toString() != u"received")
            continue;
        if (e.value(u"text"_s).toString() == u"{\"cmd\":100")
            ++tails;
        else
            trids.append(e.value(u"trid"_s).toInt());
    }
    QCOMPARE(trids.size(), kFrames);
    QCOMPARE(trids.constFirst(), 1);
    QCOMPARE(trids.constLast(), kFrames);
    QVERIFY(std::is_sorted(trids.cbegin(), trids.cend()));
    QCOMPARE(tails, 1);
    QCOMPARE(events.constLast().value(u"event"_s).toString(), u"closed"_s);
    QCOMPARE(events.constLast().value(u"reason"_s).toString(), u"by the client"_s);
}

void TestNslPeer::manyConnectsAtOnceAreAllQueuedAndAnswered() {
    // Connections that the kernel completes before the peer accepts them wait in its listen
    // queue; beyond the queue's length a connection attempt is dropped and only repeated after
    // a second. All of them are started here while the peer cannot accept (the event loop does
    // not run), so each must find a place in the queue.
    int clients = 1000;
    if (QFile somaxconn(u"/proc/sys/net/core/somaxconn"_s); somaxconn.open(QIODevice::ReadOnly))
        clients = std::min(clients, somaxconn.readAll().trimmed().toInt()); // the kernel's cap
    rlimit files{};
    QVERIFY(::getrlimit(RLIMIT_NOFILE, &files) == 0);
    if (files.rlim_cur != RLIM_INFINITY && static_cast<rlim_t>(2 * clients + 100) > files.rlim_cur)
        QSKIP("the open-file limit is too low for this test");

    RunningPeer p(fastOptions(), false);
    QVERIFY(p.listening);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(p.peer->port());
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    std::vector<pollfd> fds;
    for (int i = 0; i < clients; ++i) {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        QVERIFY(fd >= 0);
        fds.push_back({fd, POLLOUT, 0});
        const int rc = ::connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to);
        QVERIFY(rc == 0 || errno == EINPROGRESS);
    }
    // The kernel completes a queued connection at once; a dropped one would stay pending until
    // its retry a second later, so waiting a little less than that tells them apart.
    QElapsedTimer waited;
    waited.start();
    int established = 0;
    while (waited.elapsed() < 900) {
        established = 0;
        for (pollfd& f : fds) {
            f.revents = 0;
            f.events = POLLOUT;
        }
        QVERIFY(::poll(fds.data(), fds.size(), 0) >= 0);
        for (const pollfd& f : fds) {
            int err = 0;
            socklen_t len = sizeof err;
            if ((f.revents & POLLOUT) && ::getsockopt(f.fd, SOL_SOCKET, SO_ERROR, &err, &len) == 0 &&
                err == 0)
                ++established;
        }
        if (established == clients)
            break;
        ::usleep(10000);
    }
    QCOMPARE(established, clients);

    // Now every client polls, and every one is answered.
    std::vector<std::unique_ptr<QTcpSocket>> sockets;
    int answered = 0;
    for (const pollfd& f : fds) {
        auto s = std::make_unique<QTcpSocket>();
        QVERIFY(s->setSocketDescriptor(f.fd));
        QTcpSocket* raw = s.get();
        QObject::connect(raw, &QTcpSocket::readyRead, raw, [raw, &answered] {
            if (raw->readAll() == "{\"cmd\":101}\x03")
                ++answered;
        });
        s->write("{\"cmd\":100}\x03");
        sockets.push_back(std::move(s));
    }
    QTRY_COMPARE_WITH_TIMEOUT(answered, clients, 20000);
    QCOMPARE(p.peer->clientCount(), clients);
}

void TestNslPeer::theCipherKeepsTheOnlyCopyOfTheKey() {
    ParseResult r =
        parsePeerOptions({u"veltra-nsl-peer"_s, u"--key"_s, kKeyText, u"--listen"_s, u"127.0.0.1:0"_s});
    QCOMPARE(r.status, ParseResult::Status::Ok);
    QCOMPARE(r.options.key, keyFromText(kKeyText));
    // The emptied array keeps its allocation, so its former bytes can be looked at.
    const char* keyBytes = r.options.key.constData();
    const qsizetype keySize = r.options.key.size();

    PeerLog log(true, [](const QByteArray&) {});
    NslPeer peer(r.options, log);
    QVERIFY(r.options.key.isEmpty());
    QVERIFY(std::all_of(keyBytes, keyBytes + keySize, [](char b) { return b == 0; }));

    // The peer still speaks the key.
    QString error;
    QVERIFY2(peer.listen(error), qPrintable(error));
    WireClient c(keyFromText(kKeyText));
    QVERIFY(c.connectTo(peer.port()));
    c.sendText(u"{\"cmd\":100}"_s);
    QTRY_COMPARE(c.texts().size(), 1);
    QCOMPARE(c.texts().constFirst(), u"{\"cmd\":101}"_s);
}

QTEST_GUILESS_MAIN(TestNslPeer)
#include "test_nslpeer.moc"
