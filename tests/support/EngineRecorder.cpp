/*
 * Turns the signals of a LinkEngine into plain lists that a test can compare after the fact. The
 * constructor makes all the connections; from then on each signal appends a short text to
 * `events`, its values to a list beside it, or both. Log lines and link states go only to their
 * own lists, so `events` shows the order of the typed signals alone. The query methods filter
 * `lines` and `events` without changing them.
 */
#include "EngineRecorder.h"

using namespace Qt::StringLiterals;

namespace veltra::test {

namespace {

QString found(bool f) {
    return f ? u"found"_s : u"missing"_s;
}

} // namespace

// `this` is the context object of each connection, so the connections end with the recorder and no
// lambda runs on a destroyed one.
EngineRecorder::EngineRecorder(LinkEngine& engine) {
    connect(&engine, &LinkEngine::logLine, this, [this](const QString& text) { lines.append(text); });
    connect(&engine, &LinkEngine::failure, this, [this](const QString& m) {
        failures.append(m);
        events.append(u"failure"_s);
    });
    connect(&engine, &LinkEngine::linkStateChanged, this, [this](LinkState s) { states.append(s); });
    connect(&engine, &LinkEngine::connected, this, [this] { events.append(u"connected"_s); });
    connect(&engine, &LinkEngine::closed, this, [this] { events.append(u"closed"_s); });
    connect(&engine, &LinkEngine::connectFailed, this, [this](const QString& reason) {
        connectFailures.append(reason);
        events.append(u"connectFailed"_s);
    });
    connect(&engine, &LinkEngine::pollSent, this, [this] { events.append(u"pollSent"_s); });
    connect(&engine, &LinkEngine::pollAnswered, this, [this](qint64 ms) {
        roundTrips.append(ms);
        events.append(u"pollAnswered"_s);
    });
    connect(&engine, &LinkEngine::receiverFailure, this, [this] { events.append(u"receiverFailure"_s); });
    connect(&engine, &LinkEngine::rowStored, this,
            [this](qint32 trid) { events.append(u"rowStored "_s + QString::number(trid)); });
    connect(&engine, &LinkEngine::rowSent, this, [this](qint32 trid, TDateTime at) {
        sentTimes.append(at);
        events.append(u"rowSent "_s + QString::number(trid));
    });
    // `at` goes into the same list as the time of an acknowledgement, so noteTimes follows the
    // order in which the two kinds arrived.
    connect(&engine, &LinkEngine::receiptHandled, this, [this](qint32 trid, bool f, TDateTime at) {
        noteTimes.append(at);
        events.append(u"receiptHandled "_s + QString::number(trid) + u' ' + found(f));
    });
    connect(&engine, &LinkEngine::acknowledgementHandled, this,
            [this](qint32 trid, TDateTime q, bool f, TDateTime at) {
                quittimes.append(q);
                noteTimes.append(at);
                events.append(u"acknowledgementHandled "_s + QString::number(trid) + u' ' + found(f));
            });
    connect(&engine, &LinkEngine::textReceived, this, [this](const QString& text) {
        texts.append(text);
        events.append(u"textReceived"_s);
    });
    connect(&engine, &LinkEngine::receiveFailed, this,
            [this](const QString& m) { events.append(u"receiveFailed "_s + m); });
}

int EngineRecorder::count(const QString& line) const {
    return static_cast<int>(lines.count(line));
}

QStringList EngineRecorder::startingWith(const QString& prefix) const {
    QStringList out;
    for (const QString& l : lines) {
        if (l.startsWith(prefix))
            out.append(l);
    }
    return out;
}

QStringList EngineRecorder::sentJson() const {
    QStringList out;
    for (const QString& l : lines) {
        // The longer prefix is tested first because such a line also starts with ">". mid(9) cuts
        // off the nine characters of "> alive >", mid(1) the single ">"; lines starting with ">>"
        // are left out.
        if (l.startsWith(u"> alive >"_s))
            out.append(l.mid(9));
        else if (l.startsWith(u'>') && !l.startsWith(u">>"_s))
            out.append(l.mid(1));
    }
    return out;
}

int EngineRecorder::countEvent(const QString& event) const {
    return static_cast<int>(events.count(event));
}

QStringList EngineRecorder::eventsNamed(const QString& name) const {
    QStringList out;
    for (const QString& e : events) {
        // The added space makes the name match as a whole word: "rowSent" finds "rowSent 1" but
        // would not find a longer name that begins the same way.
        if (e == name || e.startsWith(name + u' '))
            out.append(e);
    }
    return out;
}

// Only the lists are emptied; the connections stay, so recording goes on.
void EngineRecorder::clear() {
    lines.clear();
    failures.clear();
    states.clear();
    events.clear();
    roundTrips.clear();
    sentTimes.clear();
    quittimes.clear();
    noteTimes.clear();
    texts.clear();
    connectFailures.clear();
}

} // namespace veltra::test
