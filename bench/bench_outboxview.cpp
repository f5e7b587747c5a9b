// The outbox view while 100,000 rows stream through the outbox, on the offscreen platform with
// the table shown and "nur offene" on. Each row is stored, sent, receipted and acknowledged, each
// step written to the outbox and announced by the engine's signal, as the engine does; the rows
// trail each other, so that every turn of the loop carries all four kinds of event.
//
//   stream/ours   the OutboxWindow as the program shows it: OutboxModel (events wait and go
//                 in by batches, its own "nur offene" list) and the window's table
//   stream/raw    a plain QAbstractTableModel that reads and inserts the row in the handler of
//                 each event (one row per insertion, one dataChanged per update), filtered by a
//                 QSortFilterProxyModel, a plain QTableView on the proxy (its cells show only
//                 the transport id and the state, so it paints less text than ours)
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
// switch itself and the turn after it, and the spread of the table's paints.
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
#include <QSortFilterProxyModel>
#include <QTableView>
#include <QTemporaryDir>
#include <algorithm>
#include <cstdio>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

using namespace Qt::StringLiterals;
using namespace veltra;

namespace {

const int kRows = qEnvironmentVariableIsSet("VELTRA_BENCH_ROWS")
                      ? qEnvironmentVariableIntValue("VELTRA_BENCH_ROWS")
                      : 100000;
constexpr int kRowsPerTurn = 100; // 100,000 rows in 1,000 turns of the loop
constexpr int kLag = 300;         // how far each step trails the one before

// The baseline: every event handled where it arrives.
class NaiveModel : public QAbstractTableModel {
public:
    explicit NaiveModel(LinkEngine& engine) : engine_(engine) {
        connect(&engine, &LinkEngine::rowStored, this, [this](qint32 trid) {
            const OutboxModel::Entry e = OutboxModel::entryOf(*engine_.outbox()->rowByTrid(trid));
            beginInsertRows({}, int(rows_.size()), int(rows_.size()));
            byTrid_.insert(trid, int(rows_.size()));
            rows_.push_back(e);
            endInsertRows();
        });
        connect(&engine, &LinkEngine::rowSent, this, [this](qint32 trid, TDateTime at) {
            const int r = byTrid_.value(trid);
            rows_[std::size_t(r)].sent = at;
            emit dataChanged(index(r, 0), index(r, OutboxModel::ColumnCount - 1));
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
    int rowCount(const QModelIndex& p = {}) const override { return p.isValid() ? 0 : int(rows_.size()); }
    int columnCount(const QModelIndex& p = {}) const override {
        return p.isValid() ? 0 : OutboxModel::ColumnCount;
    }
    QVariant data(const QModelIndex& i, int role) const override {
        if (role != Qt::DisplayRole)
            return {};
        const OutboxModel::Entry& e = rows_[std::size_t(i.row())];
        return i.column() == OutboxModel::ColState ? OutboxModel::stateText(e.state()) : QVariant(e.trid);
    }
    const OutboxModel::Entry& entry(int row) const { return rows_[std::size_t(row)]; }

private:
    template <typename Change> void update(qint32 trid, Change&& change) {
        const int r = byTrid_.value(trid);
        change(rows_[std::size_t(r)]);
        emit dataChanged(index(r, 0), index(r, OutboxModel::ColumnCount - 1));
    }
    LinkEngine& engine_;
    std::vector<OutboxModel::Entry> rows_;
    QHash<qint32, int> byTrid_;
};

class OpenRows : public QSortFilterProxyModel {
public:
    bool openOnly = true;

protected:
    bool filterAcceptsRow(int row, const QModelIndex&) const override {
        return !openOnly || static_cast<const NaiveModel*>(sourceModel())->entry(row).state() !=
                                OutboxModel::State::Acknowledged;
    }
};

// With VELTRA_BENCH_TRACE set, the longest turn's top-level events, by receiver and type.
struct Breakdown {
    static inline bool on = qEnvironmentVariableIsSet("VELTRA_BENCH_TRACE");
    static inline int depth = 0;
    static inline std::vector<std::string> current;
    static inline std::vector<std::string> worst;
    static inline std::vector<qint64> paints;
    static void printPaints(const char* side) {
        if (!on || paints.empty())
            return;
        std::sort(paints.begin(), paints.end());
        std::fprintf(stderr, "%s paints: %zu, median %lld us, p90 %lld us, p99 %lld us, max %lld us\n", side,
                     paints.size(), paints[paints.size() / 2] / 1000, paints[paints.size() * 9 / 10] / 1000,
                     paints[paints.size() * 99 / 100] / 1000, paints.back() / 1000);
        paints.clear();
    }
};
static qint64 cpuNowNs() {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return qint64(t.tv_sec) * 1000000000 + t.tv_nsec;
}
class TimingApp : public QApplication {
public:
    using QApplication::QApplication;
    bool notify(QObject* receiver, QEvent* event) override {
        if (!Breakdown::on || Breakdown::depth > 0)
            return QApplication::notify(receiver, event);
        ++Breakdown::depth;
        const qint64 t0 = cpuNowNs();
        const int type = event->type();
        const bool r = QApplication::notify(receiver, event);
        const qint64 dt = cpuNowNs() - t0;
        --Breakdown::depth;
        if (type == QEvent::UpdateRequest)
            Breakdown::paints.push_back(dt);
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
        begin();
        QApplication::processEvents();
        const qint64 before = maxBlockCpuNs;
        end();
        if (maxBlockCpuNs > before)
            Breakdown::worst = Breakdown::current;
    }
};

// The first exposure and paint (fonts, styles) are the window's, not the stream's.
void shown(QWidget* window) {
    window->show();
    for (int i = 0; i < 3; ++i)
        QApplication::processEvents();
}

// The baseline's table: a plain QTableView, row heights fixed, as wide as our window.
std::unique_ptr<QTableView> shownTable(QAbstractItemModel* model) {
    auto table = std::make_unique<QTableView>();
    table->verticalHeader()->setSectionResizeMode(QHeaderView::Fixed);
    table->verticalHeader()->hide();
    table->setModel(model);
    table->resize(1100, 420);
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

void BM_StreamOurs(benchmark::State& state) {
    for (auto _ : state) {
        QTemporaryDir dir;
        LinkEngine engine;
        engine.start(dir.path());
        Probe probe;
        std::unique_ptr<OutboxWindow> window;
        probe.around(engine, [&] { window = std::make_unique<OutboxWindow>(engine); });
        OutboxModel* model = window->model();
        window->openOnlyBox()->setChecked(true);
        shown(window.get());
        stream(engine, probe);
        while (model->pendingEvents() > 0)
            probe.turn();
        Probe toggle;
        toggle.clock.start();
        for (const bool on : {false, true}) {
            toggle.begin();
            const qint64 c0 = cpuNowNs();
            window->openOnlyBox()->setChecked(on);
            const qint64 c1 = cpuNowNs();
            QApplication::processEvents();
            const qint64 c2 = cpuNowNs();
            toggle.end();
            if (Breakdown::on)
                std::fprintf(stderr, "toggle %d: switch %lld us, loop %lld us\n", int(on), (c1 - c0) / 1000,
                             (c2 - c1) / 1000);
        }
        state.counters["max_block_us"] = double(probe.maxBlockNs) / 1000.0;
        state.counters["max_block_cpu_us"] = double(probe.maxBlockCpuNs) / 1000.0;
        state.counters["toggle_us"] = double(toggle.maxBlockNs) / 1000.0;
        state.counters["toggle_cpu_us"] = double(toggle.maxBlockCpuNs) / 1000.0;
        state.counters["rows"] = model->entryCount();
        for (const std::string& line : Breakdown::worst)
            std::fprintf(stderr, "worst turn: %s\n", line.c_str());
        Breakdown::printPaints("ours");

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
    }
}

void BM_StreamRaw(benchmark::State& state) {
    for (auto _ : state) {
        QTemporaryDir dir;
        LinkEngine engine;
        engine.start(dir.path());
        Probe probe;
        std::unique_ptr<NaiveModel> model;
        probe.around(engine, [&] { model = std::make_unique<NaiveModel>(engine); });
        OpenRows proxy;
        proxy.setSourceModel(model.get());
        proxy.setDynamicSortFilter(true);
        auto table = shownTable(&proxy);
        stream(engine, probe);
        probe.turn();
        Probe toggle;
        toggle.clock.start();
        for (const bool on : {false, true}) {
            toggle.begin();
            const qint64 c0 = cpuNowNs();
            proxy.openOnly = on;
            proxy.invalidate();
            const qint64 c1 = cpuNowNs();
            QApplication::processEvents();
            const qint64 c2 = cpuNowNs();
            toggle.end();
            if (Breakdown::on)
                std::fprintf(stderr, "toggle raw %d: switch %lld us, loop %lld us\n", int(on),
                             (c1 - c0) / 1000, (c2 - c1) / 1000);
        }
        state.counters["max_block_us"] = double(probe.maxBlockNs) / 1000.0;
        state.counters["max_block_cpu_us"] = double(probe.maxBlockCpuNs) / 1000.0;
        state.counters["toggle_us"] = double(toggle.maxBlockNs) / 1000.0;
        state.counters["toggle_cpu_us"] = double(toggle.maxBlockCpuNs) / 1000.0;
        state.counters["rows"] = model->rowCount();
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
    TimingApp app(argc, argv);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    veltra::bench::RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return 0;
}
