/*
 * Listens on a local port, splits what clients send into frames at ETX, records them and writes
 * replies. A new connection becomes a Client record, and its readyRead signal leads through
 * readClient to handleFrame, which decrypts when a key is set, stores and signals the frame and
 * then sends the scripted replies. Replies and frames sent on request meet in sendFrameTo, which
 * encodes, encrypts and terminates them. Client records outlive their connections, so client
 * numbers and counts stay stable. Receiving is driven by the event loop, so a test has to let it
 * run, as the wait methods do.
 */
#include "FakeNsl.h"

#include "CodePage.h"
#include "Protocol.h"
#include <QTest>

#include <QJsonDocument>
#include <QJsonObject>
#include <QTcpServer>
#include <QTcpSocket>

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <memory>

#include <sys/socket.h>

using namespace Qt::StringLiterals;

namespace veltra::test {

namespace {

using protocol::kEtx;

// The fake writes its answers as literal texts, independent of the program's JSON writer.
QString answerText(Cmd cmd, const QString& rest = QString()) {
    // `rest` brings its own leading comma, so a receipt for trid 7 becomes {"cmd":103,"trid":7}
    // and an empty `rest` still gives a complete object.
    return uR"({"cmd":)"_s + QString::number(protocol::number(cmd)) + rest + u'}';
}
QString tridText(qint64 trid) {
    return uR"(,"trid":)"_s + QString::number(trid);
}

// Frees the OpenSSL context on every return path of encrypt and decrypt. Copying is ruled out
// because two owners would free the same context.
struct CipherCtx {
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    ~CipherCtx() { EVP_CIPHER_CTX_free(ctx); }
    CipherCtx() = default;
    CipherCtx(const CipherCtx&) = delete;
    CipherCtx& operator=(const CipherCtx&) = delete;
};

const auto* uc(const QByteArray& b) {
    return reinterpret_cast<const unsigned char*>(b.constData());
}

} // namespace

// One accepted connection, owned by the fake together with its socket until the destructor.
// `pending` holds bytes whose ETX has not arrived yet. `open` turns false once and never back,
// while `paused` can be switched on and off.
struct FakeNsl::Client {
    QTcpSocket* socket = nullptr;
    int index = 0;
    QByteArray pending;
    bool paused = false;
    bool open = true;
};

FakeNsl::FakeNsl(QObject* parent) : QObject(parent), server_(new QTcpServer(this)) {
    connect(server_, &QTcpServer::newConnection, this, &FakeNsl::onNewConnection);
    if (!server_->listen(QHostAddress::LocalHost, 0))
        qFatal("FakeNsl cannot listen: %s", qPrintable(server_->errorString()));
}

FakeNsl::~FakeNsl() {
    for (Client* c : std::as_const(clients_)) {
        // The signals are cut first: abort() would otherwise run the disconnect handler on a
        // client that is being torn down.
        c->socket->disconnect(this);
        c->socket->abort();
        delete c->socket;
        delete c;
    }
}

quint16 FakeNsl::closedPort() {
    QTcpServer server;
    server.listen(QHostAddress::LocalHost, 0);
    const quint16 port = server.serverPort();
    server.close();
    return port;
}

quint16 FakeNsl::port() const {
    return server_->serverPort();
}

QString FakeNsl::portText() const {
    return QString::number(port());
}

void FakeNsl::setKey(const QByteArray& key) {
    key_ = key;
}

void FakeNsl::setAnswerPolls(bool on) {
    answerPolls_ = on;
}

void FakeNsl::setSendReceipts(bool on) {
    sendReceipts_ = on;
}

void FakeNsl::setSendAcknowledgements(bool on, const QString& quittime) {
    sendAcknowledgements_ = on;
    quittime_ = quittime;
}

FakeNsl::Client* FakeNsl::current() const {
    // Gives the newest client even after it has closed, so callers check `open` as well; null
    // means that none was ever accepted.
    return clients_.isEmpty() ? nullptr : clients_.last();
}

bool FakeNsl::hasClient() const {
    const Client* c = current();
    return c != nullptr && c->open;
}

int FakeNsl::connectionCount() const {
    return static_cast<int>(clients_.size());
}

void FakeNsl::onNewConnection() {
    while (QTcpSocket* socket = server_->nextPendingConnection()) {
        // Takes the socket away from the server, its parent by default, since the destructor
        // deletes it together with its Client.
        socket->setParent(nullptr);
        auto* client = new Client;
        client->socket = socket;
        client->index = static_cast<int>(clients_.size()) + 1;
        clients_.append(client);
        connect(socket, &QIODevice::readyRead, this, [this, client] { readClient(client); });
        const auto gone = [this, client] {
            // An error and a disconnect can both be signalled for one ending; the second call
            // stops here.
            if (!client->open)
                return;
            // Takes what is still buffered before the client counts as gone, so frames sent just
            // before the close are recorded. A paused client is not read here either.
            readClient(client);
            client->open = false;
        };
        connect(socket, &QAbstractSocket::disconnected, this, gone);
        connect(socket, &QAbstractSocket::errorOccurred, this, gone);
    }
}

void FakeNsl::readClient(Client* client) {
    // While paused, the bytes stay in the socket, and resumeReading calls this method again to
    // fetch them.
    if (client->paused || !client->socket->isOpen())
        return;
    // TCP keeps no frame borders, so one read may bring half a frame or several. With "A", ETX,
    // "B" pending, "A" is handled and "B" waits for its ETX.
    client->pending += client->socket->readAll();
    qsizetype start = 0;
    for (;;) {
        const qsizetype etx = client->pending.indexOf(kEtx, start);
        if (etx < 0)
            break;
        handleFrame(client, client->pending.mid(start, etx - start));
        start = etx + 1;
    }
    // Handled frames are dropped in one step after the loop; with no ETX found, start is 0 and
    // nothing is removed.
    client->pending.remove(0, start);
}

void FakeNsl::handleFrame(Client* client, const QByteArray& bytes) {
    NslFrame frame;
    frame.connection = client->index;
    frame.bytes = bytes;
    if (key_.isEmpty()) {
        frame.text = cp1252::decode(bytes);
    } else {
        // A failure shows in frame.error and not in an empty result, because an empty plain text
        // is also valid. The text then stays empty, no JSON object is found, and cmd stays -1, so
        // no scripted reply follows.
        const QByteArray plain = decrypt(key_, bytes, &frame.error);
        if (frame.error.isEmpty())
            frame.text = cp1252::decode(plain);
    }
    const QJsonDocument doc = QJsonDocument::fromJson(frame.text.toUtf8());
    if (doc.isObject()) {
        const QJsonObject o = doc.object();
        // A "cmd" written as a string, such as "100", is not a number to QJsonValue and leaves cmd
        // at -1.
        if (o.value(u"cmd"_s).isDouble())
            frame.cmd = static_cast<int>(o.value(u"cmd"_s).toInteger());
        if (o.value(u"trid"_s).isDouble())
            frame.trid = o.value(u"trid"_s).toInteger();
    }
    // Recorded and signalled before any reply goes out, so a test that sees the reply also finds
    // its frame.
    frames_.append(frame);
    emit frameReceived(frame);

    if (frame.cmd == protocol::number(Cmd::Poll) && answerPolls_)
        sendFrameTo(client, answerText(Cmd::PollAnswer));
    // The receipt precedes the acknowledgement when both are switched on. Both repeat the
    // message's trid, or -1 when it had none.
    if (frame.cmd == protocol::number(Cmd::Message) && sendReceipts_)
        sendFrameTo(client, answerText(Cmd::Receipt, tridText(frame.trid)));
    if (frame.cmd == protocol::number(Cmd::Message) && sendAcknowledgements_)
        sendFrameTo(client,
                    answerText(Cmd::Ack, tridText(frame.trid) + uR"(,"quittime":")"_s + quittime_ + u'"'));
}

void FakeNsl::sendFrameTo(Client* client, const QString& text) {
    if (client == nullptr || !client->open)
        return;
    QByteArray payload = cp1252::encode(text);
    if (!key_.isEmpty())
        payload = encrypt(key_, payload);
    // The ETX is added after encryption and stays in the clear. Base64 text contains no such byte,
    // so the receiver can find the end of a frame before decrypting it.
    payload.append(kEtx);
    client->socket->write(payload);
    client->socket->flush();
}

void FakeNsl::sendRaw(const QByteArray& bytes) {
    Client* c = current();
    if (c == nullptr || !c->open)
        return;
    // Nothing is encoded, encrypted or terminated here, so a test can send one frame in pieces or
    // send broken bytes.
    c->socket->write(bytes);
    c->socket->flush();
}

void FakeNsl::sendFrame(const QString& text) {
    sendFrameTo(current(), text);
}

void FakeNsl::sendPollAnswer() {
    sendFrame(answerText(Cmd::PollAnswer));
}

void FakeNsl::sendReceipt(qint64 trid) {
    sendFrame(answerText(Cmd::Receipt, tridText(trid)));
}

void FakeNsl::sendAcknowledgement(qint64 trid, const QString& quittime) {
    sendFrame(answerText(Cmd::Ack, tridText(trid) + uR"(,"quittime":")"_s + quittime + u'"'));
}

void FakeNsl::closeClient() {
    if (Client* c = current(); c != nullptr && c->open)
        c->socket->disconnectFromHost();
}

void FakeNsl::abortClient() {
    if (Client* c = current(); c != nullptr && c->open) {
        // Cleared before abort(), so that the handler for the disconnect returns at once and does
        // not read from the closed socket.
        c->open = false;
        // A closed socket sends a reset only when bytes wait unread; without lingering it always
        // does, so the program meets a reset, not an orderly end.
        const linger atOnce{1, 0};
        ::setsockopt(int(c->socket->socketDescriptor()), SOL_SOCKET, SO_LINGER, &atOnce, sizeof atOnce);
        c->socket->abort();
    }
}

void FakeNsl::pauseReading() {
    if (Client* c = current()) {
        c->paused = true;
        // Qt stops taking bytes from the kernel once its own buffer holds this much.
        c->socket->setReadBufferSize(1);
    }
}

void FakeNsl::resumeReading() {
    if (Client* c = current()) {
        c->paused = false;
        // 0 lifts the limit again, so Qt takes as much as the kernel holds.
        c->socket->setReadBufferSize(0);
        // Bytes already in Qt's buffer were announced while paused and may not be announced again,
        // so they are read here directly.
        readClient(c);
    }
}

QList<NslFrame> FakeNsl::framesWithCmd(int cmd) const {
    QList<NslFrame> out;
    for (const NslFrame& f : frames_) {
        if (f.cmd == cmd)
            out.append(f);
    }
    return out;
}

int FakeNsl::count(int cmd) const {
    return static_cast<int>(framesWithCmd(cmd).size());
}

QStringList FakeNsl::texts() const {
    QStringList out;
    for (const NslFrame& f : frames_)
        out.append(f.text);
    return out;
}

void FakeNsl::clearFrames() {
    frames_.clear();
}

bool FakeNsl::waitForClient(int timeoutMs) {
    return QTest::qWaitFor([this] { return hasClient(); }, timeoutMs);
}

bool FakeNsl::waitForFrames(int n, int timeoutMs) {
    // Counts what was recorded since the last clearFrames(), not since this call; frames already
    // there can satisfy it at once.
    return QTest::qWaitFor([this, n] { return frames_.size() >= n; }, timeoutMs);
}

bool FakeNsl::waitForCmd(int cmd, int n, int timeoutMs) {
    return QTest::qWaitFor([this, cmd, n] { return count(cmd) >= n; }, timeoutMs);
}

bool FakeNsl::waitForClientGone(int timeoutMs) {
    // Without any client so far this waits until the time is up and returns false.
    return QTest::qWaitFor([this] { return current() != nullptr && !current()->open; }, timeoutMs);
}

QByteArray FakeNsl::encrypt(const QByteArray& key, const QByteArray& plain) {
    // Room for the IV, the text and up to one block of padding. For 20 plain bytes that is 52; the
    // cipher fills 16 + 16 + 16 = 48, and the rest is cut off before Base64 makes 64 characters of
    // it.
    QByteArray out(16 + plain.size() + 16, Qt::Uninitialized);
    auto* o = reinterpret_cast<unsigned char*>(out.data());
    // The random IV goes straight into the first 16 bytes, from where EncryptInit reads it, so
    // equal texts encrypt differently.
    if (key.size() != 16 || RAND_bytes(o, 16) != 1)
        return {};
    CipherCtx c;
    int n1 = 0;
    int n2 = 0;
    if (EVP_EncryptInit_ex(c.ctx, EVP_aes_128_cbc(), nullptr, uc(key), o) != 1 ||
        EVP_EncryptUpdate(c.ctx, o + 16, &n1, uc(plain), static_cast<int>(plain.size())) != 1 ||
        EVP_EncryptFinal_ex(c.ctx, o + 16 + n1, &n2) != 1)
        return {};
    out.truncate(16 + n1 + n2);
    return out.toBase64();
}

QByteArray FakeNsl::decrypt(const QByteArray& key, const QByteArray& base64, QString* error) {
    const auto fail = [error](const QString& why) {
        if (error)
            *error = why;
        return QByteArray();
    };
    const auto decoded = QByteArray::fromBase64Encoding(base64, QByteArray::AbortOnBase64DecodingErrors);
    if (!decoded)
        return fail(u"not Base64"_s);
    const QByteArray raw = *decoded;
    // The IV takes 16 bytes, and padding makes even an empty text one whole block, so nothing
    // below 32 bytes can be valid.
    if (raw.size() < 32 || raw.size() % 16 != 0)
        return fail(u"length %1 is no IV and whole blocks"_s.arg(raw.size()));
    if (key.size() != 16)
        return fail(u"key is not 16 bytes"_s);
    QByteArray plain(raw.size(), Qt::Uninitialized);
    auto* p = reinterpret_cast<unsigned char*>(plain.data());
    CipherCtx c;
    int n1 = 0;
    int n2 = 0;
    // Update holds back the last block until Final has checked its padding. Of 48 raw bytes, 32
    // are cipher text; for a 20-byte text Update yields 16 and Final 4.
    if (EVP_DecryptInit_ex(c.ctx, EVP_aes_128_cbc(), nullptr, uc(key), uc(raw)) != 1 ||
        EVP_DecryptUpdate(c.ctx, p, &n1, uc(raw) + 16, static_cast<int>(raw.size() - 16)) != 1 ||
        EVP_DecryptFinal_ex(c.ctx, p + n1, &n2) != 1)
        return fail(u"bad padding or key"_s);
    plain.truncate(n1 + n2);
    // Clears an older message, since callers tell success by an empty error.
    if (error)
        error->clear();
    return plain;
}

} // namespace veltra::test
