#pragma once

#include <QMetaType>

namespace veltra {

// The kinds of message the operator can compose, in the order of the "Meldungsart" items.
enum class MessageKind {
    Routine,    // "Routine"
    Connection, // "Verbindungsmeldung"
    State,      // "Zustandsänderung"
    Event,      // "Ereignismeldung"
    MakeState,  // "Erzeuge Zustandsänderung"
    MakeEvent,  // "Erzeuge Ereignismeldung"
};

inline constexpr int kMessageKindCount = 6;

// The state of the link as its users see it.
enum class LinkState {
    Closed,     // no link and no attempt under way
    Connecting, // an attempt is under way
    Up,         // connected, the first poll has gone out, the timers run
};

} // namespace veltra

Q_DECLARE_METATYPE(veltra::MessageKind)
Q_DECLARE_METATYPE(veltra::LinkState)
