// The receive path from the bytes of the link to the queued texts and their reading, with a
// fixed key: line delivery (LineBuffer), the link's code page, the cipher, the cut of ten
// characters after the first right brace, and the JSON record's readers. The same bytes go
// through the link engine's own socket and receive procedure, whose queue must hold exactly
// the texts of the plain procedure here; its processing ticks then read every text.
//
// Small inputs (scripts/fuzz runs it with a small -max_len): floods past the line limit are
// fuzz_lines' part, the cipher alone fuzz_decrypt's.
//
// Input: byte 0 chooses the mode, byte 1 the size of the pieces in which the bytes arrive,
// byte 2 how often the frame is repeated (1 to 4 times), the rest is the payload.
//   mode even: the payload is the wire bytes themselves, taken by a link with and without key.
//   mode odd:  the payload is a plaintext; it is encrypted here, framed with ETX and received,
//              so the readers behind the cipher are reached, and it must come back unchanged.

#include "Base64.h"
#include "CodePage.h"
#include "ECryptoPack.h"
#include "FuzzSupport.h"
#include "HexToBytes.h"
#include "LineBuffer.h"
#include "LinkEngine.h"
#include "TAESEncryption.h"
#include "Tminijson.h"
#include "WSocket.h"

#include <QCoreApplication>
#include <QList>
#include <QString>
#include <QStringList>

using namespace veltra;
using namespace veltra::fuzz;

