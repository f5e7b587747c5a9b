#pragma once

#include "MessageSpec.h"
#include "OutboxRow.h"

#include <QString>
#include <QStringList>
#include <optional>
#include <stdexcept>
#include <vector>

namespace veltra::runner {

class RecordError : public std::runtime_error {
public:
    explicit RecordError(const QString& message);
    QString message() const { return QString::fromUtf8(what()); }
};

// Every row of the outbox file at `path`, in the order of appending. The file is opened read-only
// (it may belong to a running window) and only read with bound statements; a file that is no
// outbox (not SQLite, no table aestable, columns missing) is refused. Throws RecordError.
std::vector<OutboxRow> readOutboxFile(const QString& path);

// The message that composes a row like `row`: kind and status from Command and Status, and the
// fields whose stored value differs from what the window's defaults for the kind compose.
// nullopt when the row's Command is no kind of the window; `why` then says so.
std::optional<MessageSpec> specFromRow(const OutboxRow& row, QString* why = nullptr);

// A scenario that sends the rows' messages again, with the gaps between their composition times
// as wait steps, and expects them all acknowledged. `source` names the outbox in its comment.
// Rows that are no message of the window are left out with a comment and listed in `skipped`.
QString scenarioFromRows(const std::vector<OutboxRow>& rows, const QString& source,
                         QStringList* skipped = nullptr);

// The YAML double-quoted form of a text.
QString yamlQuoted(const QString& text);

} // namespace veltra::runner
