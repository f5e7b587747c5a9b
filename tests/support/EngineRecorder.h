#pragma once

#include "LinkEngine.h"

#include <QList>
#include <QObject>
#include <QStringList>

namespace veltra::test {

// Records what a LinkEngine reports, in order: its log lines (bare texts), escaped failures,
// link states, and its typed events as short texts ("connected", "rowStored 1",
// "receiptHandled 1 found", ...) with the times they carry kept beside them. Stands in for the
// window in engine tests.
class EngineRecorder : public QObject {
    Q_OBJECT
public:
    explicit EngineRecorder(LinkEngine& engine);

    QStringList lines;
    QStringList failures;
    QList<LinkState> states;
    QStringList events;
    QList<qint64> roundTrips;    // of pollAnswered
    QList<TDateTime> sentTimes;  // of rowSent
    QList<TDateTime> quittimes;  // of acknowledgementHandled
    QList<TDateTime> noteTimes;  // of receiptHandled and acknowledgementHandled (AnkunftNSL, QuitbyNSL)
    QStringList texts;           // of textReceived
    QStringList connectFailures; // reasons of connectFailed

    int count(const QString& line) const; // lines equal to `line`
    QStringList startingWith(const QString& prefix) const;
    // Lines sent on the link behind ">" or "> alive >" (the JSON texts), in order.
    QStringList sentJson() const;
    // Events equal to `event`, and events whose first word is `name`.
    int countEvent(const QString& event) const;
    QStringList eventsNamed(const QString& name) const;
    void clear();
};

} // namespace veltra::test
