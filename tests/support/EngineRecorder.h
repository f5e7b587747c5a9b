#pragma once

#include "LinkEngine.h"

#include <QList>
#include <QObject>
#include <QStringList>

namespace veltra::test {

// Records what a LinkEngine reports: its log lines (bare texts), escaped failures and button
// states, in order. Stands in for the window in engine tests.
class EngineRecorder : public QObject {
    Q_OBJECT
public:
    explicit EngineRecorder(LinkEngine& engine);

    QStringList lines;
    QStringList failures;
    QList<LinkButtons> buttons;

    int count(const QString& line) const; // lines equal to `line`
    QStringList startingWith(const QString& prefix) const;
    // Lines sent on the link behind ">" or "> alive >" (the JSON texts), in order.
    QStringList sentJson() const;
    void clear();
};

} // namespace veltra::test
