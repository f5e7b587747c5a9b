#include "LoadDriver.h"

#include "Composition.h"
#include "Duration.h"
#include "EpollDispatcher.h"
#include "JsonStreamWriter.h"
#include "LinkEngine.h"
#include "MessageSpec.h"
#include "MessageTracker.h"
#include "Outbox.h"
#include "Reports.h"
#include "Scheduler.h"
#include "SharedOutbox.h"
#include "Statistics.h"
#include "WSocket.h"

#include <QAbstractEventDispatcher>
#include <QEventLoop>
#include <QFile>
#include <QPointer>
#include <QTimer>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <fcntl.h>
#include <malloc.h>
#include <map>
#include <memory>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

using namespace Qt::StringLiterals;

namespace veltra::runner {

namespace {

constexpr qint64 kRetryMs = 1000;     // a link that dropped or failed is tried again after this
constexpr qint64 kSweepMs = 100;      // deadlines are settled at least this often
constexpr qint64 kProgressMs = 500;   // the progress line's period
constexpr qint64 kCloseWaitMs = 2000; // at the end, how long the links may take to close
constexpr int kBatchMs = 50;          // a batched store commits at most this often

void print(FILE* to, const QString& text) {
    if (to == nullptr)
        return;
    const QByteArray bytes = text.toUtf8();
    std::fwrite(bytes.constData(), 1, std::size_t(bytes.size()), to);
    std::fflush(to);
}

qint64 cpuMsNow() {
    rusage u{};
    ::getrusage(RUSAGE_SELF, &u);
    return (qint64(u.ru_utime.tv_sec) + u.ru_stime.tv_sec) * 1000 +
           (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1000;
}

qint64 rssKbNow() {
    QFile f(u"/proc/self/statm"_s);
    if (!f.open(QIODevice::ReadOnly))
        return 0;
    const QList<QByteArray> parts = f.readAll().split(' ');
    return parts.size() > 1 ? parts[1].toLongLong() * (::sysconf(_SC_PAGESIZE) / 1024) : 0;
}

qint64 heapKbNow() {
    return qint64(mallinfo2().uordblks / 1024);
}

bool writeFile(const QString& path, const std::function<bool(QIODevice&)>& write, FILE* err) {
    const QString why = writeReportFile(path, write);
    if (!why.isEmpty()) {
        print(err, u"veltra-aes-run: cannot write "_s % path % u": "_s % why % u'\n');
        return false;
    }
    return true;
}

// True when this process cannot open one more descriptor.
bool outOfDescriptors() {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd >= 0) {
        ::close(fd);
        return false;
    }
    return errno == EMFILE || errno == ENFILE;
}

// Every link engine of the run wakes through one shared schedule: one timer for all of them,
// not one per engine.
//
// Each receiver sends its rows half a second away from its polls, at one of its 10 ms grid points
// (in the same wake-up as that point's reads and ticks); the NSL's receipt is read and taken at
// the next point, 10 ms later. (When the NSL acknowledges after exactly the period at which a
// receiver sends, the previous row's acknowledgement arrives in the same 10 ms as the receipt; a
// link takes one text a tick, so the receipt must come first to be taken at the next point. It
// does, since the dispatcher's timers come at the start of their millisecond, the same fraction
// after the point each second, and the NSL's acknowledgement timer cannot come before its
// second is up.) The ticks of all receivers share one 10 ms grid, and the run's own wake-ups
// (composing, the ramp, the sweeps) keep to it too: the process wakes about once per 10 ms for
// everything that is due, not on nearly every millisecond for one receiver each.
constexpr qint64 kFirstScanMs = 500;
constexpr qint64 kGridMs = 10;
std::unique_ptr<LinkEngine> makeEngine(Clock& clock, Scheduler& scheduler) {
    auto engine = std::make_unique<LinkEngine>(clock, scheduler);
    engine->setScanPhase(kFirstScanMs);
    engine->setSharedTickGrid(true);
    return engine;
}

qint64 gridPointAtOrAfter(qint64 t) {
    const qint64 past = (t % kGridMs + kGridMs) % kGridMs;
    return past == 0 ? t : t + kGridMs - past;
}

// Every receiver takes what it received at its ticks on the shared grid, so on the epoll
// dispatcher the links' sockets are read at the grid's points too: what came since the last point
// is read in that point's wake-up, before its ticks, instead of each answer waking the loop by
// itself. Only with the system clock, whose monotonic time the dispatcher's grid keeps to.
class GridReads {
public:
    explicit GridReads(const Clock& clock)
        : dispatcher_(qobject_cast<EpollDispatcher*>(QAbstractEventDispatcher::instance())) {
        if (dispatcher_ == nullptr || dynamic_cast<const SystemClock*>(&clock) == nullptr) {
            dispatcher_ = nullptr;
            return;
        }
        before_ = dispatcher_->readerGridMs();
        dispatcher_->setReaderGrid(kGridMs);
    }
    ~GridReads() {
        if (dispatcher_ != nullptr)
            dispatcher_->setReaderGrid(before_);
    }
    GridReads(const GridReads&) = delete;
    GridReads& operator=(const GridReads&) = delete;

private:
    EpollDispatcher* dispatcher_;
    qint64 before_ = 0;
};

class LoadRun;
LoadRun* current = nullptr; // the run under way, for stopLoad()

// The run: the receivers, their schedule and the tracker.
class LoadRun : public QObject {
public:
    LoadRun(const Scenario& scenario, const Options& options, const SecretText& key, Clock& clock,
            const LoadOutput& output, SharedOutbox& outboxes)
        : scenario_(scenario), outboxes_(outboxes), load_(*scenario.load), options_(options), key_(key),
          clock_(clock), output_(output), firstNumber_(options.firstReceiver.value_or(0)),
          tracker_(clock, scenario.allow, quint32(std::max<qint64>(load_.receivers, 1))), scheduler_(clock) {
        timer_.setSingleShot(true);
        timer_.setTimerType(Qt::PreciseTimer);
        connect(&timer_, &QTimer::timeout, this, [this] { tick(); });
        base_ = entriesFor(load_.message, scenario.defaults);
        template_ =
            tracker_.addTemplate(entriesKind(base_), entriesField(base_, Field::Id), scenario.deadlines);
        gapMs_ = load_.ratePerSecond > 0 ? 1000.0 / load_.ratePerSecond : 0;
        total_ = qint64(std::llround(load_.ratePerSecond * double(load_.durationMs) / 1000.0));
        // Address space only: the pages are taken as the records fill them.
        tracker_.reserve(std::size_t(std::clamp<qint64>(total_, 0, qint64(1) << 24)));
        // Kept free for the reports: when the links have taken every descriptor, the files can
        // still be written.
        reserveFd_ = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
        // A file keeps a commit per write, so that a run that crashes still leaves every row it
        // wrote. The store in memory is batched, which changes nothing for it (its writes are done
        // at once); a batch that failed would end the run: the outboxes would no longer hold what
        // the receivers did.
        if (options.outbox.isEmpty())
            outboxes_.setBatched(
                true, [this](const QString& message) { outboxesFailed(message); }, kBatchMs);
    }
    ~LoadRun() override {
        if (outboxes_.isBatched()) {
            try {
                outboxes_.setBatched(false);
            } catch (const EOutboxError&) {
                // the run is over; its reports are written
            }
        }
        if (reserveFd_ >= 0)
            ::close(reserveFd_);
    }

