#pragma once

namespace veltra::nslpeer {

// Raises the soft limit of open files to the hard limit, so that one peer can serve thousands
// of clients (each takes a descriptor). Returns the soft limit in force afterwards, or -1 when
// it cannot be read.
long long raiseOpenFileLimit();

// The soft limit of open files now in force, or -1 when it cannot be read.
long long openFileLimit();

} // namespace veltra::nslpeer
