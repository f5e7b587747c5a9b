/*
 * Turns an operator's entries into an outbox row, and a row into the JSON record that goes on the
 * wire. The two halves meet only in the row: composeRow fills it before it is stored, and
 * writeCmd102 later reads it back, so a field left unset in the first half reaches the wire as 0,
 * false or empty text. Neither half keeps state between calls.
 */
#include "Composition.h"

#include "Protocol.h"
#include "SafeStrToInt.h"

using namespace Qt::StringLiterals;

namespace veltra {

// The caller supplies the transport id and must have counted it up already; here it is only
// copied.
OutboxRow composeRow(const MessageEntries& e, qint32 trid, const Clock& clock) {
    OutboxRow row;

    // The fields that depend on the message kind; the "Status" item is read only where used.
    const bool statusFirst = e.status == 0; // "Anstehend / Disconnect"
    switch (e.messageType) {
    case MessageKind::Routine: // "Routine"
        row.Orig = e.originalmeldung;
        row.Receivertype = SafeStrToInt(e.recType);
        row.Command = 6;
        break;
    case MessageKind::Connection: // "Verbindungsmeldung"
        row.Orig = e.originalmeldung;
        row.Receivertype = SafeStrToInt(e.recType);
        // Status item 0 gives Command 3, which goes out as "aes" 3; any other item gives 2. Status
        // itself stays unset for this kind, so "ste" is 0 either way.
        row.Command = statusFirst ? 3 : 2;
        break;
    case MessageKind::State: // "Zustandsänderung"
        row.Command = 0;
        row.Orig = e.originalmeldung;
        row.Receivertype = SafeStrToInt(e.recType);
        // Item 0 becomes 1 and any other item 0, so the number sent is not the item's index.
        row.Status = statusFirst ? 1 : 0;
        break;
    case MessageKind::Event: // "Ereignismeldung"
        row.Orig = e.originalmeldung;
        row.Receivertype = SafeStrToInt(e.recType);
        row.Command = 0;
        break;
    case MessageKind::MakeState: // "Erzeuge Zustandsänderung"
        row.Command = 20;
        row.Status = statusFirst ? 1 : 0;
        break;
    case MessageKind::MakeEvent: // "Erzeuge Ereignismeldung"
        row.Command = 30;
        break;
    default: // no other kind exists; such a value carries only the common fields
        break;
    }

    // The fields of every kind. The three times are separate readings of the clock.
    row.TRID = trid;
    row.Enstehungszeit = clock.now();
    row.AnkunftAES = clock.now();
    row.Created = clock.now();
    // Like the three times above, this stays in the row: writeCmd102 does not send it.
    row.OID = 4711;
    row.Custom = e.id;
    row.Event = e.event;
    row.OriginalEvent = e.origEvent;
    row.Wegnum = SafeStrToInt(e.weg);
    row.Modul = 0;
    row.Grund = SafeStrToInt(e.line);
    row.PID = SafeStrToInt64(e.pid);
    row.EID = SafeStrToInt64(e.eid);
    row.EPID = SafeStrToInt64(e.epid);
    row.MID = SafeStrToInt64(e.mid);
    return row;
}

Tminijson cmd102FromRow(const OutboxRow& row) {
    Tminijson json;
    writeCmd102(row, json);
    return json;
}

void writeCmd102(const OutboxRow& row, Tminijson& json) {
    // The engine passes in the record of an earlier row, whose members must not remain in this
    // message.
    json.clear();
    json.addinteger(u"cmd"_s, protocol::number(Cmd::Message));
    json.addinteger(u"trid"_s, row.TRID.value_or(0));
    json.addinteger(u"aes"_s, row.Command.value_or(0));
    json.addinteger(u"rec"_s, row.Receivertype.value_or(0));
    json.addstring(u"cust"_s, row.Custom.value_or(QString()));
    json.addinteger(u"wnum"_s, row.Wegnum.value_or(0));
    // composeRow leaves this field unset, as it does Medium, Retransmit, Meldungstext and
    // Zusatzdaten.
    json.addstring(u"wname"_s, row.Wegname.value_or(QString()));
    json.addinteger(u"med"_s, row.Medium.value_or(0));
    json.addstring(u"orig"_s, row.Orig.value_or(QString()));
    json.addboolean(u"rtx"_s, row.Retransmit.value_or(false));
    json.addstring(u"txt"_s, row.Meldungstext.value_or(QString()));
    json.addstring(u"evx"_s, row.Event.value_or(QString()));
    json.addstring(u"evo"_s, row.OriginalEvent.value_or(QString()));
    json.addinteger(u"dev"_s, row.Modul.value_or(0));
    json.addinteger(u"lne"_s, row.Grund.value_or(0));
    json.addinteger(u"ste"_s, row.Status.value_or(0));
    json.addint64(u"pid"_s, row.PID.value_or(0));
    json.addint64(u"epid"_s, row.EPID.value_or(0));
    json.addint64(u"eid"_s, row.EID.value_or(0));
    json.addint64(u"mid"_s, row.MID.value_or(0));
    json.addstring(u"add"_s, row.Zusatzdaten.value_or(QString()));
}

} // namespace veltra
