/*
 * Drives one engine against the fake NSL and reads the outcome back from three places: the
 * recorder's log, the frames the NSL took in, and the rows in the outbox. The waiting helpers run
 * the event loop until a condition holds and return false on timeout, so their result has to be
 * checked. Time spans pass through the manual clock, followed by a tick that lets the engine
 * notice them.
 */
#include "EngineRig.h"

#include "Tminijson.h"
#include "WSocket.h"

#include <QTest>

using namespace Qt::StringLiterals;

namespace veltra::test {

EngineRig::EngineRig(Store store) {
    engine->start(store == Store::Outbox ? dir.path() : QString());
}

bool EngineRig::connectUp(const QString& keyText, const QByteArray& nslKey) {
    // An empty key leaves the NSL's present key in place; it does not switch back to plain text.
    if (!nslKey.isEmpty())
        nsl.setKey(nslKey);
    engine->connectTo(keyText, u"127.0.0.1"_s, nsl.portText());
    const bool up = QTest::qWaitFor([this] { return engine->isconnected(); }) && nsl.waitForCmd(100, 1);
    if (!up) {
        qWarning() << "log:" << rec.lines;
        for (const NslFrame& f : nsl.frames())
            qWarning() << "frame:" << f.bytes << f.error;
    }
    return up;
}

bool EngineRig::connectToPort(const QString& portText, const QString& keyText) {
    engine->connectTo(keyText, u"127.0.0.1"_s, portText);
    return QTest::qWaitFor([this] { return engine->isconnected(); });
}

void EngineRig::stopTimers() {
    clock.advance(7000);
    tick();
}

bool EngineRig::handleNext() {
    if (!QTest::qWaitFor([this] { return !engine->receivequeue().isEmpty(); }))
        return false;
    tick();
    return true;
}

bool EngineRig::fillSendBuffer() {
    nsl.pauseReading();
    Tminijson big;
    big.addinteger(u"cmd"_s, 555);
    big.addstring(u"x"_s, QString(1 << 20, u'x'));
    // At most 64 messages of 1,048,576 characters each; the short wait lets the event loop pass
    // bytes to the kernel before bAllSent() is asked again.
    for (int i = 0; i < 64 && engine->ws().bAllSent(); ++i) {
        if (!engine->sendMessage(big))
            return false;
        QTest::qWait(1);
    }
    return !engine->ws().bAllSent();
}

void EngineRig::sendParts(const QList<QByteArray>& parts) {
    for (const QByteArray& part : parts) {
        nsl.sendRaw(part);
        QTest::qWait(parts.size() > 1 ? 20 : 0);
    }
}

QStringList EngineRig::queue() const {
    return engine->receivequeue().texts();
}

int EngineRig::polls() const {
    return static_cast<int>(rec.startingWith(u"> alive >"_s).size());
}

QStringList EngineRig::sentRows() const {
    QStringList out;
    for (const QString& json : rec.sentJson()) {
        // Matches the text itself, so cmd must come first and without spaces; the comma keeps out
        // numbers such as 1020.
        if (json.startsWith(u"{\"cmd\":102,"_s))
            out << json;
    }
    return out;
}

int EngineRig::exceptions() const {
    return static_cast<int>(rec.startingWith(u"Dataavail exception: "_s).size() +
                            rec.startingWith(u"Dosendjson exception: "_s).size());
}

QList<double> EngineRig::sentStamps() const {
    QList<double> out;
    // Entry i belongs to trid i + 1: with trid() at 3 and row 2 missing, the middle entry is -1.
    for (qint32 trid = 1; trid <= engine->trid(); ++trid) {
        const auto r = engine->outbox()->rowByTrid(trid);
        out.append(r ? r->SentoNSL.value_or(0) : -1);
    }
    return out;
}

QList<qint32> EngineRig::tridsAtNsl() const {
    QList<qint32> out;
    for (const NslFrame& f : nsl.framesWithCmd(102))
        out << qint32(f.trid);
    return out;
}

OutboxRow EngineRig::row(qint32 trid) {
    return outbox().rowByTrid(trid).value_or(OutboxRow{});
}

bool EngineRig::rowHas(qint32 trid, std::optional<TDateTime> OutboxRow::*field) {
    // A missing row, an empty field and a stored 0 all give false.
    return (row(trid).*field).value_or(0) != 0;
}

} // namespace veltra::test