    ExitCode run();
    void stop(ExitCode code, const QString& error);

private:
    enum class State { Waiting, Connecting, Up, Retry, NoDescriptor };
    // What a receiver's engine reports of its messages, straight to the tracker.
    class Feed final : public LinkEngine::MessageObserver {
    public:
        Feed(LoadRun& run, quint32 index) : run_(run), index_(index) {}
        void rowSent(qint32 trid, TDateTime) override { run_.tracker_.sent(index_, trid, run_.now()); }
        // The answers come with their texts: the tracker does not read every received text again.
        void receiptHandled(qint32 trid, bool, TDateTime, const QString& text) override {
            run_.onReceipt(index_, trid, text);
        }
        void acknowledgementHandled(qint32 trid, TDateTime quittime, bool, TDateTime acknowledgedAt,
                                    const QString& text) override {
            // The engine's reading of the clock for it: the quittime is checked against that.
            run_.tracker_.ack(index_, trid, run_.now(), quittime, text, acknowledgedAt);
        }
        void pollSent() override { run_.tracker_.pollSent(index_, run_.now()); }
        void pollAnswered(qint64 roundTripMs) override {
            run_.tracker_.pollAnswered(index_, run_.now(), roundTripMs);
        }

    private:
        LoadRun& run_;
        quint32 index_;
    };
    struct Receiver {
        std::unique_ptr<Feed> feed; // before the engine: it outlives it
        std::unique_ptr<LinkEngine> engine;
        OutboxRow row; // the row of its message (the receiver's number filled in), made once
        State state = State::Waiting;
        bool wasUp = false;
    };

