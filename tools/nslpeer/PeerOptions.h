#pragma once

#include <QByteArray>
#include <QHostAddress>
#include <QString>
#include <QStringList>

namespace veltra::nslpeer {

// What the peer is asked to do, read from its command line.
struct PeerOptions {
    static constexpr quint16 kDefaultPort = 16002;
    static constexpr int kDefaultAckDelayMs = 1000;
    static constexpr int kMaxAckDelayMs = 3600000;

    QHostAddress address = QHostAddress(QHostAddress::LocalHost);
    quint16 port = kDefaultPort; // 0: the system picks a free port
    QByteArray key;              // 16 key bytes, or empty for plain text
    int ackDelayMs = kDefaultAckDelayMs;
    bool silent = false;    // never answer anything
    bool noReceipt = false; // no cmd 103 for a cmd 102
    bool noAck = false;     // no cmd 104 for a cmd 102
    int closeAfter = 0;     // drop a connection after this many received messages; 0: never
    bool json = false;      // one JSON object per output line

    // Bounds per connection; a client beyond them is dropped. Not on the command line.
    qint64 maxUnsentBytes = 1 << 20;   // answers the client has not read yet
    qsizetype maxPendingAcks = 100000; // acknowledgements waiting for their time
    // Connections the kernel completes and queues before the peer accepts them; the kernel
    // caps it at net.core.somaxconn.
    int listenBacklog = 4096;
};

struct ParseResult {
    enum class Status { Ok, Help, Version, Error };
    Status status = Status::Error;
    PeerOptions options;
    QString text; // the help or version text, or the error message
};

// Reads the arguments (the first one is the program's name). Never exits the process.
ParseResult parsePeerOptions(const QStringList& arguments);

// "ADDR:PORT" with ADDR an IPv4 address, "[IPv6]", "localhost" or "*" (every address).
// Returns false and sets `error` for anything else.
bool parseListenAddress(const QString& text, QHostAddress& address, quint16& port, QString& error);

// A key text: exactly 32 hexadecimal digits, blanks between them ignored (the window shows the
// key in groups of four). Returns the 16 key bytes, or empty with `error` set.
QByteArray parseKeyText(const QString& text, QString& error);

// Overwrites the bytes of a secret and empties it; the emptied array keeps its (zeroed)
// allocation. Bytes still shared with another array are that one's: they are only let go.
void wipeSecret(QByteArray& secret);
void wipeSecret(QString& secret);

} // namespace veltra::nslpeer
