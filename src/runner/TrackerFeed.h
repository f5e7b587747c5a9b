#pragma once

#include "Clock.h"
#include "LinkEngine.h"
#include "MessageTracker.h"

#include <QObject>

namespace veltra::runner {

// Feeds a tracker from one link engine's typed events: sent rows, receipts (with their texts),
// acknowledgements, frames that could not be read, polls and their answers, the link coming up
// and receiver failures, each stamped with the clock's monotonic time and booked to `receiver`.
// The connections live as long as `context` (and the engine); they are made before any of the
// caller's own, so the tracker is up to date when the caller's handlers for the same events run.
// Messages are booked as stored by whoever composes them (compose() returns the trid).
void feedTracker(LinkEngine& engine, MessageTracker& tracker, quint32 receiver, const Clock& clock,
                 QObject* context);

} // namespace veltra::runner
