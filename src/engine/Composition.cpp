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
    const auto view = [](const std::optional<QString>& field) {
        return field ? QStringView(*field) : QStringView();
    };
    const QStringView cust = view(row.Custom);
    const QStringView wname = view(row.Wegname);
    const QStringView orig = view(row.Orig);
    const QStringView txt = view(row.Meldungstext);
    const QStringView evx = view(row.Event);
    const QStringView evo = view(row.OriginalEvent);
    const QStringView add = view(row.Zusatzdaten);
    // 21 members of names up to 5 characters, 13 numbers, 7 texts and a boolean.
    const qsizetype room = 21 * (5 + 4) + 13 * 20 + 7 * 2 + 5 + cust.size() + wname.size() + orig.size() +
                           txt.size() + evx.size() + evo.size() + add.size();
    json.clear();
    Tminijson::MemberWriter w(json, room);
    const auto number = [&w](QStringView name, qint64 value) {
        w.name(name);
        w.integer(value);
    };
    const auto text = [&w](QStringView name, QStringView value) {
        w.name(name);
        w.text(value);
    };
    number(u"cmd", protocol::number(Cmd::Message));
    number(u"trid", row.TRID.value_or(0));
    number(u"aes", row.Command.value_or(0));
    number(u"rec", row.Receivertype.value_or(0));
    text(u"cust", cust);
    number(u"wnum", row.Wegnum.value_or(0));
    text(u"wname", wname);
    number(u"med", row.Medium.value_or(0));
    text(u"orig", orig);
    w.name(u"rtx");
    w.boolean(row.Retransmit.value_or(false));
    text(u"txt", txt);
    text(u"evx", evx);
    text(u"evo", evo);
    number(u"dev", row.Modul.value_or(0));
    number(u"lne", row.Grund.value_or(0));
    number(u"ste", row.Status.value_or(0));
    number(u"pid", row.PID.value_or(0));
    number(u"epid", row.EPID.value_or(0));
    number(u"eid", row.EID.value_or(0));
    number(u"mid", row.MID.value_or(0));
    text(u"add", add);
}

} // namespace veltra
