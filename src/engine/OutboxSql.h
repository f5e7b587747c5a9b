#pragma once

#include <QString>

namespace veltra::outboxsql {

// The statements of the outbox, for the outbox itself and for checking their query plans.
// Each takes its values as bound parameters, in the order of the question marks.
QString insert();          // the 37 fields in the table's order
QString scanUnsent();      // rowid after which to go on; a batch of unsent rows in rowid order
QString markSent();        // SentoNSL, rowid
QString receipt();         // AnkunftNSL, TRID
QString acknowledgement(); // QuitbyNSL, QuitSentNSL, TRID
QString rowByTrid();       // TRID
QString rowsAfter();       // rowid after which to read; the number of rows
QString tridIndex();
QString unsentIndex();

} // namespace veltra::outboxsql
