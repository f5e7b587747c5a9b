/*
 * Turns what a scenario writes about a message into the entries the engine composes, and
 * translates kinds, statuses and fields between names and numbers. The tables at the top drive the
 * lookups and the loops, while one field switch serves both reading and writing of entries. A
 * message passes through in two stages: entriesFor merges a step with the scenario's defaults,
 * then withReceiver makes a copy for one receiver. Nothing here keeps state between calls.
 */
#include "MessageSpec.h"

#include "KindDefaults.h"

using namespace Qt::StringLiterals;

namespace veltra::runner {

namespace {

// clang-format off
constexpr std::array<FieldInfo, kFieldCount> kFields{{
    {Field::Id,              "id",               0},
    {Field::Event,           "event",            0},
    {Field::OriginalEvent,   "original-event",   0},
    {Field::OriginalMessage, "original-message", 0},
    {Field::ReceiverType,    "receiver-type",    32},
    {Field::Path,            "path",             32},
    {Field::Line,            "line",             32},
    {Field::Pid,             "pid",              64},
    {Field::Eid,             "eid",              64},
    {Field::Epid,            "epid",             64},
    {Field::Mid,             "mid",              64},
}};

// Each row's index has to equal its position: kindKey looks a kind up by position, whereas
// kindFromName returns the index column. Reordering rows without renumbering would make the two
// disagree.
constexpr std::array<KindInfo, 6> kKinds{{
    {0, "routine",    u"Routine",                  false},
    {1, "connection", u"Verbindungsmeldung",       true},
    {2, "state",      u"Zustandsänderung",         true},
    {3, "event",      u"Ereignismeldung",          false},
    {4, "make-state", u"Erzeuge Zustandsänderung", true},
    {5, "make-event", u"Erzeuge Ereignismeldung",  false},
}};
// clang-format on

constexpr const char* kStatusKeys[2] = {"pending", "restore"};
// The position in this array and in kStatusKeys is the status number itself, so both must keep the
// same order.
constexpr const char16_t* kStatusCaptions[2] = {u"Anstehend / Disconnect", u"Rückstellung / Connect"};

// Whether the window enables `f` for `kind`; the fields outside the kind table always are.
bool enabledFor(const KindFieldSettings& k, Field f) {
    switch (f) {
    case Field::Line:
        return k.lineOn;
    case Field::Event:
        return k.eventOn;
    case Field::OriginalEvent:
        return k.origEventOn;
    case Field::ReceiverType:
        return k.recTypeOn;
    case Field::OriginalMessage:
        return k.originalmeldungOn;
    default:
        return true;
    }
}

// The returned pointer leads into `e`, so it can be read or assigned through and is valid only as
// long as `e` lives.
QString* fieldOf(MessageEntries& e, Field f) {
    switch (f) {
    case Field::Id:
        return &e.id;
    case Field::Event:
        return &e.event;
    case Field::OriginalEvent:
        return &e.origEvent;
    case Field::OriginalMessage:
        return &e.originalmeldung;
    case Field::ReceiverType:
        return &e.recType;
    case Field::Path:
        return &e.weg;
    case Field::Line:
        return &e.line;
    case Field::Pid:
        return &e.pid;
    case Field::Eid:
        return &e.eid;
    case Field::Epid:
        return &e.epid;
    case Field::Mid:
        return &e.mid;
    }
    return &e.id;
}

} // namespace

const std::array<FieldInfo, kFieldCount>& fieldTable() {
    return kFields;
}

const FieldInfo* fieldByKey(QStringView key) {
    for (const FieldInfo& f : kFields)
        if (key == QLatin1StringView(f.key))
            return &f;
    return nullptr;
}

const std::array<KindInfo, 6>& kindTable() {
    return kKinds;
}

// The comparison is exact and case-sensitive: "state" and "Zustandsänderung" both give 2, but
// "State" gives -1.
int kindFromName(QStringView name) {
    for (const KindInfo& k : kKinds)
        if (name == QLatin1StringView(k.key) || name == QStringView(k.caption))
            return k.index;
    return -1;
}

// A kind outside the table still gets a printable name, 7 becoming "kind-7", though kindFromName
// does not read such a name back.
QString kindKey(int kind) {
    if (kind < 0 || kind >= int(kKinds.size()))
        return u"kind-"_s + QString::number(kind);
    return QLatin1StringView(kKinds[std::size_t(kind)].key).toString();
}

int statusFromName(QStringView name) {
    for (int i = 0; i < 2; ++i)
        if (name == QLatin1StringView(kStatusKeys[i]) || name == QStringView(kStatusCaptions[i]))
            return i;
    return -1;
}

// Any value but 1 reads as pending, including the -1 of an unset status.
QString statusKey(int status) {
    return status == 1 ? u"restore"_s : u"pending"_s;
}

int entriesKind(const MessageEntries& e) {
    return static_cast<int>(e.messageType);
}

void setEntriesKind(MessageEntries& e, int kind) {
    e.messageType = static_cast<MessageKind>(kind);
}

// The cast only lets the shared switch be reused; the text is copied out and the entries stay
// unchanged.
QString entriesField(const MessageEntries& e, Field f) {
    return *fieldOf(const_cast<MessageEntries&>(e), f);
}

void setEntriesField(MessageEntries& e, Field f, const QString& text) {
    *fieldOf(e, f) = text;
}

MessageEntries entriesFor(const MessageSpec& step, const MessageSpec& defaults) {
    const int kind = step.kind >= 0 ? step.kind : defaults.kind;
    // The reader makes sure of a kind; without one, the window's initial selection stands.
    MessageEntries e = kind >= 0 && kind < kMessageKindCount ? defaultEntries(static_cast<MessageKind>(kind))
                                                             : MessageEntries{};
    e.status = step.status >= 0 ? step.status : (defaults.status >= 0 ? defaults.status : 0);
    // Without settings for the kind, none of the scenario's default fields is applied, only those
    // the step sets itself.
    const KindFieldSettings* settings = kindFieldSettings(kind);
    for (const FieldInfo& info : kFields) {
        // Set means present, not non-empty: an empty text in the step still replaces the default.
        // If the defaults give line "5" and the kind has lineOn false, that 5 is skipped, yet a
        // step's own line "5" is written.
        if (const std::optional<QString>& own = step[info.field])
            setEntriesField(e, info.field, *own);
        else if (const std::optional<QString>& common = defaults[info.field];
                 common && settings && enabledFor(*settings, info.field))
            setEntriesField(e, info.field, *common);
    }
    return e;
}

MessageEntries withReceiver(const MessageEntries& e, qint64 receiver) {
    // Working on a copy leaves the placeholders in `e`, so the same entries can serve the next
    // receiver. For receiver 12, "A{receiver}" becomes "A12".
    MessageEntries out = e;
    const QString number = QString::number(receiver);
    for (const FieldInfo& info : kFields) {
        QString* text = fieldOf(out, info.field);
        if (text->contains(u'{'))
            text->replace(u"{receiver}"_s, number);
    }
    return out;
}

} // namespace veltra::runner
