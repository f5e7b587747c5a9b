// The line delivery of the link alone (LineBuffer) against a plain model, with floods past the
// line limit, and the link's code page on every line it gives. No cipher and no engine, so that
// floods of 110 kB run fast; fuzz_receive takes small inputs through the whole engine.
//
// Input (the layout of fuzz_receive, so its corpus seeds this target): byte 0 is unused here,
// byte 1 the size of the pieces in which the bytes arrive, byte 2 how often the payload is
// repeated (0xF0 and above: a flood of up to 1500 repeats of a payload without ETX), the rest
// is the payload.

#include "CodePage.h"
#include "FuzzSupport.h"
#include "LineBuffer.h"

#include <QList>

using namespace veltra;
using namespace veltra::fuzz;

namespace {

// Append, take each line up to its ETX, then drop more than the limit of pending bytes.
struct ModelLines {
    QByteArray pending;
    QList<QByteArray> feed(const QByteArray& bytes) {
        QList<QByteArray> out;
        qsizetype from = pending.size(); // what was pending holds no ETX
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

void checkLine(const QByteArray& line) {
    const QString text = cp1252::decode(line);
    check(text.size() == line.size(), "the code page keeps one character per byte");
    check(cp1252::encode(text) == line, "every byte round-trips through the code page");
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 3)
        return 0;
    const QByteArray payload = bytes(data + 3, size - 3);
    const unsigned char r = data[2];
    const bool flood = r >= 0xF0 && !payload.contains(LineBuffer::kEtx);
    const int wanted = flood ? 100 * (r - 0xEF) : 1 + r % 4;
    const int repeat =
        int(qBound<qsizetype>(1, qsizetype(wanted), 110000 / qMax<qsizetype>(1, payload.size())));
    const QByteArray wire = payload.repeated(repeat);
    // At most 64 pieces for a flood, so that one input stays well under a millisecond.
    const qsizetype chunk = qMax<qsizetype>(1 + qsizetype(data[1]) * 4, wire.size() / 64 + 1);

    LineBuffer lines;
    ModelLines model;
    for (qsizetype at = 0; at < wire.size(); at += chunk) {
        const QByteArray part = QByteArray::fromRawData(wire.constData() + at, qMin(chunk, wire.size() - at));
        const QList<QByteArray> got = lines.feed(part);
        check(got == model.feed(part), "line delivery matches the plain model");
        check(lines.pending() == model.pending.size(), "pending count matches the plain model");
        check(lines.pending() <= LineBuffer::kLineLimit, "pending bytes stay within the limit");
        for (const QByteArray& line : got) {
            check(line.endsWith(LineBuffer::kEtx) && line.count(LineBuffer::kEtx) == 1,
                  "a line holds exactly its closing ETX");
            checkLine(line);
        }
    }
    const QByteArray tail = lines.takeTail();
    check(tail == model.pending, "the last line at close is the pending tail");
    check(lines.pending() == 0, "the buffer is empty after the tail is taken");
    checkLine(tail);
    return 0;
}
