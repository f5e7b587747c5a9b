#include "LineBuffer.h"

#include <cstring>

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

void LineBuffer::feedInto(const char* data, qsizetype size, QList<QByteArray>& lines) {
    if (size <= 0)
        return;
    const char* const end = data + size;
    const char* from = data;
    const auto nextEtx = [&end](const char* p) {
        return static_cast<const char*>(std::memchr(p, kEtx, std::size_t(end - p)));
    };
    const char* etx = nextEtx(from);
    if (!buffer_.isEmpty()) {
        // The pending bytes hold no ETX: the first line ends at the first ETX fed now.
        if (etx == nullptr) {
            buffer_.append(from, size);
            if (buffer_.size() > limit_)
                clear();
            scanned_ = buffer_.size();
            return;
        }
        buffer_.append(from, etx + 1 - from);
        lines.append(std::move(buffer_));
        buffer_ = QByteArray();
        from = etx + 1;
        etx = from < end ? nextEtx(from) : nullptr;
    }
    for (; etx != nullptr; etx = from < end ? nextEtx(from) : nullptr) {
        lines.append(QByteArray(from, etx + 1 - from));
        from = etx + 1;
    }
    if (from < end && end - from <= limit_)
        buffer_ = QByteArray(from, end - from);
    scanned_ = buffer_.size();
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
