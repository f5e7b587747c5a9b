#pragma once

#include "Clock.h"
#include "MessageEntries.h"
#include "OutboxRow.h"
#include "Tminijson.h"

namespace veltra {

// The outbox row for the operator's entries: the kind-dependent fields by the kind table, then
// the fifteen common fields (TRID, three separate clock readings, OID 4711, ...). Never fails.
OutboxRow composeRow(const MessageEntries& entries, qint32 trid, const Clock& clock);
// The same in two steps, for entries that do not change from one row to the next (a load run's
// receiver): the row of the entries without its TRID and times, made once; and those set on a
// copy of it for each new row.
OutboxRow rowFromEntries(const MessageEntries& entries);
void stampNewRow(OutboxRow& row, qint32 trid, const Clock& clock);

// The cmd 102 message for a row: "cmd" 102 and the 20 members of the catalogue in their order,
// NULL fields read as 0, empty text or false.
Tminijson cmd102FromRow(const OutboxRow& row);
// The same written into `json`, emptied first: a record a caller reuses from one row to the
// next keeps its room.
void writeCmd102(const OutboxRow& row, Tminijson& json);

} // namespace veltra
