#pragma once

#include <QByteArray>
#include <QList>

#include "Protocol.h"

namespace veltra {

// Splits a byte stream into lines ended by ETX (0x03), the way the link's socket delivers them:
// each complete line is returned with its ETX; after the complete lines are taken, more than
// kLineLimit pending bytes (none of them ETX) are discarded silently and collection starts afresh.
// Feeding is linear in the bytes fed, whatever the split.
class LineBuffer {
public:
    static constexpr char kEtx = protocol::kEtx;
    static constexpr qsizetype kLineLimit = 100000;

    // A smaller limit lets a test or fuzz target reach the dropping with small inputs.
    explicit LineBuffer(qsizetype lineLimit = kLineLimit) : limit_(lineLimit) {}
    qsizetype lineLimit() const { return limit_; }

    // Appends bytes and returns the lines they complete, in order.
    QList<QByteArray> feed(const QByteArray& bytes);
    // The same for bytes that stay the caller's (a socket's read buffer, reused for the next read):
    // the lines they complete are appended to `lines`, each copied out once.
    void feedInto(const char* data, qsizetype size, QList<QByteArray>& lines);
    // Takes the pending bytes without ETX (the last line at close); the buffer is empty after.
    QByteArray takeTail();
    qsizetype pending() const;
    void clear();

private:
    QList<QByteArray> feedFresh(const QByteArray& bytes);

    qsizetype limit_;
    QByteArray buffer_;
    qsizetype scanned_ = 0; // bytes of buffer_ already known to hold no ETX
};

} // namespace veltra
