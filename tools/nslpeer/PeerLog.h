#pragma once

#include <QByteArray>
#include <QHostAddress>
#include <QString>
#include <functional>

namespace veltra::nslpeer {

// The peer's output: one line per event, with a local timestamp, either as readable text or,
// in JSON mode, as one JSON object per line. Lines go to a sink (standard output, flushed per
// line, unless a test sets its own).
class PeerLog {
public:
    using Sink = std::function<void(const QByteArray& line)>;

    explicit PeerLog(bool json, Sink sink = {});

    bool json() const { return json_; }

    void listening(const QHostAddress& address, quint16 port);
    void connected(int client, const QString& from);
    // `payload` is the cipher text as it came off the wire, empty on a plain link.
    void received(int client, const QString& text, const QString& payload, qint32 cmd, qint32 trid);
    void sent(int client, const QString& text, const QString& payload, qint32 cmd, qint32 trid);
    void error(int client, const QString& message); // client 0: not tied to a client
    void closed(int client, const QString& reason);
    void stopped(const QString& reason);

    // "ADDR:PORT", IPv6 addresses in brackets.
    static QString endpoint(const QHostAddress& address, quint16 port);
    // Control characters as \xNN, so that a received frame cannot garble the terminal.
    static QString printable(const QString& text);

private:
    struct Field {
        const char* name;
        QString text;
        qint64 number = 0;
        bool isNumber = false;
    };
    void write(const char* event, int client, const QString& textLine, std::initializer_list<Field> fields);

    bool json_;
    Sink sink_;
};

} // namespace veltra::nslpeer
