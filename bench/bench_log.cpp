// The log pane and the log file, driven as the window drives them, on the offscreen platform.
//
//   append_batchN/ours   LogPane::appendLine per line; every N lines the batch goes in
//                        (flush) and the event loop paints, as the pane's timer does
//   append_batchN/raw    QPlainTextEdit::appendPlainText per line (undo off, as the window
//                        needs), the event loop painting every N lines
//   append_batchN/raw_batched
//                        the best raw way of the same batched work: a QPlainTextEdit with
//                        setMaximumBlockCount (the same bound of lines), undo off, the same
//                        unshaped font as the pane, fed each batch as one appendPlainText of
//                        the joined lines, then the loop paints
//   logfile/ours         LogFile::write per line (stamp, queue; the writer thread writes)
//   logfile/raw          the same line stamped and written by the logging thread itself
//                        through a buffered QFile, rotation left out
//
// N = 1 is one line per turn of the loop (a quiet link); 50, 500 and 5000 are 1,000, 10,000 and
// 100,000 lines a second gathered in batches of 50 ms, 100, 1000 and 10000 the same rates
// gathered in batches of 100 ms, as the pane's timer gathers lines that pour in. After the runs
// a table gives, per batch size, the CPU time per line of each side and the ratios ours / raw
// and ours / raw_batched; a second one, at those three rates with the pane's batches, the share
// of a core each side takes and ours per line.
// Then the program measures, each in a fresh process, the resident memory after 100,000 lines
// logged in batches of 50: `bench_log --rss=ours` (or raw, raw_batched) runs just that (see
// printResident() for the allocator's part).
// `bench_log --profile=N` fills a pane to its bound, then splits the CPU time of 2,000 batches of
// N lines into queuing, flush() and the loop's turn that paints (a handle for a profiler;
// VELTRA_BENCH_BATCHES sets the number of batches), then gives the CPU time of one repaint of
// the unchanged view, ours and a plain QPlainTextEdit's with the same lines, and the CPU time of
// laying out the lines in view anew and painting them: what a batch that fills the view with new
// lines pays at the least, before anything is inserted or dropped.
#include "LogFile.h"
#include "LogPane.h"
#include "RatioMain.h"

#include <QAbstractTextDocumentLayout>
#include <QApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QPlainTextEdit>
#include <QProcess>
#include <QScrollBar>
#include <QTemporaryDir>
#include <QTextBlock>
#include <QTextDocument>
#include <QTextLayout>
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <map>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

using namespace Qt::StringLiterals;
using namespace veltra;

