#include "LineBuffer.h"

namespace veltra {

QList<QByteArray> LineBuffer::feed(const QByteArray& bytes) {
    QList<QByteArray> lines;
    if (bytes.isEmpty())
        return lines;
    if (buffer_.isEmpty())
        return feedFresh(bytes);
    buffer_.append(bytes);

    // Bytes before scanned_ were searched by an earlier call and hold no ETX.
    qsizetype start = 0;
    qsizetype etx = buffer_.indexOf(kEtx, scanned_);
    while (etx >= 0) {
        lines.append(buffer_.sliced(start, etx + 1 - start));
        start = etx + 1;
        etx = buffer_.indexOf(kEtx, start);
    }
    // Whatever follows the last ETX came with this call, so dropping the taken lines costs no
    // more than the bytes just fed.
    if (start > 0)
        buffer_.remove(0, start);
    if (buffer_.size() > limit_)
        buffer_.clear();
    scanned_ = buffer_.size();
    return lines;
}

// Nothing pending: the lines are cut from the bytes as given, without gathering them first,
// and a piece that is one whole line is passed on as it is (shared, not copied).
QList<QByteArray> LineBuffer::feedFresh(const QByteArray& bytes) {
    QList<QByteArray> lines;
    qsizetype start = 0;
    for (qsizetype etx = bytes.indexOf(kEtx); etx >= 0; etx = bytes.indexOf(kEtx, start)) {
        if (start == 0 && etx + 1 == bytes.size())
            lines.append(bytes);
        else
            lines.append(bytes.sliced(start, etx + 1 - start));
        start = etx + 1;
    }
    if (start < bytes.size() && bytes.size() - start <= limit_)
        buffer_ = start == 0 ? bytes : bytes.sliced(start);
    scanned_ = buffer_.size();
    return lines;
}

QByteArray LineBuffer::takeTail() {
    QByteArray tail;
    tail.swap(buffer_);
    scanned_ = 0;
    return tail;
}

qsizetype LineBuffer::pending() const {
    return buffer_.size();
}

void LineBuffer::clear() {
    buffer_.clear();
    scanned_ = 0;
}

} // namespace veltra
