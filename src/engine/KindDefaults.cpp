/*
 * Looks up, in one constant table, how each message kind sets the kind-dependent fields, and
 * builds a complete set of entries from it. The kind's number is the row index, so the table's
 * rows must stay in the order of those numbers. Both lookups hand out references or pointers into
 * the table, which stay valid for the whole run.
 */
#include "KindDefaults.h"

#include <array>

namespace veltra {

namespace {

// clang-format off
constexpr std::array<KindFieldSettings, kMessageKindCount> kKinds{{
    //  Linie          Ereignis              Original-Ereignis  Status  Empfängertyp   Originalmeldung
    {false, nullptr, false, nullptr,     false, nullptr, false,  true,  u"8",    true,  u"dummy"}, // Routine
    {false, nullptr, false, nullptr,     false, nullptr, true,   true,  u"8",    true,  u"dummy"}, // Verbindungsmeldung
    {true,  u"2",    true,  u"Einbruch", false, nullptr, true,   true,  u"8",    true,  u"dummy"}, // Zustandsänderung
    {false, nullptr, true,  u"Einbruch", true,  u"BA",   false,  true,  u"8",    true,  u"dummy"}, // Ereignismeldung
    {true,  u"2",    true,  u"Einbruch", false, nullptr, true,   false, nullptr, false, nullptr},  // Erzeuge Zustandsänderung
    {false, nullptr, true,  u"Einbruch", false, nullptr, false,  false, nullptr, false, nullptr},  // Erzeuge Ereignismeldung
}};
// clang-format on

} // namespace

// No range check here: the kind must be one of the table's rows. An unchecked number belongs in
// the int overload.
const KindFieldSettings& kindFieldSettings(MessageKind kind) {
    return kKinds[std::size_t(kind)];
}

const KindFieldSettings* kindFieldSettings(int kind) {
    // Tested before the conversion to an unsigned index, where -1 would become a huge number.
    if (kind < 0 || kind >= kMessageKindCount)
        return nullptr;
    return &kKinds[std::size_t(kind)];
}

QString kindFieldText(const char16_t* text) {
    return text ? QString::fromUtf16(text) : QString();
}

MessageEntries defaultEntries(MessageKind kind) {
    MessageEntries e; // the window's initial texts
    e.messageType = kind;
    e.status = 0;
    const KindFieldSettings& k = kindFieldSettings(kind);
    // Each text is assigned even when null, which clears any initial text. A State kind gets line
    // "2", event "Einbruch" and an empty origEvent.
    e.line = kindFieldText(k.line);
    e.event = kindFieldText(k.event);
    e.origEvent = kindFieldText(k.origEvent);
    e.recType = kindFieldText(k.recType);
    e.originalmeldung = kindFieldText(k.originalmeldung);
    return e;
}

} // namespace veltra
