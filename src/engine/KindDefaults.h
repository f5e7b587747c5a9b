#pragma once

#include "MessageEntries.h"
#include "MessageKind.h"

#include <QString>

namespace veltra {

// What the window does to the six fields that depend on the message kind when that kind is
// selected: each is enabled or disabled and gets its kind's text; a null text empties the field.
// The window applies this table on every change of kind, and a program without the window uses
// it for the entries that a step leaves unset, so that both send the same message.
struct KindFieldSettings {
    bool lineOn;
    const char16_t* line;
    bool eventOn;
    const char16_t* event;
    bool origEventOn;
    const char16_t* origEvent;
    bool statusOn;
    bool recTypeOn;
    const char16_t* recType;
    bool originalmeldungOn;
    const char16_t* originalmeldung;
};

// The settings of a kind; kindFieldSettings(int) takes the index of the "Meldungsart" item and
// gives nullptr for any other index.
const KindFieldSettings& kindFieldSettings(MessageKind kind);
const KindFieldSettings* kindFieldSettings(int kind);

// The text a setting puts into its field: empty for a null text.
QString kindFieldText(const char16_t* text);

// The entries the window sends for `kind` when the operator has only chosen that kind:
// its initial texts in the fields of every kind, "Status" item 0, and the kind's settings
// applied to the six fields above.
MessageEntries defaultEntries(MessageKind kind);

} // namespace veltra
