#include "Composition.h"

#include "Protocol.h"
#include "SafeStrToInt.h"

using namespace Qt::StringLiterals;

namespace veltra {

OutboxRow composeRow(const MessageEntries& e, qint32 trid, const Clock& clock) {
    OutboxRow row = rowFromEntries(e);
    stampNewRow(row, trid, clock);
    return row;
}

void stampNewRow(OutboxRow& row, qint32 trid, const Clock& clock) {
    // The three times are separate readings of the clock.
    row.TRID = trid;
    row.Enstehungszeit = clock.now();
    row.AnkunftAES = clock.now();
    row.Created = clock.now();
}

OutboxRow rowFromEntries(const MessageEntries& e) {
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
        row.Command = statusFirst ? 3 : 2;
        break;
    case MessageKind::State: // "Zustandsänderung"
        row.Command = 0;
        row.Orig = e.originalmeldung;
        row.Receivertype = SafeStrToInt(e.recType);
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

    // The fields of every kind but the TRID and the times.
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
    // Written in one go, member after member in the catalogue's order; the names need no cleaning.
    const auto text = [](const std::optional<QString>& field) {
        return field ? QStringView(*field) : QStringView();
    };
    const QStringView cust = text(row.Custom);
    const QStringView wname = text(row.Wegname);
    const QStringView orig = text(row.Orig);
    const QStringView txt = text(row.Meldungstext);
    const QStringView evx = text(row.Event);
    const QStringView evo = text(row.OriginalEvent);
    const QStringView add = text(row.Zusatzdaten);
    // 21 members of names up to 5 characters, 13 numbers, 7 texts and a boolean.
    const qsizetype room = 21 * (5 + 4) + 13 * 20 + 7 * 2 + 5 + cust.size() + wname.size() + orig.size() +
                           txt.size() + evx.size() + evo.size() + add.size();
    json.clear();
    Tminijson::MemberWriter w(json, room);
    w.name(u"cmd");
    w.integer(protocol::number(Cmd::Message));
    w.name(u"trid");
    w.integer(row.TRID.value_or(0));
    w.name(u"aes");
    w.integer(row.Command.value_or(0));
    w.name(u"rec");
    w.integer(row.Receivertype.value_or(0));
    w.name(u"cust");
    w.text(cust);
    w.name(u"wnum");
    w.integer(row.Wegnum.value_or(0));
    w.name(u"wname");
    w.text(wname);
    w.name(u"med");
    w.integer(row.Medium.value_or(0));
    w.name(u"orig");
    w.text(orig);
    w.name(u"rtx");
    w.boolean(row.Retransmit.value_or(false));
    w.name(u"txt");
    w.text(txt);
    w.name(u"evx");
    w.text(evx);
    w.name(u"evo");
    w.text(evo);
    w.name(u"dev");
    w.integer(row.Modul.value_or(0));
    w.name(u"lne");
    w.integer(row.Grund.value_or(0));
    w.name(u"ste");
    w.integer(row.Status.value_or(0));
    w.name(u"pid");
    w.integer(row.PID.value_or(0));
    w.name(u"epid");
    w.integer(row.EPID.value_or(0));
    w.name(u"eid");
    w.integer(row.EID.value_or(0));
    w.name(u"mid");
    w.integer(row.MID.value_or(0));
    w.name(u"add");
    w.text(add);
}

} // namespace veltra
