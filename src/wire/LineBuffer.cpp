#include "LineBuffer.h"

namespace veltra {

QList<QByteArray> LineBuffer::feed(const QByteArray& bytes) {
    QList<QByteArray> lines;
    if (bytes.isEmpty())
        return lines;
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