namespace {

constexpr int kLines = 100000;
// Lines per batch: one per turn of the loop; what a 50 ms timer gathers at 1,000, 10,000 and
// 100,000 lines a second; and what the pane's timer gathers at those rates, which puts lines in
// every 100 ms while they pour in (see batchAt()).
constexpr int kBatches[] = {1, 50, 100, 500, 1000, 5000, 10000};
constexpr int kRates[] = {1000, 10000, 100000};

// The batch the pane's timer gathers from lines arriving steadily at `rate` a second.
int batchAt(int rate) {
    int batch = rate * LogPane::kFlushIntervalMs / 1000;
    for (int i = 0; i < 4; ++i)
        batch = rate * LogPane::flushIntervalAfter(batch) / 1000;
    return batch;
}

// Lines as the window logs them: stamp, prefix, a frame of typical length.
const std::vector<QString>& sampleLines() {
    static const std::vector<QString> lines = [] {
        std::vector<QString> v;
        for (int i = 0; i < 1000; ++i) {
            const QString json = u"{\"cmd\":102,\"trid\":"_s + QString::number(i) +
                                 u",\"aes\":20,\"id\":\"5078\",\"weg\":1,\"line\":2,\"event\":\"Einbruch\","
                                 u"\"status\":0,\"pid\":6755403736086333,\"eid\":6755403736079287,"
                                 u"\"epid\":6755403736085352,\"mid\":6755403736141676}"_s;
            const QString prefix = i % 3 == 0 ? u"> "_s : (i % 3 == 1 ? u">>"_s : u"<<"_s);
            v.push_back(u"06.05.24 12:00:"_s + QString::number(10 + i % 50) + u" "_s + prefix + json);
        }
        return v;
    }();
    return lines;
}

// The pane's text is not shaped (Latin characters map to glyphs directly); the best raw way
// does the same.
QFont unshapedFont() {
    QFont font;
    font.setStyleStrategy(QFont::PreferNoShaping);
    return font;
}

template <typename Pane> std::unique_ptr<Pane> shownPane() {
    auto pane = std::make_unique<Pane>();
    pane->resize(651, 343);
    pane->setLineWrapMode(QPlainTextEdit::WidgetWidth);
    pane->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    pane->show();
    QApplication::processEvents();
    return pane;
}

void BM_AppendOurs(benchmark::State& state) {
    const int batch = int(state.range(0));
    auto pane = shownPane<LogPane>();
    const auto& lines = sampleLines();
    std::size_t i = 0;
    for (auto _ : state) {
        pane->appendLine(lines[i % lines.size()]);
        if (++i % std::size_t(batch) == 0) {
            pane->flush();
            QApplication::processEvents();
        }
    }
    pane->flush();
    QApplication::processEvents();
    state.counters["lines_held"] = pane->lineCount();
}

void BM_AppendRaw(benchmark::State& state) {
    const int batch = int(state.range(0));
    auto pane = shownPane<QPlainTextEdit>();
    pane->document()->setUndoRedoEnabled(false);
    const auto& lines = sampleLines();
    std::size_t i = 0;
    for (auto _ : state) {
        pane->appendPlainText(lines[i % lines.size()]);
        if (++i % std::size_t(batch) == 0)
            QApplication::processEvents();
    }
    QApplication::processEvents();
    state.counters["lines_held"] = pane->document()->blockCount();
}

// The same lines and batches into a plain bounded QPlainTextEdit, a batch as one append.
void BM_AppendRawBatched(benchmark::State& state) {
    const int batch = int(state.range(0));
    auto pane = shownPane<QPlainTextEdit>();
    pane->document()->setUndoRedoEnabled(false);
    pane->setMaximumBlockCount(LogPane::kDefaultMaximumLines + 1); // the lines and "Log:"
    pane->setFont(unshapedFont());
    pane->setPlainText(LogPane::kHeader);
    const auto& lines = sampleLines();
    QStringList pending;
    std::size_t i = 0;
    for (auto _ : state) {
        pending.append(lines[i % lines.size()]);
        if (++i % std::size_t(batch) == 0) {
            pane->appendPlainText(pending.join(u'\n'));
            pending.clear();
            QApplication::processEvents();
        }
    }
    if (!pending.isEmpty())
        pane->appendPlainText(pending.join(u'\n'));
    QApplication::processEvents();
    state.counters["lines_held"] = pane->document()->blockCount() - 1;
}

void BM_LogFileOurs(benchmark::State& state) {
    QTemporaryDir dir;
    LogFile log;
    log.setRotation(1LL << 40, 0); // one file, as the raw side writes
    if (!log.open(dir.path())) {
        state.SkipWithError("cannot open the log file");
        return;
    }
    const auto& lines = sampleLines();
    std::size_t i = 0;
    const TDateTime now = nowLocal();
    for (auto _ : state)
        log.write(now, lines[i++ % lines.size()]);
    log.flush(); // untimed: the writer's work is not the loop's, but it ends before the next run
}

void BM_LogFileRaw(benchmark::State& state) {
    QTemporaryDir dir;
    QFile file(dir.filePath(u"raw.log"_s));
    if (!file.open(QIODevice::WriteOnly | QIODevice::Append)) {
        state.SkipWithError("cannot open the log file");
        return;
    }
    const auto& lines = sampleLines();
    std::size_t i = 0;
    const TDateTime now = nowLocal();
    for (auto _ : state) {
        const QByteArray line =
            QString(LogFile::isoStamp(now) % u' ' % lines[i++ % lines.size()] % u'\n').toUtf8();
        file.write(line);
    }
    file.flush();
}

// The ratio table of RatioReporter, plus per batch size the CPU time per line of the three
// sides and both ratios side by side (CPU time: the machine's other work does not inflate it).
class AppendTable : public veltra::bench::RatioReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        RatioReporter::ReportRuns(runs);
        for (const Run& r : runs) {
            if (r.run_type == Run::RT_Iteration && !r.error_occurred && r.iterations > 0)
                cpuPerLine_[r.run_name.function_name] = r.cpu_accumulated_time * 1e6 / double(r.iterations);
        }
    }
    void Finalize() override {
        RatioReporter::Finalize();
        double load[3] = {0, 0, 0};
        if (FILE* f = std::fopen("/proc/loadavg", "r")) {
            if (std::fscanf(f, "%lf %lf %lf", &load[0], &load[1], &load[2]) != 3)
                load[0] = load[1] = load[2] = -1;
            std::fclose(f);
        }
        std::printf("\n%-16s %12s %12s %14s %10s %16s   (CPU us per line; load %.2f %.2f %.2f)\n",
                    "lines per batch", "ours", "raw", "raw_batched", "ours/raw", "ours/raw_batched", load[0],
                    load[1], load[2]);
        for (const int batch : kBatches) {
            const std::string name = "append_batch" + std::to_string(batch);
            const double ours = value(name + "/ours");
            const double raw = value(name + "/raw");
            const double batched = value(name + "/raw_batched");
            if (ours <= 0 || raw <= 0 || batched <= 0)
                continue;
            std::printf("%-16d %12.2f %12.2f %14.2f %10.2f %16.2f\n", batch, ours, raw, batched, ours / raw,
                        ours / batched);
        }
        // Lines arriving steadily, gathered by the pane's timer (the raw panes get the same
        // batches): the share of one core that the pane takes (CPU time per line times lines a
        // second), and the CPU time per line.
        std::printf("\n%-16s %8s %10s %10s %14s %10s %16s %14s   (share of one core)\n", "lines a second",
                    "batch", "ours", "raw", "raw_batched", "ours/raw", "ours/raw_batched", "ours us/line");
        for (const int rate : kRates) {
            const int batch = batchAt(rate);
            const std::string name = "append_batch" + std::to_string(batch);
            const double ours = value(name + "/ours") * rate / 1e6;
            const double raw = value(name + "/raw") * rate / 1e6;
            const double batched = value(name + "/raw_batched") * rate / 1e6;
            if (ours <= 0 || raw <= 0 || batched <= 0)
                continue;
            std::printf("%-16d %8d %9.1f%% %9.1f%% %13.1f%% %10.2f %16.2f %14.2f\n", rate, batch, ours * 100,
                        raw * 100, batched * 100, ours / raw, ours / batched, ours * 1e6 / rate);
        }
        std::fflush(stdout);
    }

