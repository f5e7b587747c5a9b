// The log pane: lines go in by batches, the newest stay in sight, the pane keeps a bounded
// number of lines, long lines are cut with a note, poll lines can be hidden, and the pane's
// text can be saved.
#include "LogPane.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QScreen>
#include <QScrollBar>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTextBlock>
#include <QTextDocument>
#include <QTextLayout>
#include <QtTest>
#include <cstdlib>

using namespace Qt::StringLiterals;
using namespace veltra;

namespace {

QStringList linesOf(const LogPane& pane) {
    return pane.toPlainText().split(u'\n');
}

QString numbered(int i) {
    return u"line "_s + QString::number(i);
}

// The pane on screen, at the window's size.
struct Shown {
    LogPane pane;
    Shown() {
        pane.resize(651, 343);
        pane.setLineWrapMode(QPlainTextEdit::WidgetWidth);
        pane.show();
    }
    bool ready() { return QTest::qWaitForWindowExposed(&pane); }
    // True when the end of the document lies within the view.
    bool endInSight() {
        QTextCursor end(pane.document());
        end.movePosition(QTextCursor::End);
        return pane.viewport()->rect().contains(pane.cursorRect(end));
    }
};

// Counts the paint events a widget gets.
class PaintCounter : public QObject {
public:
    PaintCounter(QWidget* widget, int* count) : count_(count) { widget->installEventFilter(this); }
    bool eventFilter(QObject*, QEvent* event) override {
        if (event->type() == QEvent::Paint)
            ++*count_;
        return false;
    }

private:
    int* count_;
};

} // namespace

class TestLogPane : public QObject {
    Q_OBJECT
private slots:
    void linesGoInByBatches();
    void floodsGoInTenTimesASecond_data();
    void floodsGoInTenTimesASecond();
    void newestLineInSightAtTheBottom();
    void readingHigherUpIsNotDisturbed();
    void keepsTheNewestLines();
    void dropsOldLinesInSteps();
    void longLineIsCutWithANote();
    void lineBreaksInsideALine();
    void pollLinesHidden();
    void clearAndSave();
    void followsTheWindowsFont();
    void scrollBarShowsWhereTheViewIs();
    void onlyTheEndKeepsItsGlyphs();
};

void TestLogPane::linesGoInByBatches() {
    LogPane pane;
    QSignalSpy changes(pane.document(), &QTextDocument::contentsChange);
    QElapsedTimer elapsed;
    elapsed.start();
    for (int i = 0; i < 200; ++i) {
        pane.appendLine(numbered(i));
        QCoreApplication::processEvents();
    }
    QCOMPARE(linesOf(pane).first(), u"Log:"_s);
    QTRY_COMPARE(pane.queuedLines(), qsizetype(0));
    const qint64 ms = elapsed.elapsed();
    QCOMPARE(pane.lineCount(), 200);
    QCOMPARE(linesOf(pane).last(), numbered(199));
    // At most one change of the document per flush interval (and one started at the end).
    QVERIFY2(
        changes.size() <= ms / LogPane::kFlushIntervalMs + 2,
        qPrintable(QString::number(changes.size()) + u" changes in "_s + QString::number(ms) + u" ms"_s));

    // A flush puts in at once what waits.
    pane.appendLine(u"now"_s);
    QCOMPARE(linesOf(pane).last(), numbered(199));
    pane.flush();
    QCOMPARE(linesOf(pane).last(), u"now"_s);
}

void TestLogPane::floodsGoInTenTimesASecond_data() {
    QTest::addColumn<QList<int>>("batches");
    QTest::addColumn<QList<int>>("intervals"); // after each batch
    QTest::newRow("quiet") << QList<int>{1, 3, 24} << QList<int>{50, 50, 50};
    QTest::newRow("flood, then quiet again") << QList<int>{25, 500, 24, 1} << QList<int>{100, 100, 50, 50};
    QTest::newRow("a burst of poll lines counts too") << QList<int>{-30, 1} << QList<int>{100, 50};
}

void TestLogPane::floodsGoInTenTimesASecond() {
    QFETCH(QList<int>, batches);
    QFETCH(QList<int>, intervals);
    LogPane pane;
    pane.setPollsHidden(true);
    QCOMPARE(pane.flushIntervalMs(), LogPane::kFlushIntervalMs);
    int appended = 0;
    for (qsizetype b = 0; b < batches.size(); ++b) {
        const bool polls = batches[b] < 0;
        for (int i = 0; i < std::abs(batches[b]); ++i)
            pane.appendLine(numbered(appended++), polls ? LogLineKind::Poll : LogLineKind::Normal);
        pane.flush();
        QCOMPARE(pane.flushIntervalMs(), intervals[b]);
    }
    QCOMPARE(pane.lineCount(), appended);
    // The timer puts in what waits after the longer interval as well.
    pane.appendLine(u"a"_s);
    for (int i = 0; i < 30; ++i)
        pane.appendLine(numbered(i));
    pane.flush();
    QCOMPARE(pane.flushIntervalMs(), LogPane::kBusyFlushIntervalMs);
    pane.appendLine(u"last"_s);
    QCOMPARE(pane.queuedLines(), qsizetype(1));
    QTRY_COMPARE(pane.queuedLines(), qsizetype(0));
    QCOMPARE(linesOf(pane).last(), u"last"_s);
}

