#pragma once

#include <QString>
#include <vector>

namespace veltra::outboxtable {

// What every table of outbox rows shares, an outbox of its own and the store many receivers
// share alike: the 37 columns with the SQL types they are declared with, the condition of a row
// not sent yet, the cut of texts to the sizes of their fields, and the file a path names.

// One column: its name and its declared SQL type (TEXT, REAL or INTEGER).
struct Column {
    QString name;
    QString type;
};

const std::vector<Column>& columns(); // in the table's order
QString columnList();                 // their names, separated by ", "

// A row whose SentoNSL reads 0 (NULL or 0).
QString unsentCondition();

// Cuts a text to `size` characters (0: no limit); a pair of surrogates is never split.
QString cutText(const QString& text, int size);

// The file SQLite is to open for the outbox `name` at the absolute `path`: symbolic links
// resolved, so that every path to one file shares one lock. A link that leads nowhere is refused
// rather than followed to create a file, as is a folder that does not exist (EOutboxError).
QString realFile(const QString& path, const QString& name);

} // namespace veltra::outboxtable
