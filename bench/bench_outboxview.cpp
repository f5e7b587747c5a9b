// The outbox view while 100,000 rows stream through the outbox, on the offscreen platform with
// the table shown and "nur offene" on. Each row is stored, sent, receipted and acknowledged, each
// step written to the outbox and announced by the engine's signal, as the engine does; the rows
// trail each other, so that every turn of the loop carries all four kinds of event.
//
//   stream/ours   the OutboxWindow as the program shows it: OutboxModel (events wait and go
//                 in by batches, its own "nur offene" list) and the window's table
//   stream/raw    the same work the plain Qt way: a QAbstractTableModel that per turn of the
//                 loop reads the rows announced as stored in one query and inserts them at once,
//                 takes the times of sends, receipts and acknowledgements from the events and
//                 reports the turn's changed rows in one dataChanged; the same twelve columns
//                 and colours; "nur offene" a QSortFilterProxyModel whose filter reads the row;
//                 a QTableView of our window's size and columns with Qt's item delegate
//
// Besides the time of the whole run the counters give the largest single run of the view's code
// without a return to the loop (a handler of an event, or one turn of the loop that applies a
// batch and paints): max_block_us in wall time, max_block_cpu_us in the loop thread's CPU time,
// which a machine busy with other work does not inflate; toggle_us and toggle_cpu_us, the
// slower of switching "nur offene" off and on at 100,000 rows; for ours also the largest turn
// while a view opened on those 100,000 rows fills itself from the outbox (fill_max_block_*).
// The outbox's own writes are outside the measured runs on both sides.
//
// VELTRA_BENCH_ROWS=n streams n rows instead of 100,000 (profiling); VELTRA_BENCH_TRACE=1 also
// prints the events of the longest turn, the split of each switch of "nur offene" into the
// switch itself and the turn after it, the spread of the table's paints and of the model's batches (those
// over 2 ms listed with their page faults and involuntary context switches) and the CPU time of rendering the
// whole table (VELTRA_BENCH_REPAINTS=n renders it n times, VELTRA_BENCH_TOGGLES=n switches "nur offene" n
// more times: both for profiling; VELTRA_BENCH_PAINTLOG=1 lists every paint's span;
// VELTRA_BENCH_MMAP_THRESHOLD=1 fixes glibc's mmap threshold). At the end a table shows both sides' figures
// and their ratio.
//
// The CPU time of a paint on a shared machine swings with the other load (the same paint takes 1 ms or
// 6 ms); its instructions do not. Per repaint, with one callgrind file each:
//   VELTRA_BENCH_ROWS=10000 valgrind --tool=callgrind --toggle-collect='QWidgetRepaintManager::sync()'
//       --dump-after='QWidgetRepaintManager::sync()' bench_outboxview --benchmark_filter=ours
#include "LinkEngine.h"
#include "Outbox.h"
#include "OutboxModel.h"
#include "OutboxWindow.h"
#include "RatioMain.h"

#include <QApplication>
#include <QCheckBox>
#include <QElapsedTimer>
#include <QHash>
#include <QHeaderView>
#include <QImage>
#include <QLayout>
#include <QSortFilterProxyModel>
#include <QTableView>
#include <QTemporaryDir>
#include <QTimer>
#include <algorithm>
#include <cstdio>
#include <ctime>
#include <malloc.h>
#include <memory>
#include <string>
#include <sys/resource.h>
#include <vector>

using namespace Qt::StringLiterals;
using namespace veltra;