void TestLogPane::newestLineInSightAtTheBottom() {
    Shown s;
    QVERIFY(s.ready());
    for (int round = 0; round < 3; ++round) {
        for (int i = 0; i < 500; ++i)
            s.pane.appendLine(numbered(i) + u" "_s + QString(i % 7 * 40, u'w')); // some lines wrap
        s.pane.flush();
        QCoreApplication::processEvents();
        QVERIFY(s.endInSight());
        QCOMPARE(s.pane.verticalScrollBar()->value(), s.pane.verticalScrollBar()->maximum());
    }
}

void TestLogPane::readingHigherUpIsNotDisturbed() {
    Shown s;
    QVERIFY(s.ready());
    s.pane.setMaximumLines(1000);
    for (int i = 0; i < 600; ++i)
        s.pane.appendLine(numbered(i));
    s.pane.flush();
    QCoreApplication::processEvents();
    QScrollBar* bar = s.pane.verticalScrollBar();
    bar->setValue(300);
    for (int i = 600; i < 800; ++i)
        s.pane.appendLine(numbered(i));
    s.pane.flush();
    QCOMPARE(bar->value(), 300);
    // Lines dropped from the top move the view along with the text.
    for (int i = 800; i < 1100; ++i)
        s.pane.appendLine(numbered(i));
    s.pane.flush();
    QCOMPARE(s.pane.lineCount(), 1000);
    QCOMPARE(bar->value(), 200);
    QVERIFY(!s.endInSight());
}

void TestLogPane::keepsTheNewestLines() {
    LogPane pane;
    QCOMPARE(pane.maximumLines(), LogPane::kDefaultMaximumLines);
    pane.setMaximumLines(100);
    for (int round = 0; round < 5; ++round) {
        for (int i = round * 70; i < (round + 1) * 70; ++i)
            pane.appendLine(numbered(i));
        pane.flush();
    }
    QStringList expected{u"Log:"_s};
    for (int i = 250; i < 350; ++i)
        expected << numbered(i);
    QCOMPARE(linesOf(pane), expected);

    // 100,000 lines at once: only the newest are ever held.
    for (int i = 0; i < 100000; ++i)
        pane.appendLine(numbered(i));
    QCOMPARE(pane.queuedLines(), qsizetype(100));
    pane.flush();
    QCOMPARE(pane.lineCount(), 100);
    QCOMPARE(linesOf(pane).at(1), numbered(99900));

    // A smaller bound drops the oldest at once.
    pane.setMaximumLines(10);
    QCOMPARE(linesOf(pane).mid(1, 1), QStringList{numbered(99990)});
    QCOMPARE(pane.lineCount(), 10);
}

void TestLogPane::dropsOldLinesInSteps() {
    LogPane pane;
    pane.setMaximumLines(160);
    QCOMPARE(pane.maximumHeldLines(), 170);
    int drops = 0;
    connect(pane.document(), &QTextDocument::contentsChange, &pane,
            [&drops](int, int removed, int) { drops += removed > 0 ? 1 : 0; });
    int appended = 0;
    for (int batch = 0; batch < 100; ++batch) {
        for (int i = 0; i < 7; ++i)
            pane.appendLine(numbered(appended++));
        pane.flush();
        // Always the newest lines without a gap, never fewer than the bound, never more than
        // the bound and its step.
        const QStringList lines = linesOf(pane);
        const int held = pane.lineCount();
        QVERIFY2(held >= qMin(appended, 160) && held <= 170, qPrintable(QString::number(held)));
        QCOMPARE(lines.at(1), numbered(appended - held));
        QCOMPARE(lines.last(), numbered(appended - 1));
    }
    // Dropping costs a pass over the whole text: it happens once per step of ten lines, not
    // once per batch.
    QVERIFY2(drops <= (appended - 160) / 10 + 1, qPrintable(QString::number(drops) + u" drops"_s));
    // A new bound holds at once.
    pane.setMaximumLines(50);
    QCOMPARE(pane.lineCount(), 50);
    QCOMPARE(linesOf(pane).at(1), numbered(appended - 50));
}