private:
    double value(const std::string& name) const {
        const auto it = cpuPerLine_.find(name);
        return it == cpuPerLine_.end() ? 0 : it->second;
    }
    std::map<std::string, double> cpuPerLine_;
};

long residentKiB() {
    QFile status(u"/proc/self/status"_s);
    if (!status.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray& line : status.readAll().split('\n')) {
        if (line.startsWith("VmRSS:"))
            return line.mid(6).trimmed().split(' ').first().toLong();
    }
    return -1;
}

// One process, one pane: 100,000 lines in batches of 50, then the resident memory in MiB.
int measureResident(const char* which) {
    const bool ours = std::strcmp(which, "ours") == 0;
    const auto& lines = sampleLines();
    const long before = residentKiB();
    QElapsedTimer timer;
    timer.start();
    if (ours) {
        auto pane = shownPane<LogPane>();
        for (int i = 0; i < kLines; ++i) {
            pane->appendLine(lines[std::size_t(i) % lines.size()]);
            if ((i + 1) % 50 == 0) {
                pane->flush();
                QApplication::processEvents();
            }
        }
        std::printf("%.1f %.1f %lld %d\n", double(residentKiB()) / 1024.0, double(before) / 1024.0,
                    timer.elapsed(), pane->lineCount());
    } else if (std::strcmp(which, "raw_batched") == 0) {
        auto pane = shownPane<QPlainTextEdit>();
        pane->document()->setUndoRedoEnabled(false);
        pane->setMaximumBlockCount(LogPane::kDefaultMaximumLines + 1);
        pane->setFont(unshapedFont());
        pane->setPlainText(LogPane::kHeader);
        QStringList pending;
        for (int i = 0; i < kLines; ++i) {
            pending.append(lines[std::size_t(i) % lines.size()]);
            if ((i + 1) % 50 == 0) {
                pane->appendPlainText(pending.join(u'\n'));
                pending.clear();
                QApplication::processEvents();
            }
        }
        std::printf("%.1f %.1f %lld %d\n", double(residentKiB()) / 1024.0, double(before) / 1024.0,
                    timer.elapsed(), pane->document()->blockCount() - 1);
    } else {
        auto pane = shownPane<QPlainTextEdit>();
        pane->document()->setUndoRedoEnabled(false);
        for (int i = 0; i < kLines; ++i) {
            pane->appendPlainText(lines[std::size_t(i) % lines.size()]);
            if ((i + 1) % 50 == 0)
                QApplication::processEvents();
        }
        std::printf("%.1f %.1f %lld %d\n", double(residentKiB()) / 1024.0, double(before) / 1024.0,
                    timer.elapsed(), pane->document()->blockCount());
    }
    return 0;
}

