#pragma once

#include "DateTime.h"

#include <QString>
#include <optional>

namespace veltra {

// One row of the outbox table `aestable`, field for field in the table's order.
// An empty optional is a NULL (never written) field; the value*() helpers of the engine read it
// as 0, empty text, false or the "not set" date-time.
struct OutboxRow {
    qint64 rowid = 0; // SQLite's rowid: the order of appending

    std::optional<qint32> TRID;
    std::optional<qint32> Command;
    std::optional<qint32> PRID;
    std::optional<QString> Prozess; // 20
    std::optional<TDateTime> Enstehungszeit;
    std::optional<TDateTime> AnkunftAES;
    std::optional<TDateTime> Created;
    std::optional<TDateTime> SentoNSL;
    std::optional<TDateTime> AnkunftNSL;
    std::optional<TDateTime> QuitbyNSL;
    std::optional<QString> Quitby; // 40
    std::optional<qint32> OID;
    std::optional<qint64> PID;
    std::optional<qint32> Ablage;
    std::optional<QString> Orig;      // memo
    std::optional<QString> Event;     // 40
    std::optional<QString> Massnahme; // 40
    std::optional<qint32> Wegnum;
    std::optional<QString> Wegname; // 40
    std::optional<qint32> NL;
    std::optional<qint32> IStatus;
    std::optional<qint32> Receivertype;
    std::optional<QString> Custom; // 20
    std::optional<qint32> Medium;
    std::optional<bool> Retransmit;
    std::optional<TDateTime> QuitSentNSL;
    std::optional<TDateTime> BeginnAES;
    std::optional<qint32> ENKlasse;
    std::optional<QString> Meldungstext; // 120
    std::optional<qint32> Modul;
    std::optional<qint32> Grund;
    std::optional<qint32> Status;
    std::optional<QString> Zusatzdaten;   // memo
    std::optional<QString> OriginalEvent; // 120
    std::optional<qint64> EID;
    std::optional<qint64> EPID;
    std::optional<qint64> MID;

    bool operator==(const OutboxRow&) const = default;
};

// Readable form for test failures.
QString toString(const OutboxRow& row);

} // namespace veltra
