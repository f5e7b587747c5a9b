#pragma once

#include "OutboxRow.h"

namespace veltra::outboxfields {

// Calls visit(name, field, size) for the 37 fields of an outbox row in the table's order.
// `size` is the largest number of characters a string field holds, 0 for no limit (memos and
// fields that are not text). One list for the table's columns, the INSERT, the reading of a
// row and its readable form, so that they cannot drift apart.
template <typename Row, typename Visit> void forEachField(Row& r, Visit&& visit) {
    visit("TRID", r.TRID, 0);
    visit("Command", r.Command, 0);
    visit("PRID", r.PRID, 0);
    visit("Prozess", r.Prozess, 20);
    visit("Enstehungszeit", r.Enstehungszeit, 0);
    visit("AnkunftAES", r.AnkunftAES, 0);
    visit("Created", r.Created, 0);
    visit("SentoNSL", r.SentoNSL, 0);
    visit("AnkunftNSL", r.AnkunftNSL, 0);
    visit("QuitbyNSL", r.QuitbyNSL, 0);
    visit("Quitby", r.Quitby, 40);
    visit("OID", r.OID, 0);
    visit("PID", r.PID, 0);
    visit("Ablage", r.Ablage, 0);
    visit("Orig", r.Orig, 0);
    visit("Event", r.Event, 40);
    visit("Massnahme", r.Massnahme, 40);
    visit("Wegnum", r.Wegnum, 0);
    visit("Wegname", r.Wegname, 40);
    visit("NL", r.NL, 0);
    visit("IStatus", r.IStatus, 0);
    visit("Receivertype", r.Receivertype, 0);
    visit("Custom", r.Custom, 20);
    visit("Medium", r.Medium, 0);
    visit("Retransmit", r.Retransmit, 0);
    visit("QuitSentNSL", r.QuitSentNSL, 0);
    visit("BeginnAES", r.BeginnAES, 0);
    visit("ENKlasse", r.ENKlasse, 0);
    visit("Meldungstext", r.Meldungstext, 120);
    visit("Modul", r.Modul, 0);
    visit("Grund", r.Grund, 0);
    visit("Status", r.Status, 0);
    visit("Zusatzdaten", r.Zusatzdaten, 0);
    visit("OriginalEvent", r.OriginalEvent, 120);
    visit("EID", r.EID, 0);
    visit("EPID", r.EPID, 0);
    visit("MID", r.MID, 0);
}

constexpr int kFieldCount = 37;

} // namespace veltra::outboxfields