double threadCpuUs() {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return double(t.tv_sec) * 1e6 + double(t.tv_nsec) / 1e3;
}

struct BatchSplit {
    double queue = 0, flush = 0, loop = 0, longestFlush = 0;
    int drops = 0;          // flushes that dropped old lines
    double dropFlushes = 0; // their CPU time
};

// A batch of `batch` lines as the pane's timer puts them in, then the loop's turn that paints.
void oneBatch(LogPane& pane, int batch, std::size_t& next, BatchSplit* split) {
    const auto& lines = sampleLines();
    const double t0 = threadCpuUs();
    for (int k = 0; k < batch; ++k)
        pane.appendLine(lines[next++ % lines.size()]);
    const int held = pane.lineCount();
    const double t1 = threadCpuUs();
    pane.flush();
    const double t2 = threadCpuUs();
    const bool dropped = pane.lineCount() < held + batch;
    QApplication::processEvents();
    const double t3 = threadCpuUs();
    if (split) {
        split->queue += t1 - t0;
        split->flush += t2 - t1;
        split->loop += t3 - t2;
        split->longestFlush = std::max(split->longestFlush, t2 - t1);
        if (dropped) {
            ++split->drops;
            split->dropFlushes += t2 - t1;
        }
    }
}

// Kept apart so that a profiler can count just these batches (callgrind --toggle-collect).
__attribute__((noinline)) BatchSplit measuredBatches(LogPane& pane, int batch, int count, std::size_t& next) {
    BatchSplit split;
    for (int f = 0; f < count; ++f)
        oneBatch(pane, batch, next, &split);
    return split;
}

