#pragma once

#include <QString>
#include <memory>

class QLockFile;

namespace veltra {

// Takes the lock file `lockPath` of the outbox called `name` by the rules of the outbox file: a
// lock another running program holds is refused ("the outbox NAME is in use by another
// instance: ..."), one left behind is taken over. Raises EOutboxError.
std::unique_ptr<QLockFile> takeOutboxLock(const QString& lockPath, const QString& name);

} // namespace veltra