void TestLogPane::longLineIsCutWithANote() {
    LogPane pane;
    const QString megabyte = u"<<"_s + QString(1024 * 1024 - 2, u'x');
    pane.appendLine(megabyte);
    pane.appendLine(QString(LogPane::kMaximumLineLength, u'y')); // just fits
    pane.flush();
    const QStringList lines = linesOf(pane);
    QCOMPARE(lines.size(), 3);
    QCOMPARE(lines.at(1), megabyte.left(LogPane::kMaximumLineLength) + u" … ["_s +
                              QString::number(1024 * 1024 - LogPane::kMaximumLineLength) +
                              u" Zeichen ausgelassen]"_s);
    QCOMPARE(lines.at(2), QString(LogPane::kMaximumLineLength, u'y'));
    // A character made of two halves is not cut between them.
    const QString pair = QString(LogPane::kMaximumLineLength - 1, u'z') + u"😀😀"_s;
    QVERIFY(
        LogPane::shownLine(pair).startsWith(QString(LogPane::kMaximumLineLength - 1, u'z') + u" … [4 "_s));
}

void TestLogPane::lineBreaksInsideALine() {
    LogPane pane;
    pane.appendLine(u"<<{\"a\":\"x\r\ny\rz\"}"_s, LogLineKind::Poll);
    pane.appendLine(u"after"_s);
    pane.setPollsHidden(true);
    pane.flush();
    QCOMPARE(linesOf(pane), (QStringList{u"Log:"_s, u"<<{\"a\":\"x"_s, u"y"_s, u"z\"}"_s, u"after"_s}));
    QCOMPARE(pane.shownText(), u"Log:\nafter"_s); // the whole poll line is hidden
}

void TestLogPane::pollLinesHidden() {
    Shown s;
    QVERIFY(s.ready());
    s.pane.appendLine(u"Connected"_s);
    s.pane.appendLine(u"> alive >{\"cmd\":100}"_s, LogLineKind::Poll);
    s.pane.flush();
    s.pane.hidePollsAction()->trigger();
    QVERIFY(s.pane.pollsHidden());
    QCOMPARE(s.pane.shownText(), u"Log:\nConnected"_s);
    // Poll lines that come while hidden stay hidden; the view still follows the newest line.
    for (int i = 0; i < 300; ++i) {
        s.pane.appendLine(u"< quit <{\"cmd\":101}"_s, LogLineKind::Poll);
        s.pane.appendLine(numbered(i));
    }
    s.pane.flush();
    QCoreApplication::processEvents();
    QVERIFY(s.endInSight());
    QCOMPARE(s.pane.shownText().count(u"quit"_s), 0);
    QCOMPARE(s.pane.lineCount(), 602); // hidden, not dropped
    s.pane.setPollsHidden(false);
    QVERIFY(!s.pane.hidePollsAction()->isChecked());
    QCOMPARE(s.pane.shownText(), s.pane.toPlainText());
    QCOMPARE(s.pane.shownText().count(u"quit"_s), 300);
}

void TestLogPane::clearAndSave() {
    QTemporaryDir dir;
    LogPane pane;
    QStringList errors;
    pane.setErrorReporter([&errors](const QString& m) { errors << m; });
    pane.appendLine(u"one"_s);
    pane.flush();
    pane.appendLine(u"queued"_s);
    pane.clearAction()->trigger();
    pane.flush();
    QCOMPARE(pane.toPlainText(), u"Log:"_s);
    QCOMPARE(pane.lineCount(), 0);

    pane.appendLine(u"zwei ä"_s);
    pane.appendLine(u"> alive >"_s, LogLineKind::Poll);
    pane.setPollsHidden(true);
    const QString path = dir.filePath(u"log.txt"_s);
    QVERIFY(pane.saveTo(path)); // what is queued included, hidden lines not
    QFile file(path);
    QVERIFY(file.open(QIODevice::ReadOnly));
    QCOMPARE(QString::fromUtf8(file.readAll()), u"Log:\nzwei ä\n"_s);

    QVERIFY(!pane.saveTo(dir.filePath(u"log.txt/inside.txt"_s)));
    QCOMPARE(errors.size(), 1);
    QVERIFY(errors.first().contains(u"inside.txt"_s));
}

void TestLogPane::followsTheWindowsFont() {
    // The pane maps Latin characters to glyphs without shaping, but takes family and size from
    // its window, also when the window's font changes later.
    QWidget window;
    window.setFont(QFont(u"DejaVu Sans Mono"_s, 13));
    auto* pane = new LogPane(&window);
    QCOMPARE(pane->font().pointSize(), 13);
    QCOMPARE(pane->font().family(), window.font().family());
    QVERIFY(pane->font().styleStrategy() & QFont::PreferNoShaping);
    window.setFont(QFont(u"DejaVu Serif"_s, 7));
    QCOMPARE(pane->font().pointSize(), 7);
    QCOMPARE(pane->font().family(), window.font().family());
    QCOMPARE(pane->document()->defaultFont().pointSize(), 7);
    QVERIFY(pane->document()->defaultFont().styleStrategy() & QFont::PreferNoShaping);
}

