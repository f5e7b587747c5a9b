// The line delivery of the link alone (LineBuffer) against a plain model, with floods past the
// line limit, and the link's code page on the bytes it carries. No cipher and no engine;
// fuzz_receive takes small inputs through the whole engine. The limit is the link's own
// 100000 bytes for a byte 0 of 0xFF, otherwise 64 to 16384 bytes chosen by byte 0, so that most
// floods pass their limit in a few kilobytes (buffers of 100 kB cost milliseconds under the
// address sanitizer) while the real limit is still reached.
//
// Input (the layout of fuzz_receive, so its corpus seeds this target): byte 0 chooses the limit,
// byte 1 the size of the pieces in which the bytes arrive, byte 2 how often the payload is
// repeated (0xF0 and above: a flood of up to 1500 repeats of a payload without ETX, otherwise
// 1 to 4 times within 4 kB), the rest is the payload. At most 64 lines are fed; the bytes after
// the 64th stay as the tail.

#include "CodePage.h"
#include "FuzzSupport.h"
#include "LineBuffer.h"

#include <QList>

using namespace veltra;
using namespace veltra::fuzz;

namespace {

constexpr int kMaxLines = 64;
// Bytes fed without a flood: enough for every split, and the line count stays small.
constexpr qsizetype kMaxPlainWire = 4096;

// Append, take each line up to its ETX, then drop more than the limit of pending bytes.
struct ModelLines {
    qsizetype limit;
    QByteArray pending;
    QList<QByteArray> feed(const QByteArray& bytes) {
        QList<QByteArray> out;
        qsizetype from = pending.size(); // what was pending holds no ETX
        qsizetype start = 0;
        pending += bytes;
        qsizetype etx;
        while ((etx = pending.indexOf(LineBuffer::kEtx, from)) >= 0) {
            out.append(pending.mid(start, etx + 1 - start));
            start = from = etx + 1;
        }
        pending.remove(0, start);
        if (pending.size() > limit)
            pending.clear();
        return out;
    }
};

// The code page maps byte by byte, whatever the line: the payload's first bytes, read once, tell
// as much as every line cut from it (a flood's 100 kB through the instrumented code page would
// cost milliseconds).
void checkCodePage(const QByteArray& payload) {
    const QByteArray sample =
        QByteArray::fromRawData(payload.constData(), qMin<qsizetype>(payload.size(), 256));
    const QString text = cp1252::decode(sample);
    check(text.size() == sample.size(), "the code page keeps one character per byte");
    check(cp1252::encode(text) == sample, "every byte round-trips through the code page");
}

// The wire cut before its (kMaxLines + 1)-th ETX: more lines cost an allocation each and tell
// nothing new; what follows the last line kept stays as the unterminated tail.
QByteArray atMostMaxLines(const QByteArray& wire) {
    qsizetype from = 0;
    for (int n = 0; n <= kMaxLines; ++n) {
        const qsizetype etx = wire.indexOf(LineBuffer::kEtx, from);
        if (etx < 0)
            return wire;
        from = etx + 1;
    }
    return wire.left(from - 1);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 3)
        return 0;
    const QByteArray payload = bytes(data + 3, size - 3);
    const qsizetype limit = data[0] == 0xFF ? LineBuffer::kLineLimit : 64 * (1 + qsizetype(data[0]));
    const unsigned char r = data[2];
    const bool flood = r >= 0xF0 && !payload.contains(LineBuffer::kEtx);
    const int wanted = flood ? 100 * (r - 0xEF) : 1 + r % 4;
    const qsizetype most = flood ? limit + limit / 10 : kMaxPlainWire;
    const int repeat =
        int(qBound<qsizetype>(1, qsizetype(wanted), most / qMax<qsizetype>(1, payload.size())));
    const QByteArray wire = atMostMaxLines(payload.repeated(repeat));
    // At most 64 pieces for a flood, so that one input stays well under a millisecond.
    const qsizetype chunk = qMax<qsizetype>(1 + qsizetype(data[1]) * 4, wire.size() / 64 + 1);

    checkCodePage(payload);
    LineBuffer lines(limit);
    // The socket's way: pieces cut from a read buffer that is reused right after, appended to
    // lines already waiting. Whatever is kept must not point into that buffer.
    LineBuffer reused(limit);
    QByteArray readBuffer;
    QList<QByteArray> reusedLines;
    QList<QByteArray> fedLines; // what the plain feed gave meanwhile
    ModelLines model{limit, {}};
    for (qsizetype at = 0; at < wire.size(); at += chunk) {
        const QByteArray part = QByteArray::fromRawData(wire.constData() + at, qMin(chunk, wire.size() - at));
        const QList<QByteArray> got = lines.feed(part);
        check(got == model.feed(part), "line delivery matches the plain model");
        check(lines.pending() == model.pending.size(), "pending count matches the plain model");
        check(lines.pending() <= limit, "pending bytes stay within the limit");
        for (const QByteArray& line : got)
            check(line.endsWith(LineBuffer::kEtx) && line.count(LineBuffer::kEtx) == 1,
                  "a line holds exactly its closing ETX");

        readBuffer = part;
        readBuffer.detach();
        reused.feedInto(readBuffer.constData(), readBuffer.size(), reusedLines);
        readBuffer.fill(char(LineBuffer::kEtx));
        fedLines += got;
        check(reusedLines == fedLines, "lines cut from a reused buffer match the plain feed");
        check(reused.pending() == lines.pending(), "both ways keep the same pending count");
    }
    check(reused.takeTail() == model.pending, "the tail cut from a reused buffer is the pending tail");
    const QByteArray tail = lines.takeTail();
    check(tail == model.pending, "the last line at close is the pending tail");
    check(lines.pending() == 0, "the buffer is empty after the tail is taken");
    return 0;
}
