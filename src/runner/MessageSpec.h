#pragma once

#include "MessageEntries.h"

#include <QString>
#include <QStringView>
#include <array>
#include <optional>

namespace veltra::runner {

// The message fields a scenario can set, with their keys and how the window reads them. The
// kind and the status are not in this list: they select items, not texts.
enum class Field {
    Id,              // "ID-Nummer"              -> Custom
    Event,           // "Ereignis"               -> Event
    OriginalEvent,   // "Original-Ereignis"      -> OriginalEvent
    OriginalMessage, // "Originalmeldung"        -> Orig
    ReceiverType,    // "Empfängertyp"           -> Receivertype (number)
    Path,            // "Verbindungsweg"         -> Wegnum (number)
    Line,            // "Linie"                  -> Grund (number)
    Pid,             // PID                      -> PID (64-bit number)
    Eid,
    Epid,
    Mid,
};
constexpr int kFieldCount = 11;

struct FieldInfo {
    Field field;
    const char* key; // the scenario's key
    int bits;        // 0 for a text, 32 or 64 for a number read with SafeStrToInt(64)
};
const std::array<FieldInfo, kFieldCount>& fieldTable();
const FieldInfo* fieldByKey(QStringView key);

// The kinds of "Meldungsart" by index 0..5, with the scenario's names and the window's captions.
struct KindInfo {
    int index;
    const char* key;         // "routine", ..., "make-event"
    const char16_t* caption; // "Routine", ..., "Erzeuge Ereignismeldung"
    bool usesStatus;         // the kind reads the "Status" item
};
const std::array<KindInfo, 6>& kindTable();
// The kind of a scenario name or a window caption; -1 for neither.
int kindFromName(QStringView name);
QString kindKey(int kind);

// The "Status" items: 0 "Anstehend / Disconnect" (pending), 1 "Rückstellung / Connect" (restore).
int statusFromName(QStringView name); // -1 for an unknown name
QString statusKey(int status);

// One message as a scenario writes it: what is set, nothing else. A send step's message is laid
// over the scenario's defaults, and what both leave unset takes the window's defaults for the
// kind.
struct MessageSpec {
    int kind = -1;   // 0..5, -1 unset
    int status = -1; // 0..1, -1 unset
    std::array<std::optional<QString>, kFieldCount> fields;

    std::optional<QString>& operator[](Field f) { return fields[std::size_t(f)]; }
    const std::optional<QString>& operator[](Field f) const { return fields[std::size_t(f)]; }
    bool operator==(const MessageSpec&) const = default;
};

// The entries to compose for `step` over `defaults`:
// - the kind and status of the step, else of the defaults (status else item 0);
// - a field the step sets is taken as given, whatever the kind;
// - a field the step leaves unset takes the scenario's default where the window enables that
//   field for the kind, else the window's own text for the kind (empty for a disabled field).
// The kind must be set in one of the two (the reader makes sure of it).
MessageEntries entriesFor(const MessageSpec& step, const MessageSpec& defaults);

// The kind of entries as the index of its "Meldungsart" item, and the setter: the one place
// where the scenario's kind index meets the engine's MessageKind.
int entriesKind(const MessageEntries& e);
void setEntriesKind(MessageEntries& e, int kind);

// The text of a field in entries, and the setter.
QString entriesField(const MessageEntries& e, Field f);
void setEntriesField(MessageEntries& e, Field f, const QString& text);

// Replaces every "{receiver}" in the entries' texts by the receiver's number.
MessageEntries withReceiver(const MessageEntries& e, qint64 receiver);

} // namespace veltra::runner