void TestLogPane::scrollBarShowsWhereTheViewIs() {
    // The bar repaints only when its picture changes: what the window shows of it is always
    // what a fresh rendering of it shows.
    Shown s;
    QVERIFY(s.ready());
    QScrollBar* bar = s.pane.verticalScrollBar();
    int barPaints = 0;
    PaintCounter counter(bar, &barPaints);
    int next = 0;
    const auto batch = [&](int lines) {
        for (int i = 0; i < lines; ++i)
            s.pane.appendLine(numbered(next++));
        s.pane.flush();
        QCoreApplication::processEvents();
    };
    const auto shown = [&] {
        const QImage window = s.pane.screen()->grabWindow(s.pane.winId()).toImage();
        return window.copy(QRect(bar->mapTo(&s.pane, QPoint(0, 0)), bar->size()))
            .convertToFormat(QImage::Format_RGB32);
    };
    const auto fresh = [&] { return bar->grab().toImage().convertToFormat(QImage::Format_RGB32); };

    // Filling: the handle shrinks with each batch.
    for (int i = 0; i < 20; ++i) {
        batch(50);
        QCOMPARE(shown(), fresh());
    }
    // At the bottom of a long log the bar looks the same batch after batch.
    batch(2000);
    barPaints = 0;
    for (int i = 0; i < 5; ++i)
        batch(50);
    QCOMPARE(barPaints, 0);
    QCOMPARE(bar->value(), bar->maximum());
    QCOMPARE(shown(), fresh());
    // Reading higher up: the text grows below, the handle moves up.
    bar->setValue(bar->maximum() / 2);
    QCoreApplication::processEvents();
    const int reading = bar->value();
    for (int i = 0; i < 10; ++i) {
        batch(50);
        QCOMPARE(bar->value(), reading);
        QCOMPARE(shown(), fresh());
    }
    QVERIFY(barPaints >= 10);
    // Back at the bottom.
    bar->setValue(bar->maximum());
    batch(50);
    QCOMPARE(bar->value(), bar->maximum());
    QCOMPARE(shown(), fresh());
}

void TestLogPane::onlyTheEndKeepsItsGlyphs() {
    // The lines at the end keep their shaped glyphs from layout to paint; those further up
    // forget them, so a long log holds glyphs for about a screenful of lines only.
    Shown s;
    QVERIFY(s.ready());
    QTextDocument* doc = s.pane.document();
    const auto kept = [&] {
        QList<int> blocks;
        for (QTextBlock b = doc->begin(); b.isValid(); b = b.next()) {
            if (QTextLayout* layout = b.layout(); layout->cacheEnabled())
                blocks.append(b.blockNumber());
        }
        return blocks;
    };
    const int screenful = s.pane.viewport()->height() / s.pane.fontMetrics().lineSpacing();
    for (int round = 0; round < 30; ++round) {
        for (int i = 0; i < 7 + round * 3; ++i)
            s.pane.appendLine(numbered(i) + QString(i % 5 * 30, u'w')); // some lines wrap
        s.pane.flush();
        QCoreApplication::processEvents();
        const QList<int> blocks = kept();
        QVERIFY(!blocks.isEmpty());
        QVERIFY2(blocks.size() <= screenful + 3, qPrintable(QString::number(blocks.size())));
        QCOMPARE(blocks.last(), doc->blockCount() - 1);
        QCOMPARE(blocks.first(), doc->blockCount() - blocks.size()); // the end, in one piece
    }
    // What is shown is what the text says (glyphs kept across batches are not stale).
    const QImage shown =
        s.pane.screen()->grabWindow(s.pane.winId()).toImage().convertToFormat(QImage::Format_RGB32);
    QCOMPARE(shown, s.pane.grab().toImage().convertToFormat(QImage::Format_RGB32));
    // The operator's typing at the end lets the end forget its glyphs before the edit.
    s.pane.appendLine(u"last"_s);
    s.pane.setFocus();
    QTest::keyClick(&s.pane, Qt::Key_End, Qt::ControlModifier);
    QTest::keyClicks(&s.pane, u"typed"_s);
    QVERIFY(kept().size() <= 1);
    QCOMPARE(doc->lastBlock().text(), u"lasttyped"_s);
}

int main(int argc, char* argv[]) {
    QApplication app(argc, argv);
    TestLogPane test;
    return QTest::qExec(&test, argc, argv);
}

#include "test_logpane.moc"
