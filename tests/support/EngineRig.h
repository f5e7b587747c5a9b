#pragma once

#include "EngineRecorder.h"
#include "FakeNsl.h"
#include "LinkEngine.h"
#include "ManualClock.h"
#include "Outbox.h"

#include <QStringList>
#include <QTemporaryDir>

#include <memory>
#include <optional>

namespace veltra::test {

// One engine as the tests drive it: a ManualClock (spans of seconds pass by advance(), never by
// waiting), the recorder of what it reports, the fake NSL it talks to over 127.0.0.1, and its
// outbox in a temporary folder. Real waits happen only at the socket boundary.
struct EngineRig {
    enum class Store { Outbox, None };

    QTemporaryDir dir;
    ManualClock clock;
    FakeNsl nsl;
    std::unique_ptr<LinkEngine> engine = std::make_unique<LinkEngine>(clock);
    EngineRecorder rec{*engine};

    explicit EngineRig(Store store = Store::Outbox);

    Outbox& outbox() { return *engine->outbox(); }

    // Connects to the fake NSL, keyed with `keyText` when given (and the NSL with `nslKey` when
    // given), and waits until the link is up and the first poll has arrived. On failure the log
    // and the frames are printed.
    bool connectUp(const QString& keyText = {}, const QByteArray& nslKey = {});
    // Connects to another endpoint (e.g. the real peer program) and waits until the link is up.
    bool connectToPort(const QString& portText, const QString& keyText = {});

    void tick() { engine->processTick(); }
    void scan() { engine->scanOutbox(); }
    // Runs a whole scan, slice after slice, as the loop's next turns would; for tests whose
    // timers are stopped. Bounded, since a scan cannot go on without a link.
    void scanToEnd() {
        scan();
        for (int slices = 1; engine->scanInProgress() && slices < 100000; ++slices)
            scan();
    }
    // Lets the NSL go silent past the timeout: the timers stop while the link stays open, so
    // that from here on the test alone decides when a scan or a tick runs, and what arrives
    // waits in the receive queue.
    void stopTimers();
    // Waits for the next text from the NSL and hands it to one processing tick.
    bool handleNext();
    // The NSL stops reading and megabyte messages fill the kernel's buffers, until bytes wait
    // in the socket's own buffer.
    bool fillSendBuffer();
    // Sends the parts one by one, giving the engine time to read each before the next.
    void sendParts(const QList<QByteArray>& parts);

    QStringList queue() const;
    int polls() const;
    int lines(const QString& text) const { return rec.count(text); }
    // The cmd 102 texts the engine put on the link, in order.
    QStringList sentRows() const;
    // Exceptions the engine logged while receiving or sending.
    int exceptions() const;
    // The rows' SentoNSL as the store holds it: 0 for a row not stamped, -1 for a missing row.
    QList<double> sentStamps() const;
    QList<qint32> tridsAtNsl() const;
    OutboxRow row(qint32 trid);
    bool rowHas(qint32 trid, std::optional<TDateTime> OutboxRow::*field);
};

} // namespace veltra::test