    qint64 now() const { return clock_.monotonicMs(); }
    qint64 number(std::size_t index) const { return firstNumber_ + qint64(index); }
    void createReceivers();
    void wire(quint32 index);
    void onReceipt(quint32 index, qint32 trid, const QString& text);
    void connectReceiver(quint32 index);
    void onConnectFailed(quint32 index, const QString& reason);
    void onClosed(quint32 index);
    void retryLater(quint32 index);
    void tick();
    void outboxesFailed(const QString& message);
    void sendDue(qint64 t);
    void arm(qint64 t);
    void progress(qint64 t);
    void finish();

    const Scenario& scenario_;
    SharedOutbox& outboxes_; // every receiver's outbox: its rows under its number
    const LoadSpec& load_;
    const Options& options_;
    const SecretText& key_;
    Clock& clock_;
    LoadOutput output_;
    qint64 firstNumber_;
    MessageTracker tracker_;
    SharedScheduler scheduler_; // before the receivers: it outlives their engines
    MessageEntries base_;
    quint32 template_ = 0;
    std::vector<Receiver> receivers_;
    std::multimap<qint64, quint32> retries_; // when, which receiver
    QTimer timer_;
    QEventLoop loop_;

    qint64 start_ = 0;     // monotonic ms of the start
    qint64 sendStart_ = 0; // the first message goes out when the ramp is over
    double gapMs_ = 0;     // between two messages
    qint64 total_ = 0;     // messages to send
    qint64 sentSoFar_ = 0; // composed so far
    std::size_t nextConnect_ = 0;
    qint64 nextSweep_ = 0;
    qint64 nextProgress_ = 0;
    bool everUp_ = false;
    qint64 everUpCount_ = 0;
    qint64 lastUpAt_ = -1;
    qint64 cpuStart_ = 0;
    qint64 rampCpuMs_ = 0;
    qint64 rampWallMs_ = 0;
    qint64 rssKb_ = 0;
    qint64 heapKb_ = 0;
    bool done_ = false;
    int up_ = 0;
    qint64 noDescriptors_ = 0;
    QString noDescriptorReason_;
    int reserveFd_ = -1;
    ExitCode code_ = ExitCode::Ok;
    QString error_;