namespace {

const QByteArray kKey = HexToBytes(QByteArrayLiteral("00112233445566778899AABBCCDDEEFF"));

TAESEncryption& cipher() {
    static TAESEncryption* c = [] {
        auto* t = new TAESEncryption;
        t->setOutputFormat(TConvertType::base64);
        t->setUnicode(TUnicode::noUni);
        t->Setkey(kKey);
        // a counter instead of the system's generator keeps runs reproducible
        t->setIvSourceForTesting([](unsigned char* out, int n) {
            static unsigned char next = 0;
            for (int i = 0; i < n; ++i)
                out[i] = next++;
            return true;
        });
        return t;
    }();
    return *c;
}

// A plain reference of the line delivery: append, take each line up to its ETX, then drop
// more than the limit of pending bytes.
struct ModelLines {
    QByteArray pending;
    QList<QByteArray> feed(const QByteArray& bytes) {
        QList<QByteArray> out;
        // what was pending before holds no ETX, so the search starts at the new bytes
        qsizetype from = pending.size();
        pending += bytes;
        qsizetype etx;
        while ((etx = pending.indexOf(LineBuffer::kEtx, from)) >= 0) {
            out.append(pending.left(etx + 1));
            pending.remove(0, etx + 1);
            from = 0;
        }
        if (pending.size() > LineBuffer::kLineLimit)
            pending.clear();
        return out;
    }
};

// The receive procedure for one delivered line: split at ETX, skip empty pieces, decrypt when a
// key is held and cut ten characters after the first right brace, queue.
void receiveLine(const QByteArray& line, TAESEncryption* crypt, QStringList& queue, int& failures) {
    const QString text = cp1252::decode(line);
    check(text.size() == line.size(), "the code page keeps one character per byte");
    check(cp1252::encode(text) == line, "every byte round-trips through the code page");
    const QStringList pieces = text.split(QChar(u'\x03'));
    for (qsizetype i = 0; i < pieces.size(); ++i) {
        QString piece = pieces.at(i);
        if (piece.isEmpty())
            continue;
        if (crypt) {
            try {
                piece = crypt->Decrypt(piece);
            } catch (const ECryptoPack&) {
                ++failures;
                return; // the rest of this arrival is dropped
            }
            const qsizetype brace = piece.indexOf(u'}');
            if (brace >= 0)
                piece.remove(brace + 1, 10);
        }
        queue.append(piece);
    }
}

// The processing tick's reading of one queued text.
void handle(const QString& text) {
    const Tminijson rec(text);
    const qint32 cmd = rec.getinteger(QStringLiteral("cmd"));
    const qint32 trid = rec.getinteger(QStringLiteral("trid"));
    (void)trid;
    (void)rec.tostring();
    if (cmd == 104) {
        try {
            (void)rec.getdatetime(QStringLiteral("quittime"));
        } catch (const EConvertError&) {
        }
    }
    (void)rec.getstring(QStringLiteral("quittime"));
    (void)rec.getjson(QStringLiteral("b"));
    (void)rec.getint64(QStringLiteral("trid"));
    (void)rec.getfloat(QStringLiteral("cmd"));
    (void)rec.getboolean(QStringLiteral("cmd"));
}

// A link engine that stands still: no outbox, no connection; the test seam of its socket
// delivers the bytes as if they had arrived.
struct Engine {
    Engine(bool keyed) {
        static int argc = 1;
        static char name[] = "fuzz_receive";
        static char* argv[] = {name, nullptr};
        static QCoreApplication* app = new QCoreApplication(argc, argv);
        (void)app;
        engine.start(QString());
        if (keyed)
            engine.crypt().Setkey(kKey);
    }
    LinkEngine engine;
};

// One engine with and one without key for the whole run: making an engine costs far more than
// receiving a small input. After each input the socket's unterminated tail is ended by an ETX
// and the queue emptied, so every input starts on an empty line buffer and queue.
Engine& engineFor(bool keyed) {
    static Engine* plain = new Engine(false);
    static Engine* withKey = new Engine(true);
    return keyed ? *withKey : *plain;
}

void reset(Engine& used) {
    used.engine.ws().feedForTesting(QByteArray(1, LineBuffer::kEtx));
    used.engine.start(QString());
    check(used.engine.receivequeue().isEmpty(), "the engine starts the next input with an empty queue");
}

// Feeds the wire bytes in pieces of `chunk`, `repeat` times over, then closes the link.
QStringList run(const QByteArray& wire, qsizetype chunk, int repeat, TAESEncryption* crypt, int& failures) {
    LineBuffer lines;
    ModelLines model;
    QStringList queue;
    Engine& real = engineFor(crypt != nullptr);
    for (int r = 0; r < repeat; ++r) {
        for (qsizetype at = 0; at < wire.size(); at += chunk) {
            const QByteArray part = wire.mid(at, chunk);
            real.engine.ws().feedForTesting(part);
            const QList<QByteArray> got = lines.feed(part);
            const QList<QByteArray> want = model.feed(part);
            check(got == want, "line delivery matches the plain model");
            check(lines.pending() == model.pending.size(), "pending count matches the plain model");
            check(lines.pending() <= LineBuffer::kLineLimit, "pending bytes stay within the limit");
            for (const QByteArray& line : got) {
                check(line.endsWith(LineBuffer::kEtx) && line.count(LineBuffer::kEtx) == 1,
                      "a line holds exactly its closing ETX");
                receiveLine(line, crypt, queue, failures);
            }
        }
    }
    const QByteArray tail = lines.takeTail();
    check(tail == model.pending, "the last line at close is the pending tail");
    check(lines.pending() == 0, "the buffer is empty after the tail is taken");
    // The engine's socket delivers its tail only at close; what it queued so far must be the
    // plain procedure's texts of the complete lines.
    const QStringList complete = queue;
    if (!tail.isEmpty())
        receiveLine(tail, crypt, queue, failures);
    check(QStringList(real.engine.receivequeue().begin(), real.engine.receivequeue().end()) == complete,
          "the engine queues what the receive procedure gives");
    for (const QString& text : queue)
        handle(text);
    while (!real.engine.receivequeue().isEmpty())
        real.engine.processTick();
    reset(real);
    return queue;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 3)
        return 0;
    const QByteArray in = bytes(data, size);
    const int mode = static_cast<unsigned char>(in.at(0));
    const QByteArray payload = in.mid(3);
    // The bytes fed stay below 4 kB in at most 16 pieces: every piece costs allocations in two
    // engines and the models, and those dominate the time of an input.
    const unsigned char r = static_cast<unsigned char>(in.at(2));
    const int repeat =
        int(qBound<qsizetype>(1, qsizetype(1 + r % 4), 4096 / qMax<qsizetype>(1, payload.size())));
    const qsizetype total = payload.size() * repeat;
    const qsizetype chunk = qMax<qsizetype>(1 + static_cast<unsigned char>(in.at(1)) * 4, total / 16 + 1);
    int failures = 0;

    if (mode % 2 == 0) {
        run(payload, chunk, repeat, nullptr, failures);
        run(payload, chunk, repeat, &cipher(), failures);
        return 0;
    }

    // A plaintext encrypted as the NSL would, framed, and received.
    const QString plain = QString::fromLatin1(payload);
    const QByteArray cipherText = cipher().encryptBytes(payload);
    check(cipher().Decrypt(cipher().Encrypt(plain)) == plain, "Decrypt gives back what Encrypt took");
    check(base64::decodeLenient(cipherText).size() == 16 * (payload.size() / 16 + 2),
          "the cipher text has the IV and the padded blocks");
    check(cipher().decryptBytes(cipherText) == payload, "decryptBytes gives back the plaintext");
    const QByteArray frame = cipherText + LineBuffer::kEtx;
    const QStringList queue = run(frame, chunk, 1, &cipher(), failures);
    check(failures == 0, "a well-formed frame decrypts");
    check(queue.size() == 1, "one frame gives one queued text");
    QString expected = plain;
    const qsizetype brace = expected.indexOf(u'}');
    if (brace >= 0)
        expected.remove(brace + 1, 10);
    check(queue.constFirst() == expected, "the queued text is the plaintext after the cut");
    return 0;
}
