/*
 * Turns signals of a link engine into calls on the tracker through small lambdas that read the
 * clock when the signal arrives, not when it is connected.
 */
#include "TrackerFeed.h"

namespace veltra::runner {

// A second call for the same engine and tracker books every event twice, since connections to
// lambdas are not recognised as duplicates.
void feedTracker(LinkEngine& engine, MessageTracker& tracker, quint32 receiver, const Clock& clock,
                 QObject* context) {
    // The lambdas outlive this call and hold plain pointers, so tracker and clock must stay alive
    // until the context or the engine is gone.
    MessageTracker* t = &tracker;
    const Clock* c = &clock;
    QObject::connect(&engine, &LinkEngine::rowSent, context,
                     [t, c, receiver](qint32 trid, TDateTime) { t->sent(receiver, trid, c->monotonicMs()); });
    // The answers come with their texts: the tracker does not read every received text again.
    QObject::connect(&engine, &LinkEngine::receiptHandled, context,
                     [t, c, receiver](qint32 trid, bool, TDateTime, const QString& text) {
                         t->receipt(receiver, trid, c->monotonicMs(), text);
                     });
    // Only quittime is passed on from the signal's times; the flag and the second time are
    // dropped.
    QObject::connect(&engine, &LinkEngine::acknowledgementHandled, context,
                     [t, c, receiver](qint32 trid, TDateTime quittime, bool, TDateTime, const QString& text) {
                         t->ack(receiver, trid, c->monotonicMs(), quittime, text);
                     });
    QObject::connect(&engine, &LinkEngine::receiveFailed, context, [t, c, receiver](const QString& message) {
        t->undecodable(receiver, c->monotonicMs(), message);
    });
    QObject::connect(&engine, &LinkEngine::pollSent, context,
                     [t, c, receiver] { t->pollSent(receiver, c->monotonicMs()); });
    // The round trip is the engine's own figure, handed on unchanged beside the time of arrival.
    QObject::connect(&engine, &LinkEngine::pollAnswered, context, [t, c, receiver](qint64 roundTripMs) {
        t->pollAnswered(receiver, c->monotonicMs(), roundTripMs);
    });
    QObject::connect(&engine, &LinkEngine::connected, context,
                     [t, c, receiver] { t->linkUp(receiver, c->monotonicMs()); });
    QObject::connect(&engine, &LinkEngine::receiverFailure, context,
                     [t, c, receiver] { t->receiverFailure(receiver, c->monotonicMs()); });
}

} // namespace veltra::runner