// One pane filled to its bound, then `count` batches of `batch` lines: the CPU time of a batch
// split into queuing the lines, flush() (trim, insert, scroll) and the loop's turn (paint).
int profileBatches(int batch, int count) {
    auto pane = shownPane<LogPane>();
    std::size_t next = 0;
    while (pane->lineCount() < pane->maximumLines())
        oneBatch(*pane, batch, next, nullptr);
    const BatchSplit s = measuredBatches(*pane, batch, count, next);
    const double total = s.queue + s.flush + s.loop;
    std::printf("batches of %d lines, %d batches: CPU us per batch %.1f (queue %.1f, flush %.1f, loop/paint "
                "%.1f; longest flush %.0f); per line %.2f\n",
                batch, count, total / count, s.queue / count, s.flush / count, s.loop / count, s.longestFlush,
                total / count / batch);
    if (s.drops > 0)
        std::printf("  %d of them dropped old lines: %.0f us each, %.1f us per batch spread over all\n",
                    s.drops, s.dropFlushes / s.drops, s.dropFlushes / count);

    // The least a batch that fills the view with new lines can cost: painting the view once.
    // Here the view is painted again and again with nothing changed (the pane's lines at the
    // end keep their glyphs, a plain QPlainTextEdit with the same lines shapes them again).
    auto raw = shownPane<QPlainTextEdit>();
    raw->document()->setUndoRedoEnabled(false);
    raw->setFont(unshapedFont());
    raw->setPlainText(pane->toPlainText());
    raw->verticalScrollBar()->setValue(raw->verticalScrollBar()->maximum());
    QApplication::processEvents();
    const auto repaintUs = [](QWidget* view) {
        constexpr int kRepaints = 300;
        const double start = threadCpuUs();
        for (int i = 0; i < kRepaints; ++i)
            view->repaint();
        return (threadCpuUs() - start) / kRepaints;
    };
    const double ours = repaintUs(pane->viewport());
    const double plain = repaintUs(raw->viewport());
    std::printf(
        "one repaint of the unchanged view: ours %.1f us, raw %.1f us (%.2f / %.2f us per line of a batch "
        "of %d)\n",
        ours, plain, ours / batch, plain / batch, batch);

    // What a batch pays at the least when every line in view is new: laying out the lines in
    // view (new blocks come without a layout) and painting them once; inserting, dropping and
    // scrolling come on top. The blocks in view lose their layouts, are laid out again and the
    // view is painted.
    const auto layoutAndPaintUs = [](QPlainTextEdit* edit) {
        constexpr int kRounds = 300;
        QTextDocument* doc = edit->document();
        QAbstractTextDocumentLayout* layout = doc->documentLayout();
        double layoutUs = 0, paintUs = 0;
        int blocks = 0;
        for (int i = 0; i < kRounds; ++i) {
            const double start = threadCpuUs();
            qreal height = 0;
            blocks = 0;
            for (QTextBlock b = doc->lastBlock(); b.isValid() && height < edit->viewport()->height();
                 b = b.previous(), ++blocks) {
                b.layout()->setText(QString()); // drops the lines and the glyphs, as for a new block
                height += layout->blockBoundingRect(b).height();
            }
            const double laidOut = threadCpuUs();
            edit->viewport()->repaint();
            layoutUs += laidOut - start;
            paintUs += threadCpuUs() - laidOut;
        }
        return std::tuple{layoutUs / kRounds, paintUs / kRounds, blocks};
    };
    const auto [oursLayout, oursPaint, oursBlocks] = layoutAndPaintUs(pane.get());
    const auto [rawLayout, rawPaint, rawBlocks] = layoutAndPaintUs(raw.get());
    std::printf(
        "the lines in view laid out anew, then painted: ours %.1f + %.1f = %.1f us (%d blocks), raw %.1f + "
        "%.1f = %.1f us (%d blocks); %.2f / %.2f us per line of a batch of %d\n",
        oursLayout, oursPaint, oursLayout + oursPaint, oursBlocks, rawLayout, rawPaint, rawLayout + rawPaint,
        rawBlocks, (oursLayout + oursPaint) / batch, (rawLayout + rawPaint) / batch, batch);
    return 0;
}