    // progress: what happened since the last line
    qint64 lastSent_ = 0;
    qint64 lastAnswered_ = 0;
    qint64 lastProgressAt_ = 0;
    std::vector<quint32> recentReceipts_;
};

void LoadRun::createReceivers() {
    receivers_.resize(std::size_t(std::max<qint64>(load_.receivers, 0)));
    for (quint32 i = 0; i < receivers_.size(); ++i) {
        receivers_[i].engine = makeEngine(clock_, scheduler_);
        receivers_[i].row = rowFromEntries(withReceiver(base_, number(i)));
        receivers_[i].engine->startWith(std::make_unique<Outbox>(Outbox::Shared{&outboxes_, number(i)}));
        wire(i);
    }
}

void LoadRun::wire(quint32 i) {
    LinkEngine* e = receivers_[i].engine.get();
    receivers_[i].feed = std::make_unique<Feed>(*this, i);
    e->setMessageObserver(receivers_[i].feed.get());
    connect(e, &LinkEngine::receiveFailed, this,
            [this, i](const QString& message) { tracker_.undecodable(i, now(), message); });
    connect(e, &LinkEngine::connected, this, [this, i] {
        Receiver& r = receivers_[i];
        r.state = State::Up;
        ++up_;
        everUp_ = true;
        if (!r.wasUp) {
            r.wasUp = true;
            ++everUpCount_;
            lastUpAt_ = now();
        }
        tracker_.linkUp(i, now());
    });
    connect(e, &LinkEngine::connectFailed, this,
            [this, i](const QString& reason) { onConnectFailed(i, reason); });
    connect(e, &LinkEngine::closed, this, [this, i] { onClosed(i); });
    connect(e, &LinkEngine::receiverFailure, this, [this, i] {
        tracker_.receiverFailure(i, now());
        // The engine has stopped its cycle: close the link and try again.
        receivers_[i].engine->disconnectFromNsl();
    });
}

void LoadRun::onReceipt(quint32 i, qint32 trid, const QString& text) {
    tracker_.receipt(i, trid, now(), text);
    if (output_.progress) {
        const qint64 at = tracker_.recordIndex(i, trid);
        if (at >= 0) {
            const MessageRecord& r = tracker_.records()[std::size_t(at)];
            if (r.isSent() && r.receipt != MessageRecord::kNoTime && r.receipt >= r.sent)
                recentReceipts_.push_back(r.receipt - r.sent);
        }
    }
}

void LoadRun::connectReceiver(quint32 i) {
    Receiver& r = receivers_[i];
    r.state = State::Connecting;
    r.engine->connectTo(key_.reveal(), scenario_.nsl.host, scenario_.nsl.port);
}

void LoadRun::onConnectFailed(quint32 i, const QString& reason) {
    if (done_)
        return;
    Receiver& r = receivers_[i];
    if (outOfDescriptors()) {
        if (r.state != State::NoDescriptor) {
            r.state = State::NoDescriptor;
            ++noDescriptors_;
            noDescriptorReason_ = reason;
        }
        return;
    }
    if (!everUp_) {
        stop(ExitCode::ConnectFailed,
             u"the first connect to "_s % scenario_.nsl.text() % u" failed: "_s % reason);
        return;
    }
    retryLater(i);
}

void LoadRun::retryLater(quint32 i) {
    receivers_[i].state = State::Retry;
    const qint64 at = now() + kRetryMs;
    retries_.emplace(at, i);
    arm(at);
}

void LoadRun::onClosed(quint32 i) {
    Receiver& r = receivers_[i];
    if (r.state == State::Up) {
        --up_;
        if (!done_)
            retryLater(i);
    }
}

ExitCode LoadRun::run() {
    start_ = now();
    cpuStart_ = cpuMsNow();
    sendStart_ = start_ + load_.rampMs;
    nextSweep_ = start_;
    nextProgress_ = start_ + kProgressMs;
    lastProgressAt_ = start_;
    createReceivers();
    QTimer::singleShot(0, this, [this] { tick(); });
    current = this;
    loop_.exec();
    current = nullptr;
    return code_;
}

void LoadRun::arm(qint64 t) {
    if (done_)
        return;
    const qint64 delay = std::max<qint64>(0, gridPointAtOrAfter(t) - now());
    if (!timer_.isActive() || timer_.remainingTime() > delay)
        timer_.start(int(std::min<qint64>(delay, 1 << 30)));
}

void LoadRun::tick() {
    if (done_)
        return;
    const qint64 t = now();
    qint64 next = t + kSweepMs;

    // The ramp: receiver i connects at i/N of the ramp.
    const std::size_t n = receivers_.size();
    while (nextConnect_ < n) {
        const qint64 due = start_ + (n > 1 ? load_.rampMs * qint64(nextConnect_) / qint64(n) : 0);
        if (due > t) {
            next = std::min(next, due);
            break;
        }
        connectReceiver(quint32(nextConnect_++));
        if (done_)
            return;
    }
    while (!retries_.empty() && retries_.begin()->first <= t) {
        const quint32 i = retries_.begin()->second;
        retries_.erase(retries_.begin());
        Receiver& r = receivers_[i];
        if (r.state != State::Retry)
            continue;
        if (r.engine->ws().isClosed()) {
            connectReceiver(i);
            if (done_)
                return;
        } else {
            retries_.emplace(t + 100, i); // the old link is still closing
        }
    }
    if (!retries_.empty())
        next = std::min(next, retries_.begin()->first);

    sendDue(t);
    if (sentSoFar_ < total_)
        next = std::min(next, sendStart_ + qint64(std::ceil(double(sentSoFar_) * gapMs_)));

    if (t >= nextSweep_) {
        tracker_.sweep(t);
        nextSweep_ = t + kSweepMs;
    }
    if (output_.progress && t >= nextProgress_)
        progress(t);

    // Over when every message went out and every deadline has settled.
    if (sentSoFar_ >= total_ && nextConnect_ >= n && tracker_.allSettled(t)) {
        finish();
        return;
    }
    arm(next);
}

void LoadRun::outboxesFailed(const QString& message) {
    if (!done_)
        stop(ExitCode::ExpectationFailed, u"the receivers' outboxes failed: "_s % message);
}

void LoadRun::sendDue(qint64 t) {
    if (t < sendStart_ || receivers_.empty())
        return;
    const qint64 due =
        gapMs_ <= 0 ? total_
                    : std::min<qint64>(total_, qint64(std::floor(double(t - sendStart_) / gapMs_)) + 1);
    if (sentSoFar_ == 0 && due > 0 && output_.figures) {
        rampCpuMs_ = cpuMsNow() - cpuStart_;
        rampWallMs_ = t - start_;
    }
    while (sentSoFar_ < due) {
        const quint32 i = quint32(sentSoFar_ % qint64(receivers_.size()));
        ++sentSoFar_;
        LinkEngine& e = *receivers_[i].engine;
        const qint32 trid = e.composePrepared(receivers_[i].row);
        if (trid != 0)
            tracker_.stored(i, trid, template_, t);
        else
            tracker_.storeFailed(i, template_, t);
        if (sentSoFar_ == total_ && output_.figures) {
            rssKb_ = rssKbNow();
            heapKb_ = heapKbNow();
        }
    }
}

void LoadRun::progress(qint64 t) {
    const double span = std::max<qint64>(1, t - lastProgressAt_) / 1000.0;
    const qint64 sent = tracker_.sentCount();
    const qint64 answered = tracker_.receiptCount();
    std::sort(recentReceipts_.begin(), recentReceipts_.end());
    const qint64 p99 = nearestRank(recentReceipts_, 99);
    const qint64 elapsed = (t - start_) / 1000;
    print(output_.err,
          u"\rreceivers up "_s % QString::number(up_) % u'/' % QString::number(receivers_.size()) %
              u"  sent "_s % QString::number(std::lround(double(sent - lastSent_) / span)) %
              u" msg/s  answered "_s % QString::number(std::lround(double(answered - lastAnswered_) / span)) %
              u" msg/s  p99 receipt "_s %
              (recentReceipts_.empty() ? u"-"_s : QString::number(p99) % u" ms"_s) % u"  "_s %
              QString::number(elapsed) % u" s   "_s);
    recentReceipts_.clear();
    lastSent_ = sent;
    lastAnswered_ = answered;
    lastProgressAt_ = t;
    nextProgress_ = t + kProgressMs;
}

void LoadRun::stop(ExitCode code, const QString& error) {
    if (done_)
        return;
    code_ = code;
    error_ = error;
    finish();
}

void LoadRun::finish() {
    if (done_)
        return;
    done_ = true;
    timer_.stop();
    if (outboxes_.isBatched()) {
        try {
            outboxes_.commitBatch();
        } catch (const EOutboxError& e) {
            if (error_.isEmpty()) {
                code_ = ExitCode::ExpectationFailed;
                error_ = u"the receivers' outboxes failed: "_s % e.message();
            }
        }
    }
    const qint64 t = now();
    tracker_.finish(t);
    if (LoadFigures* f = output_.figures) {
        f->cpuMs = cpuMsNow() - cpuStart_;
        f->wallMs = t - start_;
        f->rampCpuMs = rampCpuMs_;
        f->rampWallMs = rampWallMs_;
        f->receivers = qint64(receivers_.size());
        f->everUp = everUpCount_;
        f->lastUpMs = lastUpAt_ < 0 ? -1 : lastUpAt_ - start_;
        f->withoutDescriptor = noDescriptors_;
        f->messages = qint64(tracker_.records().size());
        f->missed = tracker_.missedCount();
        f->receiverFailures = 0;
        for (const ReceiverStats& s : tracker_.receivers())
            f->receiverFailures += s.receiverFailures;
        const LatencySummary receipt = tracker_.receiptLatency();
        f->receiptP99Ms = receipt.p99;
        f->receiptMaxMs = receipt.max;
        f->rssKb = rssKb_ > 0 ? rssKb_ : rssKbNow();
        f->heapKb = heapKb_ > 0 ? heapKb_ : heapKbNow();
    }
    if (output_.progress)
        print(output_.err, u"\n"_s);

    if (noDescriptors_ > 0) {
        const QString why =
            QString::number(noDescriptors_) % u" of "_s % QString::number(receivers_.size()) %
            u" receivers could not connect: this process ran out of file descriptors (open-file "
            u"limit "_s %
            QString::number(raiseOpenFileLimit()) %
            u"; raise the hard limit, e.g. ulimit -Hn, or spread the receivers over several "
            u"processes with --first-receiver)"_s;
        print(output_.err, u"veltra-aes-run: "_s % why % u'\n');
        if (error_.isEmpty())
            error_ = why;
    }
    if (code_ == ExitCode::Ok)
        code_ = error_.isEmpty() ? resultExitCode(tracker_) : ExitCode::ExpectationFailed;

    if (reserveFd_ >= 0) {
        ::close(reserveFd_);
        reserveFd_ = -1;
    }
    RunInfo info;
    info.scenario = scenario_.file;
    info.nsl = scenario_.nsl.text();
    info.load = true;
    info.firstReceiver = firstNumber_;
    info.start = tracker_.startWall();
    info.end = clock_.now();
    info.exitCode = code_;
    info.error = error_;
    bool written = true;
    if (!options_.junit.isEmpty())
        written &= writeFile(
            options_.junit, [&](QIODevice& out) { return writeJUnitReport(out, info, tracker_); },
            output_.err);
    if (!options_.json.isEmpty())
        written &= writeFile(
            options_.json, [&](QIODevice& out) { return writeJsonReport(out, info, tracker_); }, output_.err);
    print(output_.out,
          summaryText(info, tracker_) % u"receivers: "_s % QString::number(receivers_.size()) %
              u", up at the end "_s % QString::number(up_) %
              (noDescriptors_ > 0 ? u", without a descriptor "_s % QString::number(noDescriptors_)
                                  : QString()) %
              u'\n');
    if (!written)
        code_ = ExitCode::BadUsage;

    // Close the links in an orderly way, then leave the loop.
    for (Receiver& r : receivers_)
        r.engine->disconnectFromNsl();
    // Checked every 20 ms until every link is closed or the wait is over; the timer belongs to
    // the loop, so nothing outlives the run.
    auto* closeCheck = new QTimer(&loop_);
    closeCheck->setInterval(20);
    const qint64 until = now() + kCloseWaitMs;
    QObject::connect(closeCheck, &QTimer::timeout, &loop_, [this, until, closeCheck] {
        const bool allClosed = std::all_of(receivers_.begin(), receivers_.end(),
                                           [](const Receiver& r) { return r.engine->ws().isClosed(); });
        if (allClosed || now() >= until) {
            closeCheck->stop();
            loop_.quit();
        }
    });
    closeCheck->start();
}

} // namespace

void stopLoad(const QString& why) {
    if (current != nullptr)
        current->stop(ExitCode::ExpectationFailed, why);
}

qint64 raiseOpenFileLimit() {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0)
        return -1;
    if (limit.rlim_cur < limit.rlim_max) {
        limit.rlim_cur = limit.rlim_max;
        ::setrlimit(RLIMIT_NOFILE, &limit);
        ::getrlimit(RLIMIT_NOFILE, &limit);
    }
    return limit.rlim_cur == RLIM_INFINITY ? -1 : qint64(limit.rlim_cur);
}

