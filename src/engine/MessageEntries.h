#pragma once

#include "MessageKind.h"

#include <QString>

namespace veltra {

// The operator's entries of the "Meldung" group at the moment "Senden" is pressed, as plain
// values. Texts are taken whole (never trimmed); numbers are read with SafeStrToInt(64).
struct MessageEntries {
    MessageKind messageType = MessageKind::MakeState; // "Meldungsart"
    int status = 0;                                   // "Status" index 0..1
    QString originalmeldung;
    QString recType;
    QString id = QStringLiteral("5078");
    QString event = QStringLiteral("Einbruch");
    QString origEvent;
    QString weg = QStringLiteral("1");
    QString line = QStringLiteral("2");
    QString pid = QStringLiteral("6755403736086333");
    QString eid = QStringLiteral("6755403736079287");
    QString epid = QStringLiteral("6755403736085352");
    QString mid = QStringLiteral("6755403736141676");
};

} // namespace veltra
