/*
 * Formats the peer's events and hands each finished line to the sink. An event method passes write
 * the readable text, the JSON fields or both; write picks the form by json_, adds the time and the
 * client number, and ends the line. received and sent branch on the mode themselves, because an
 * encrypted frame takes two text lines but one JSON object.
 */
#include "PeerLog.h"

#include <QDateTime>
#include <QJsonDocument>
#include <QJsonObject>

#include <cstdio>

using namespace Qt::StringLiterals;

namespace veltra::nslpeer {

namespace {

// Without the flush, output sent to a pipe or file would sit in the C library's buffer and events
// would show up late.
void writeStdout(const QByteArray& line) {
    std::fwrite(line.constData(), 1, static_cast<size_t>(line.size()), stdout);
    std::fflush(stdout);
}

} // namespace

// An empty std::function tests as false, so sink_ can be called in either case.
PeerLog::PeerLog(bool json, Sink sink) : json_(json), sink_(sink ? std::move(sink) : Sink(writeStdout)) {}

QString PeerLog::endpoint(const QHostAddress& address, quint16 port) {
    QHostAddress a = address;
    bool isV4 = false;
    const quint32 v4 = a.toIPv4Address(&isV4);
    if (isV4 && a.protocol() == QAbstractSocket::IPv6Protocol)
        a = QHostAddress(v4); // an IPv4 client seen through a dual-stack socket
    const QString host =
        a.protocol() == QAbstractSocket::IPv6Protocol ? u'[' + a.toString() + u']' : a.toString();
    return host + u':' + QString::number(port);
}

QString PeerLog::printable(const QString& text) {
    QString out;
    out.reserve(text.size());
    for (const QChar c : text) {
        const char16_t u = c.unicode();
        // Covers both control ranges and DEL. A line feed becomes \x0A, which also keeps an event
        // on one line.
        if (u < 0x20 || u == 0x7F || (u >= 0x80 && u < 0xA0))
            out += u"\\x"_s + QString::number(u, 16).rightJustified(2, u'0').toUpper();
        else
            out += c;
    }
    return out;
}

void PeerLog::write(const char* event, int client, const QString& textLine,
                    std::initializer_list<Field> fields) {
    const QDateTime now = QDateTime::currentDateTime();
    QByteArray line;
    if (json_) {
        QJsonObject o;
        o.insert(u"time"_s, now.toString(u"yyyy-MM-ddTHH:mm:ss.zzz"_s));
        o.insert(u"event"_s, QString::fromLatin1(event));
        if (client > 0)
            o.insert(u"client"_s, client);
        for (const Field& f : fields) {
            // A null text leaves the member out, while an empty but non-null one is written as "".
            if (f.isNumber)
                o.insert(QString::fromLatin1(f.name), f.number);
            else if (!f.text.isNull())
                o.insert(QString::fromLatin1(f.name), f.text);
        }
        line = QJsonDocument(o).toJson(QJsonDocument::Compact);
    } else {
        QString s = now.toString(u"yyyy-MM-dd HH:mm:ss.zzz"_s) + u' ';
        if (client > 0)
            s += u'#' + QString::number(client) + u' ';
        s += textLine;
        line = s.toUtf8();
    }
    line += '\n';
    sink_(line);
}

void PeerLog::listening(const QHostAddress& address, quint16 port) {
    write("listening", 0, u"listening on "_s + endpoint(address, port),
          {{"addr", address.toString()}, {"port", {}, port, true}});
}

void PeerLog::connected(int client, const QString& from) {
    write("connected", client, u"connected from "_s + from, {{"from", from}});
}

void PeerLog::received(int client, const QString& text, const QString& payload, qint32 cmd, qint32 trid) {
    // The text is passed without printable, since the JSON writer escapes line breaks itself. An
    // empty payload is turned into a null string so that write omits the member.
    if (json_) {
        write("received", client, {},
              {{"text", text},
               {"payload", payload.isEmpty() ? QString() : payload},
               {"cmd", {}, cmd, true},
               {"trid", {}, trid, true}});
        return;
    }
    // The cipher text comes before its decrypted form; sent prints the two the other way round, as
    // each follows the order of the work.
    if (!payload.isEmpty())
        write("received", client, u"<< "_s + printable(payload), {});
    write("received", client, u"< "_s + printable(text), {});
}

void PeerLog::sent(int client, const QString& text, const QString& payload, qint32 cmd, qint32 trid) {
    if (json_) {
        write("sent", client, {},
              {{"text", text},
               {"payload", payload.isEmpty() ? QString() : payload},
               {"cmd", {}, cmd, true},
               {"trid", {}, trid, true}});
        return;
    }
    write("sent", client, u"> "_s + printable(text), {});
    if (!payload.isEmpty())
        write("sent", client, u">> "_s + printable(payload), {});
}

void PeerLog::error(int client, const QString& message) {
    write("error", client, u"! "_s + printable(message), {{"message", message}});
}

void PeerLog::closed(int client, const QString& reason) {
    write("closed", client, u"closed: "_s + reason, {{"reason", reason}});
}

void PeerLog::stopped(const QString& reason) {
    write("stopped", 0, u"stopped: "_s + reason, {{"reason", reason}});
}

} // namespace veltra::nslpeer