namespace {

const int kRows = qEnvironmentVariableIsSet("VELTRA_BENCH_ROWS")
                      ? qEnvironmentVariableIntValue("VELTRA_BENCH_ROWS")
                      : 100000;
constexpr int kRowsPerTurn = 100; // 100,000 rows in 1,000 turns of the loop
constexpr int kLag = 300;         // how far each step trails the one before

// The baseline: the same table done the plain Qt way, with the same batching. Rows announced
// as stored are read in one query per turn of the loop and inserted at once; sends, receipts
// and acknowledgements take their times from the event, and each turn reports the range of
// rows it changed in one dataChanged. The same twelve columns, state colours and alignment,
// painted by Qt's own item delegate; "nur offene" is a QSortFilterProxyModel whose filter reads
// the row directly.
QString rawTime(TDateTime t) {
    if (t == 0)
        return {};
    const DateTimeParts p = decodeDateTime(t);
    char text[40];
    std::snprintf(text, sizeof text, "%02d.%02d.%04d %02d:%02d:%02d.%03d", p.day, p.month, p.year, p.hour,
                  p.minute, p.second, p.msec);
    return QString::fromLatin1(text);
}

class RawModel : public QAbstractTableModel {
public:
    explicit RawModel(LinkEngine& engine) : engine_(engine) {
        flush_.setSingleShot(true);
        connect(&flush_, &QTimer::timeout, this, &RawModel::flush);
        connect(&engine, &LinkEngine::rowStored, this, [this](qint32) { flush_.start(0); });
        connect(&engine, &LinkEngine::rowSent, this, [this](qint32 trid, TDateTime at) {
            update(trid, [&](OutboxModel::Entry& e) { e.sent = at; });
        });
        connect(&engine, &LinkEngine::receiptHandled, this, [this](qint32 trid, bool, TDateTime at) {
            update(trid, [&](OutboxModel::Entry& e) { e.receipt = at; });
        });
        connect(&engine, &LinkEngine::acknowledgementHandled, this,
                [this](qint32 trid, TDateTime quittime, bool, TDateTime at) {
                    update(trid, [&](OutboxModel::Entry& e) {
                        e.ack = at;
                        e.quittime = quittime;
                    });
                });
    }
    // Everything announced so far is in.
    void flush() {
        flush_.stop();
        for (;;) {
            const std::vector<OutboxRow> rows = engine_.outbox()->rowsAfter(readAfter_, 1000);
            if (rows.empty())
                break;
            readAfter_ = rows.back().rowid;
            beginInsertRows({}, int(rows_.size()), int(rows_.size() + rows.size()) - 1);
            for (const OutboxRow& row : rows) {
                byTrid_.insert(row.TRID.value_or(0), int(rows_.size()));
                rows_.push_back(OutboxModel::entryOf(row));
            }
            endInsertRows();
        }
        if (changedFirst_ >= 0)
            emit dataChanged(index(changedFirst_, 0), index(changedLast_, OutboxModel::ColumnCount - 1));
        changedFirst_ = changedLast_ = -1;
    }
    bool pending() const { return flush_.isActive(); }
    int rowCount(const QModelIndex& p = {}) const override { return p.isValid() ? 0 : int(rows_.size()); }
    int columnCount(const QModelIndex& p = {}) const override {
        return p.isValid() ? 0 : OutboxModel::ColumnCount;
    }
    QVariant data(const QModelIndex& i, int role) const override {
        const OutboxModel::Entry& e = rows_[std::size_t(i.row())];
        if (role == Qt::DisplayRole) {
            switch (i.column()) {
            case OutboxModel::ColTrid:
                return e.trid;
            case OutboxModel::ColKind:
                return OutboxModel::kindText(e.kind);
            case OutboxModel::ColId:
                return e.id;
            case OutboxModel::ColEvent:
                return e.event;
            case OutboxModel::ColComposed:
                return rawTime(e.composed);
            case OutboxModel::ColSent:
                return rawTime(e.sent);
            case OutboxModel::ColReceipt:
                return rawTime(e.receipt);
            case OutboxModel::ColAck:
                return rawTime(e.ack);
            case OutboxModel::ColReceiptLatency:
                return e.receiptLatencyMs() < 0 ? QString() : QString::number(e.receiptLatencyMs());
            case OutboxModel::ColAckLatency:
                return e.ackLatencyMs() < 0 ? QString() : QString::number(e.ackLatencyMs());
            case OutboxModel::ColQuittime:
                return rawTime(e.quittime);
            case OutboxModel::ColState:
                return OutboxModel::stateText(e.state());
            default:
                return {};
            }
        }
        if (role == Qt::BackgroundRole && i.column() == OutboxModel::ColState) {
            static const QBrush colours[] = {QColor(0xe4, 0xe4, 0xe4), QColor(0xff, 0xf0, 0xb3),
                                             QColor(0xcc, 0xe0, 0xff), QColor(0xc8, 0xf0, 0xc8)};
            return colours[int(e.state())];
        }
        if (role == Qt::TextAlignmentRole &&
            (i.column() == OutboxModel::ColTrid || i.column() == OutboxModel::ColReceiptLatency ||
             i.column() == OutboxModel::ColAckLatency))
            return QVariant::fromValue(Qt::AlignRight | Qt::AlignVCenter);
        return {};
    }
    const OutboxModel::Entry& entry(int row) const { return rows_[std::size_t(row)]; }

private:
    template <typename Change> void update(qint32 trid, Change&& change) {
        const int r = byTrid_.value(trid, -1);
        if (r < 0)
            return;
        change(rows_[std::size_t(r)]);
        changedFirst_ = changedFirst_ < 0 ? r : std::min(changedFirst_, r);
        changedLast_ = std::max(changedLast_, r);
        flush_.start(0);
    }
    LinkEngine& engine_;
    QTimer flush_;
    std::vector<OutboxModel::Entry> rows_;
    QHash<qint32, int> byTrid_;
    qint64 readAfter_ = 0;
    int changedFirst_ = -1;
    int changedLast_ = -1;
};

class OpenRows : public QSortFilterProxyModel {
public:
    void setOpenOnly(bool on) {
        openOnly_ = on;
        invalidateFilter();
    }

protected:
    bool filterAcceptsRow(int row, const QModelIndex&) const override {
        return !openOnly_ || static_cast<const RawModel*>(sourceModel())->entry(row).ack == 0;
    }

private:
    bool openOnly_ = true;
};

// The figures of both sides, printed side by side at the end.
struct Summary {
    struct Figure {
        double ours = -1;
        double raw = -1;
    };
    static inline std::vector<std::pair<std::string, Figure>> figures;
    static void set(bool ours, const std::string& name, double value) {
        auto it =
            std::find_if(figures.begin(), figures.end(), [&](const auto& f) { return f.first == name; });
        if (it == figures.end())
            it = figures.insert(figures.end(), {name, Figure{}});
        (ours ? it->second.ours : it->second.raw) = value;
    }
    static void print() {
        std::printf("\n%-40s %12s %12s %8s\n", "outbox view, 100,000 rows (ms)", "ours", "raw", "ours/raw");
        for (const auto& [name, f] : figures) {
            auto cell = [](double v) { return v < 0 ? std::string("-") : std::to_string(v).substr(0, 10); };
            std::printf("%-40s %12s %12s", name.c_str(), cell(f.ours).c_str(), cell(f.raw).c_str());
            if (f.ours >= 0 && f.raw > 0)
                std::printf(" %8.2f", f.ours / f.raw);
            std::printf("\n");
        }
        std::fflush(stdout);
    }
};

// With VELTRA_BENCH_TRACE set, the longest turn's top-level events, by receiver and type.
struct Breakdown {
    static inline bool on = qEnvironmentVariableIsSet("VELTRA_BENCH_TRACE");
    static inline int depth = 0;
    static inline std::vector<std::string> current;
    static inline std::vector<std::string> worst;
    static inline std::vector<qint64> paints;
    static inline long faults = 0;              // minor page faults inside the paints
    static inline qint64 slowPaintNs = 2500000; // paints above this are listed one by one
    // The model's batches (a timer event that took events off its queue or rows in), with the
    // involuntary context switches and page faults the kernel counted meanwhile.
    static inline const OutboxModel* model = nullptr;
    static inline std::vector<qint64> batches;
    static inline int slowBatches = 0;         // over 2 ms CPU, no involuntary context switch
    static inline int slowSwitchedBatches = 0; // over 2 ms CPU, with one
    static void printBatches() {
        if (!on || batches.empty())
            return;
        std::sort(batches.begin(), batches.end());
        Summary::set(true, "model batch CPU median", double(batches[batches.size() / 2]) / 1e6);
        Summary::set(true, "model batch CPU p99", double(batches[batches.size() * 99 / 100]) / 1e6);
        Summary::set(true, "model batch CPU max", double(batches.back()) / 1e6);
        Summary::set(true, "model batches over 2 ms, no switch", slowBatches);
        Summary::set(true, "model batches over 2 ms, switched", slowSwitchedBatches);
        batches.clear();
        slowBatches = slowSwitchedBatches = 0;
    }
    static void printPaints(const char* side) {
        if (!on || paints.empty())
            return;
        std::sort(paints.begin(), paints.end());
        const bool ours = std::string(side) == "ours";
        Summary::set(ours, "repaints (count)", double(paints.size()));
        Summary::set(ours, "repaint median", double(paints[paints.size() / 2]) / 1e6);
        Summary::set(ours, "repaint p90", double(paints[paints.size() * 9 / 10]) / 1e6);
        Summary::set(ours, "repaint p99", double(paints[paints.size() * 99 / 100]) / 1e6);
        Summary::set(ours, "repaint max", double(paints.back()) / 1e6);
        std::fprintf(stderr, "%s paints: %zu, median %lld us, p90 %lld us, p99 %lld us, max %lld us\n", side,
                     paints.size(), paints[paints.size() / 2] / 1000, paints[paints.size() * 9 / 10] / 1000,
                     paints[paints.size() * 99 / 100] / 1000, paints.back() / 1000);
        std::fprintf(stderr, "%s paints: %ld minor page faults in all\n", side, faults);
        paints.clear();
        faults = 0;
    }
};
static qint64 wallNs() {
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return qint64(t.tv_sec) * 1000000000 + t.tv_nsec;
}
static qint64 cpuNowNs() {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return qint64(t.tv_sec) * 1000000000 + t.tv_nsec;
}
class TimingApp : public QApplication {
public:
    using QApplication::QApplication;
    bool notify(QObject* receiver, QEvent* event) override {
        if (Breakdown::on && Breakdown::depth > 0 && event->type() == QEvent::Paint) {
            // The paints inside a turn, by widget.
            const qint64 t0 = cpuNowNs();
            const bool r = QApplication::notify(receiver, event);
            const qint64 dt = cpuNowNs() - t0;
            if (dt > 200000)
                Breakdown::current.push_back("  paint " + std::string(receiver->metaObject()->className()) +
                                             " " + receiver->objectName().toStdString() + " " +
                                             std::to_string(dt / 1000) + " us");
            return r;
        }
        if (!Breakdown::on || Breakdown::depth > 0)
            return QApplication::notify(receiver, event);
        ++Breakdown::depth;
        const int type = event->type();
        const OutboxModel* model = type == QEvent::Timer ? Breakdown::model : nullptr;
        const qsizetype pendingBefore = model ? model->pendingEvents() : 0;
        const int entriesBefore = model ? model->entryCount() : 0;
        rusage u0{};
        if (type == QEvent::UpdateRequest || model)
            getrusage(RUSAGE_THREAD, &u0);
        const qint64 w0 = wallNs();
        const qint64 t0 = cpuNowNs();
        const bool r = QApplication::notify(receiver, event);
        const qint64 dt = cpuNowNs() - t0;
        const qint64 wall = wallNs() - w0;
        --Breakdown::depth;
        if (model && (model->pendingEvents() < pendingBefore || model->entryCount() > entriesBefore)) {
            Breakdown::batches.push_back(dt);
            if (dt > 2000000) {
                rusage u1{};
                getrusage(RUSAGE_THREAD, &u1);
                const long switches = u1.ru_nivcsw - u0.ru_nivcsw;
                ++(switches > 0 ? Breakdown::slowSwitchedBatches : Breakdown::slowBatches);
                std::fprintf(stderr,
                             "slow batch at %d rows: cpu %lld us, wall %lld us, minflt %ld, nivcsw %ld, "
                             "events %lld\n",
                             model->entryCount(), dt / 1000, wall / 1000, u1.ru_minflt - u0.ru_minflt,
                             switches, qint64(pendingBefore - model->pendingEvents()));
            }
        }
        if (type == QEvent::UpdateRequest) {
            Breakdown::paints.push_back(dt);
            rusage u1{};
            getrusage(RUSAGE_THREAD, &u1);
            const auto us = [](const timeval& t) { return qint64(t.tv_sec) * 1000000 + t.tv_usec; };
            // A paint far above the median, with what the kernel saw meanwhile.
            if (dt > Breakdown::slowPaintNs)
                std::fprintf(
                    stderr,
                    "slow paint #%zu %s: cpu %lld us (user %lld, sys %lld), wall %lld us, minflt %ld, "
                    "majflt %ld, nvcsw %ld, nivcsw %ld\n",
                    Breakdown::paints.size(), receiver->metaObject()->className(), dt / 1000,
                    us(u1.ru_utime) - us(u0.ru_utime), us(u1.ru_stime) - us(u0.ru_stime), wall / 1000,
                    u1.ru_minflt - u0.ru_minflt, u1.ru_majflt - u0.ru_majflt, u1.ru_nvcsw - u0.ru_nvcsw,
                    u1.ru_nivcsw - u0.ru_nivcsw);
            Breakdown::faults += u1.ru_minflt - u0.ru_minflt;
            // VELTRA_BENCH_PAINTLOG=1: every paint's span on the monotonic clock, to pick the
            // samples of a profiler (perf record -k mono) that fell into slow or normal paints.
            static const bool log = qEnvironmentVariableIsSet("VELTRA_BENCH_PAINTLOG");
            if (log)
                std::fprintf(stderr, "paintspan %lld.%09lld %lld.%09lld %lld\n", w0 / 1000000000,
                             w0 % 1000000000, (w0 + wall) / 1000000000, (w0 + wall) % 1000000000, dt / 1000);
        }
        if (dt > 200000)
            Breakdown::current.push_back(std::string(receiver->metaObject()->className()) + " ev " +
                                         std::to_string(type) + " " + std::to_string(dt / 1000) + " us");
        return r;
    }
};

// Times the runs of the view's code: every handler of the engine's four signals (probes
// connected before and after the model's own), and every turn of the loop.
struct Probe {
    QElapsedTimer clock;
    qint64 started = 0;
    qint64 startedCpu = 0;
    qint64 maxBlockNs = 0;
    qint64 maxBlockCpuNs = 0;
    std::vector<qint64> turnsCpuNs; // CPU time of every turn
    static qint64 threadCpuNs() {
        timespec t{};
        clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
        return qint64(t.tv_sec) * 1000000000 + t.tv_nsec;
    }
    void begin() {
        started = clock.nsecsElapsed();
        startedCpu = threadCpuNs();
    }
    void end() {
        maxBlockNs = std::max(maxBlockNs, clock.nsecsElapsed() - started);
        maxBlockCpuNs = std::max(maxBlockCpuNs, threadCpuNs() - startedCpu);
    }
    template <typename Connect> void around(LinkEngine& engine, Connect&& connectModel) {
        clock.start();
        QObject::connect(&engine, &LinkEngine::rowStored, &engine, [this] { begin(); });
        QObject::connect(&engine, &LinkEngine::rowSent, &engine, [this] { begin(); });
        QObject::connect(&engine, &LinkEngine::receiptHandled, &engine, [this] { begin(); });
        QObject::connect(&engine, &LinkEngine::acknowledgementHandled, &engine, [this] { begin(); });
        connectModel();
        QObject::connect(&engine, &LinkEngine::rowStored, &engine, [this] { end(); });
        QObject::connect(&engine, &LinkEngine::rowSent, &engine, [this] { end(); });
        QObject::connect(&engine, &LinkEngine::receiptHandled, &engine, [this] { end(); });
        QObject::connect(&engine, &LinkEngine::acknowledgementHandled, &engine, [this] { end(); });
    }
    void turn() {
        Breakdown::current.clear();
        rusage u0{};
        if (Breakdown::on)
            getrusage(RUSAGE_THREAD, &u0);
        begin();
        QApplication::processEvents();
        const qint64 before = maxBlockCpuNs;
        const qint64 cpu = threadCpuNs() - startedCpu;
        const qint64 wall = clock.nsecsElapsed() - started;
        end();
        turnsCpuNs.push_back(cpu);
        if (maxBlockCpuNs > before)
            Breakdown::worst = Breakdown::current;
        if (Breakdown::on && (cpu > 3000000 || wall > 5000000)) {
            rusage u1{};
            getrusage(RUSAGE_THREAD, &u1);
            std::fprintf(stderr, "long turn: cpu %lld us, wall %lld us, minflt %ld, nivcsw %ld, nvcsw %ld\n",
                         cpu / 1000, wall / 1000, u1.ru_minflt - u0.ru_minflt, u1.ru_nivcsw - u0.ru_nivcsw,
                         u1.ru_nvcsw - u0.ru_nvcsw);
            for (const std::string& line : Breakdown::current)
                std::fprintf(stderr, "    %s\n", line.c_str());
        }
    }
};

// The first exposure and paint (fonts, styles) are the window's, not the stream's.
void shown(QWidget* window) {
    window->show();
    for (int i = 0; i < 3; ++i)
        QApplication::processEvents();
    window->repaint(); // the window's backing store written once (its pages faulted in)
}

// The baseline's table: a plain QTableView, row heights fixed, of our window's size and columns.
std::unique_ptr<QTableView> shownTable(QAbstractItemModel* model, const QTableView& like) {
    auto table = std::make_unique<QTableView>();
    table->verticalHeader()->setSectionResizeMode(QHeaderView::Fixed);
    table->verticalHeader()->setDefaultSectionSize(like.verticalHeader()->defaultSectionSize());
    table->verticalHeader()->hide();
    table->setAlternatingRowColors(true);
    table->setWordWrap(false);
    table->setModel(model);
    for (int c = 0; c < OutboxModel::ColumnCount; ++c)
        table->setColumnWidth(c, like.columnWidth(c));
    table->horizontalHeader()->setStretchLastSection(true);
    table->resize(like.size());
    if (Breakdown::on)
        std::fprintf(stderr, "raw table %d x %d\n", like.width(), like.height());
    shown(table.get());
    return table;
}

// Streams the rows: per turn kRowsPerTurn rows are stored, and the rows kLag, 2 kLag and
// 3 kLag behind are sent, receipted and acknowledged; then the loop turns.
void stream(LinkEngine& engine, Probe& probe) {
    Outbox& outbox = *engine.outbox();
    const int steps = kRows + 3 * kLag;
    for (int i = 1; i <= steps; ++i) {
        if (i <= kRows)
            engine.compose(MessageEntries{});
        if (const qint32 t = i - kLag; t >= 1 && t <= kRows) {
            const TDateTime at = engine.clock().now();
            outbox.markSent(outbox.rowByTrid(t)->rowid, at);
            emit engine.rowSent(t, at);
        }
        if (const qint32 t = i - 2 * kLag; t >= 1 && t <= kRows) {
            const TDateTime at = engine.clock().now();
            outbox.setReceipt(t, at);
            emit engine.receiptHandled(t, true, at);
        }
        if (const qint32 t = i - 3 * kLag; t >= 1 && t <= kRows) {
            const TDateTime at = engine.clock().now();
            outbox.setAcknowledgement(t, at, 0);
            emit engine.acknowledgementHandled(t, 0, true, at);
        }
        if (i % kRowsPerTurn == 0)
            probe.turn();
    }
}

// With tracing, the CPU time of a repaint of the whole table as it stands.
void fullRepaint(bool ours, QTableView& table) {
    if (!Breakdown::on)
        return;
    std::vector<qint64> times;
    QImage image(table.viewport()->size(), QImage::Format_ARGB32_Premultiplied);
    const int count = std::max(21, qEnvironmentVariableIntValue("VELTRA_BENCH_REPAINTS"));
    for (int i = 0; i < count; ++i) {
        const qint64 t0 = cpuNowNs();
        table.viewport()->render(&image);
        times.push_back(cpuNowNs() - t0);
    }
    std::sort(times.begin(), times.end());
    Summary::set(ours, "full table repaint (median)", double(times[times.size() / 2]) / 1e6);
    // The same paint of the same rows over and over: its spread is the machine's, not the code's.
    if (times.size() >= 100) {
        Summary::set(ours, "same full repaint p99", double(times[times.size() * 99 / 100]) / 1e6);
        Summary::set(ours, "same full repaint max", double(times.back()) / 1e6);
    }
}

void figures(bool ours, const Probe& probe, const Probe& toggle, qint64 cpuNs) {
    std::vector<qint64> turns = probe.turnsCpuNs;
    std::sort(turns.begin(), turns.end());
    if (!turns.empty()) {
        Summary::set(ours, "turn CPU median", double(turns[turns.size() / 2]) / 1e6);
        Summary::set(ours, "turn CPU p99", double(turns[turns.size() * 99 / 100]) / 1e6);
        const auto over = [&](qint64 ns) {
            return double(turns.end() - std::upper_bound(turns.begin(), turns.end(), ns));
        };
        Summary::set(ours, "turns over 4 ms CPU (count)", over(4000000));
        Summary::set(ours, "turns over 5 ms CPU (count)", over(5000000));
    }
    Summary::set(ours, "longest block CPU", double(probe.maxBlockCpuNs) / 1e6);
    Summary::set(ours, "longest block wall", double(probe.maxBlockNs) / 1e6);
    Summary::set(ours, "filter switch CPU", double(toggle.maxBlockCpuNs) / 1e6);
    Summary::set(ours, "filter switch wall", double(toggle.maxBlockNs) / 1e6);
    Summary::set(ours, "total CPU (with the outbox writes)", double(cpuNs) / 1e6);
}

void BM_StreamOurs(benchmark::State& state) {
    for (auto _ : state) {
        const qint64 cpuStart = cpuNowNs();
        QTemporaryDir dir;
        LinkEngine engine;
        engine.start(dir.path());
        Probe probe;
        std::unique_ptr<OutboxWindow> window;
        probe.around(engine, [&] { window = std::make_unique<OutboxWindow>(engine); });
        OutboxModel* model = window->model();
        Breakdown::model = model;
        window->openOnlyBox()->setChecked(true);
        shown(window.get());
        stream(engine, probe);
        while (model->pendingEvents() > 0)
            probe.turn();
        Probe toggle;
        toggle.clock.start();
        // The switch split at the model's reset: before it (the check box, the release of the
        // held repaints), the model's begin, the views' handling of the reset, after it.
        qint64 aboutToReset = 0;
        qint64 reset = 0;
        QObject::connect(model, &QAbstractItemModel::modelAboutToBeReset, model,
                         [&] { aboutToReset = cpuNowNs(); });
        QObject::connect(model, &QAbstractItemModel::modelReset, model, [&] { reset = cpuNowNs(); });
        for (const bool on : {false, true}) {
            toggle.begin();
            rusage u0{};
            getrusage(RUSAGE_THREAD, &u0);
            const qint64 c0 = cpuNowNs();
            window->openOnlyBox()->setChecked(on);
            const qint64 c1 = cpuNowNs();
            rusage u1{};
            getrusage(RUSAGE_THREAD, &u1);
            if (Breakdown::on && reset > c0)
                std::fprintf(
                    stderr,
                    "toggle %d: up to the reset %lld us, views' reset %lld us, after %lld us; minflt %ld\n",
                    int(on), (aboutToReset - c0) / 1000, (reset - aboutToReset) / 1000, (c1 - reset) / 1000,
                    u1.ru_minflt - u0.ru_minflt);
            QApplication::processEvents();
            const qint64 c2 = cpuNowNs();
            toggle.end();
            if (Breakdown::on)
                std::fprintf(stderr, "toggle %d: switch %lld us, loop %lld us\n", int(on), (c1 - c0) / 1000,
                             (c2 - c1) / 1000);
            if (!on)
                fullRepaint(true, *window->table());
        }
        // VELTRA_BENCH_TOGGLES=n switches n more times (profiling).
        for (int i = qEnvironmentVariableIntValue("VELTRA_BENCH_TOGGLES"); i > 0; --i) {
            const qint64 c0 = cpuNowNs();
            window->openOnlyBox()->setChecked(i % 2 == 1);
            const qint64 c1 = cpuNowNs();
            QApplication::processEvents();
            if (Breakdown::on)
                std::fprintf(stderr, "toggle %d again: switch %lld us, loop %lld us\n", i % 2,
                             (c1 - c0) / 1000, (cpuNowNs() - c1) / 1000);
        }
        state.counters["max_block_us"] = double(probe.maxBlockNs) / 1000.0;
        state.counters["max_block_cpu_us"] = double(probe.maxBlockCpuNs) / 1000.0;
        state.counters["toggle_us"] = double(toggle.maxBlockNs) / 1000.0;
        state.counters["toggle_cpu_us"] = double(toggle.maxBlockCpuNs) / 1000.0;
        state.counters["rows"] = model->entryCount();
        figures(true, probe, toggle, cpuNowNs() - cpuStart);
        for (const std::string& line : Breakdown::worst)
            std::fprintf(stderr, "worst turn: %s\n", line.c_str());
        Breakdown::printPaints("ours");
        Breakdown::printBatches();
        Breakdown::model = nullptr; // the late window's fill below is measured on its own

        // A view opened on the 100,000 rows now in the outbox fills itself in slices.
        Probe fill;
        fill.clock.start();
        OutboxWindow lateWindow(engine); // starts its fill
        OutboxModel& late = *lateWindow.model();
        shown(&lateWindow);
        while (late.filling() || late.pendingEvents() > 0)
            fill.turn();
        state.counters["fill_max_block_cpu_us"] = double(fill.maxBlockCpuNs) / 1000.0;
        state.counters["fill_max_block_us"] = double(fill.maxBlockNs) / 1000.0;
        Summary::set(true, "opening on the rows: longest turn CPU", double(fill.maxBlockCpuNs) / 1e6);
        Summary::set(true, "opening on the rows: longest turn wall", double(fill.maxBlockNs) / 1e6);
    }
}

void BM_StreamRaw(benchmark::State& state) {
    Breakdown::slowPaintNs = 10000000; // its paints take 4-6 ms
    for (auto _ : state) {
        const qint64 cpuStart = cpuNowNs();
        QTemporaryDir dir;
        LinkEngine engine;
        engine.start(dir.path());
        Probe probe;
        std::unique_ptr<RawModel> model;
        probe.around(engine, [&] { model = std::make_unique<RawModel>(engine); });
        OpenRows proxy;
        proxy.setSourceModel(model.get());
        proxy.setDynamicSortFilter(true);
        std::unique_ptr<QTableView> table;
        {
            OutboxWindow like(engine); // gone before the stream: only its sizes are taken
            like.layout()->activate();
            table = shownTable(&proxy, *like.table());
        }
        stream(engine, probe);
        while (model->pending())
            probe.turn();
        Probe toggle;
        toggle.clock.start();
        for (const bool on : {false, true}) {
            toggle.begin();
            const qint64 c0 = cpuNowNs();
            proxy.setOpenOnly(on);
            const qint64 c1 = cpuNowNs();
            QApplication::processEvents();
            const qint64 c2 = cpuNowNs();
            toggle.end();
            if (Breakdown::on)
                std::fprintf(stderr, "toggle raw %d: switch %lld us, loop %lld us\n", int(on),
                             (c1 - c0) / 1000, (c2 - c1) / 1000);
            if (!on)
                fullRepaint(false, *table);
        }
        state.counters["max_block_us"] = double(probe.maxBlockNs) / 1000.0;
        state.counters["max_block_cpu_us"] = double(probe.maxBlockCpuNs) / 1000.0;
        state.counters["toggle_us"] = double(toggle.maxBlockNs) / 1000.0;
        state.counters["toggle_cpu_us"] = double(toggle.maxBlockCpuNs) / 1000.0;
        state.counters["rows"] = model->rowCount();
        figures(false, probe, toggle, cpuNowNs() - cpuStart);
        for (const std::string& line : Breakdown::worst)
            std::fprintf(stderr, "worst turn (raw): %s\n", line.c_str());
        Breakdown::printPaints("raw");
    }
}

} // namespace

BENCHMARK(BM_StreamOurs)->Name("stream100k/ours")->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StreamRaw)->Name("stream100k/raw")->Iterations(1)->Unit(benchmark::kMillisecond);

int main(int argc, char** argv) {
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    // VELTRA_BENCH_MMAP_THRESHOLD=1: glibc's mmap threshold fixed at 1 MiB, as the program's log
    // pane fixes it for the whole process (this benchmark has no log pane).
    if (qEnvironmentVariableIsSet("VELTRA_BENCH_MMAP_THRESHOLD"))
        mallopt(M_MMAP_THRESHOLD, 1 << 20);
    TimingApp app(argc, argv);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    veltra::bench::RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    Summary::print();
    benchmark::Shutdown();
    return 0;
}
