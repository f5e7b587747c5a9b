// The link engine's receive path on small inputs, against a plain procedure written here: the
// bytes arrive through the engine's own socket (its line delivery and receive procedure), and
// the engine's queue must hold exactly the texts the plain procedure gives (split at ETX, skip
// empty pieces, read in the link's code page, or decrypt and cut ten characters after the first
// right brace when keyed), with one reported failure for every frame that does not decrypt. The
// engine's processing ticks then read every text.
//
// The parts have targets of their own: the line delivery with floods and the unterminated tail
// (fuzz_lines) and the cipher (fuzz_decrypt), which take the corpus of this one, and the JSON
// record's readers (fuzz_minijson). Here only whole frames are fed, so every input leaves the
// engines as it found them: one keyed and one plain engine serve the whole run.
//
// Input: byte 0 chooses the mode, byte 1 the size of the pieces in which the bytes arrive, byte 2
// how often the payload is repeated (1 to 4 times), the rest is the payload.
//   mode 0 mod 4: the payload is wire bytes, taken by a link without key.
//   mode 2 mod 4: the payload is wire bytes, taken by a keyed link.
//   mode odd:     the payload is a plaintext; it is encrypted here, framed with ETX and taken by
//                 a keyed link, and must come back after the cut.
// Bounds (scripts/fuzz also runs it with -max_len=256): at most 256 bytes of input are read, at
// most four frames are fed, in at most 16 pieces. An input costs in the engine what its
// frames cost (allocations, and two throws for a frame that does not decrypt), not more.

#include "CodePage.h"
#include "ECryptoPack.h"
#include "FuzzSupport.h"
#include "LineBuffer.h"
#include "LinkEngine.h"
#include "ReceivedText.h"
#include "WSocket.h"

#include <QCoreApplication>
#include <QList>
#include <QString>

#include <algorithm>

using namespace veltra;
using namespace veltra::fuzz;

namespace {

constexpr size_t kMaxInput = 256;
constexpr int kMaxFrames = 4;
constexpr qsizetype kMaxPieces = 16;

// A link engine that stands still: no outbox, no connection; the test seam of its socket
// delivers the bytes as if they had arrived. It counts the failures it reports.
struct Engine {
    explicit Engine(bool keyed) {
        engine.start(QString());
        if (keyed)
            engine.crypt().Setkey(linkKey());
        QObject::connect(&engine, &LinkEngine::receiveFailed, &engine, [this] { ++failures; });
        QObject::connect(&engine, &LinkEngine::textReceived, &engine, [this] { ++read; });
    }
    LinkEngine engine;
    int failures = 0;
    int read = 0;
};

Engine& engineFor(bool keyed) {
    static int argc = 1;
    static char name[] = "fuzz_receive";
    static char* argv[] = {name, nullptr};
    static QCoreApplication* const app = new QCoreApplication(argc, argv);
    (void)app;
    static Engine* const plain = new Engine(false);
    static Engine* const withKey = new Engine(true);
    return keyed ? *withKey : *plain;
}

// The payload `repeat` times over, cut after its kMaxFrames-th ETX or its last one, whichever
// comes first: only whole frames.
QByteArray wholeFrames(const QByteArray& payload, int repeat) {
    const QByteArray wire = payload.repeated(repeat);
    qsizetype end = 0;
    for (int frames = 0; frames < kMaxFrames; ++frames) {
        const qsizetype etx = wire.indexOf(LineBuffer::kEtx, end);
        if (etx < 0)
            break;
        end = etx + 1;
    }
    return wire.left(end);
}

// The plain receive procedure: each frame up to its ETX, empty ones skipped; read in the code
// page, or decrypted and cut when a key is held. A frame that does not decrypt is counted.
QList<QString> plainTexts(const QByteArray& wire, bool keyed, int& failures) {
    QList<QString> texts;
    qsizetype from = 0;
    qsizetype etx;
    while ((etx = wire.indexOf(LineBuffer::kEtx, from)) >= 0) {
        const QByteArray piece = QByteArray::fromRawData(wire.constData() + from, etx - from);
        from = etx + 1;
        if (piece.isEmpty())
            continue;
        if (!keyed) {
            texts.append(cp1252::decode(piece));
            continue;
        }
        try {
            texts.append(decryptReceived(linkCipher(), piece));
        } catch (const ECryptoPack&) {
            ++failures;
        }
    }
    return texts;
}

// Feeds the wire in pieces of `chunk` to the engine, compares its queue and failures with the
// plain procedure's, and lets it read every text.
void receive(const QByteArray& wire, qsizetype chunk, bool keyed, const QList<QString>& expected,
             int expectedFailures) {
    Engine& real = engineFor(keyed);
    real.failures = 0;
    real.read = 0;
    for (qsizetype at = 0; at < wire.size(); at += chunk)
        real.engine.ws().feedForTesting(
            QByteArray::fromRawData(wire.constData() + at, qMin(chunk, wire.size() - at)));
    const TextQueue& queued = real.engine.receivequeue();
    check(std::equal(queued.begin(), queued.end(), expected.begin(), expected.end()),
          "the engine queues what the receive procedure gives");
    check(real.failures == expectedFailures, "the engine reports every frame that does not decrypt");
    while (!real.engine.receivequeue().isEmpty())
        real.engine.processTick();
    check(real.read == expected.size(), "the engine reads every queued text");
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 3)
        return 0;
    const QByteArray payload = bytes(data + 3, qMin(size, kMaxInput) - 3);
    const int repeat = 1 + data[2] % 4;
    const auto chunkFor = [&](qsizetype total) {
        return qMax<qsizetype>(1 + qsizetype(data[1]) * 4, total / kMaxPieces + 1);
    };

    if (data[0] % 2 == 0) {
        const bool keyed = data[0] % 4 == 2;
        const QByteArray wire = wholeFrames(payload, repeat);
        int failures = 0;
        const QList<QString> expected = plainTexts(wire, keyed, failures);
        receive(wire, chunkFor(wire.size()), keyed, expected, failures);
        return 0;
    }

    // A plaintext encrypted as the NSL would, framed, and received.
    const QByteArray frame = linkCipher().encryptBytes(payload) + LineBuffer::kEtx;
    receive(frame, chunkFor(frame.size()), true, {cutAfterFirstBrace(QString::fromLatin1(payload))}, 0);
    return 0;
}