// The resident memory at the end depends on glibc's allocator: it raises its threshold for
// serving large blocks from mmap to the size of a large block freed, after which the text
// store's buffers (megabytes each) come from the heap and freed ones may stay resident,
// depending on what other threads allocated meanwhile. So each side runs three times under the
// default allocator (median and largest), and once more with the threshold fixed at 1 MiB
// (MALLOC_MMAP_THRESHOLD_), where large buffers always go back to the system when freed.
void printResident(const char* self) {
    std::printf("\n%-44s %10s %10s %10s %10s %12s\n", "100,000 lines in batches of 50", "RSS MiB", "largest",
                "at start", "ms", "lines held");
    std::map<std::string, double> median;
    for (const bool fixedThreshold : {false, true}) {
        for (const char* which : {"ours", "raw", "raw_batched"}) {
            const bool perLine = std::strcmp(which, "raw") == 0;
            if (perLine && fixedThreshold)
                continue; // holds every line: slow, and far above either way
            const int runs = perLine || fixedThreshold ? 1 : 3;
            std::vector<QList<QByteArray>> results;
            for (int r = 0; r < runs; ++r) {
                QProcess p;
                if (fixedThreshold) {
                    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
                    env.insert(u"MALLOC_MMAP_THRESHOLD_"_s, u"1048576"_s);
                    p.setProcessEnvironment(env);
                }
                p.start(QString::fromLocal8Bit(self), {u"--rss="_s + QString::fromLatin1(which)});
                p.waitForFinished(-1);
                const QList<QByteArray> f = p.readAllStandardOutput().trimmed().split(' ');
                if (f.size() == 4)
                    results.push_back(f);
            }
            const std::string label =
                std::string("log pane/") + which + (fixedThreshold ? ", 1 MiB mmap threshold" : "");
            if (results.empty()) {
                std::printf("%-44s failed\n", label.c_str());
                continue;
            }
            std::sort(results.begin(), results.end(),
                      [](const auto& x, const auto& y) { return x[0].toDouble() < y[0].toDouble(); });
            const QList<QByteArray>& mid = results[results.size() / 2];
            median[label] = mid[0].toDouble();
            std::printf("%-44s %10s %10s %10s %10s %12s\n", label.c_str(), mid[0].constData(),
                        results.back()[0].constData(), mid[1].constData(), mid[2].constData(),
                        mid[3].constData());
        }
    }
    const double ours = median["log pane/ours"];
    const double raw = median["log pane/raw"];
    const double batched = median["log pane/raw_batched"];
    if (ours > 0 && raw > 0 && batched > 0) {
        std::printf("%-44s %10.2f\n", "RSS ratio ours / raw (medians)", ours / raw);
        std::printf("%-44s %10.2f\n", "RSS ratio ours / raw_batched (medians)", ours / batched);
    }
    const double oursFixed = median["log pane/ours, 1 MiB mmap threshold"];
    const double batchedFixed = median["log pane/raw_batched, 1 MiB mmap threshold"];
    if (oursFixed > 0 && batchedFixed > 0)
        std::printf("%-44s %10.2f\n", "RSS ratio ours / raw_batched (1 MiB)", oursFixed / batchedFixed);
    std::fflush(stdout);
}

} // namespace

BENCHMARK(BM_LogFileOurs)->Name("logfile/ours")->Iterations(kLines)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_LogFileRaw)->Name("logfile/raw")->Iterations(kLines)->Unit(benchmark::kMicrosecond);

int main(int argc, char** argv) {
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    const char* rss = nullptr;
    int profile = 0;
    for (int i = 1; i < argc; ++i) {
        if (std::strncmp(argv[i], "--rss=", 6) == 0)
            rss = argv[i] + 6;
        else if (std::strncmp(argv[i], "--profile=", 10) == 0)
            profile = std::atoi(argv[i] + 10);
    }
    QApplication app(argc, argv);
    if (rss)
        return measureResident(rss);
    if (profile > 0)
        return profileBatches(profile, qEnvironmentVariableIntValue("VELTRA_BENCH_BATCHES") > 0
                                           ? qEnvironmentVariableIntValue("VELTRA_BENCH_BATCHES")
                                           : 2000);

    for (const int batch : kBatches) {
        const int iterations = batch == 1 ? 10000 : kLines; // a paint per line is slow on either side
        const std::string name = "append_batch" + std::to_string(batch);
        benchmark::RegisterBenchmark((name + "/ours").c_str(), BM_AppendOurs)
            ->Arg(batch)
            ->Iterations(iterations)
            ->Unit(benchmark::kMicrosecond);
        benchmark::RegisterBenchmark((name + "/raw").c_str(), BM_AppendRaw)
            ->Arg(batch)
            ->Iterations(iterations)
            ->Unit(benchmark::kMicrosecond);
        benchmark::RegisterBenchmark((name + "/raw_batched").c_str(), BM_AppendRawBatched)
            ->Arg(batch)
            ->Iterations(iterations)
            ->Unit(benchmark::kMicrosecond);
    }
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    AppendTable reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    printResident(argv[0]);
    return 0;
}