ExitCode runLoad(const Scenario& scenario, const Options& options, const SecretText& key, Clock& clock,
                 const LoadOutput& output) {
    if (!scenario.load)
        return ExitCode::BadUsage;
    // Nothing of a load run reads SQLite's memory statistics; their lock would be taken at every
    // allocation of thousands of statements a second.
    SharedOutbox::leaveOutMemoryStatistics();
    // One store for every receiver's outbox: in memory (plain containers, no database), or the
    // file --outbox names (a file of its own shape, never the window's outbox), emptied of an
    // earlier run's rows.
    std::unique_ptr<SharedOutbox> outboxes =
        options.outbox.isEmpty() ? std::make_unique<SharedOutbox>(SharedOutbox::InMemory{})
                                 : std::make_unique<SharedOutbox>(SharedOutbox::InFile{options.outbox});
    try {
        outboxes->open();
        outboxes->emptyAll();
    } catch (const EOutboxError& e) {
        print(output.err, u"veltra-aes-run: --outbox "_s % options.outbox % u": "_s % e.message() % u'\n');
        return ExitCode::BadUsage;
    }
    raiseOpenFileLimit();
    const GridReads gridReads(clock);
    LoadRun run(scenario, options, key, clock, output, *outboxes);
    return run.run();
}

} // namespace veltra::runner
