// The outbox view against the engine and the fake NSL: the live update through a send, receipt
// and acknowledgement, "nur offene", the fill from an outbox that already has rows, and the CSV
// export. The clock is a ManualClock.
#include "EngineRig.h"
#include "OutboxModel.h"
#include "OutboxWindow.h"

#include <QApplication>
#include <QCheckBox>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QHeaderView>
#include <QImage>
#include <QPainter>
#include <QPushButton>
#include <QScrollBar>
#include <QSignalSpy>
#include <QStaticText>
#include <QStyledItemDelegate>
#include <QTableView>
#include <QThread>
#include <QtTest>

using namespace Qt::StringLiterals;
using namespace veltra;
using veltra::test::EngineRig;

namespace {

using M = OutboxModel;

QString cell(const OutboxModel& m, int row, int column) {
    return m.data(m.index(row, column)).toString();
}

QList<qint32> shownTrids(const OutboxModel& m) {
    QList<qint32> trids;
    for (int r = 0; r < m.rowCount(); ++r)
        trids << m.entryAt(r).trid;
    return trids;
}

// An engine up with the fake NSL, its timers stopped (the test decides when rows go out and
// replies are handled), and the outbox view on it; the wall clock at 2024-05-06 12:00:00.
struct ViewRig {
    EngineRig r;
    std::unique_ptr<OutboxWindow> w;
    QStringList errors;

    bool up() {
        if (!r.connectUp())
            return false;
        r.stopTimers();
        r.clock.setNow(encodeDateTime(2024, 5, 6, 12, 0, 0)); // the times below start here
        w = std::make_unique<OutboxWindow>(*r.engine);
        w->setErrorReporter([this](const QString& m) { errors << m; });
        return true;
    }
    OutboxModel& model() const { return *w->model(); }
    bool receipt(qint32 trid) {
        r.nsl.sendReceipt(trid);
        return r.handleNext();
    }
    bool ack(qint32 trid, const QString& quittime = u"2024-05-06T07:08:09.123Z"_s) {
        r.nsl.sendAcknowledgement(trid, quittime);
        return r.handleNext();
    }
};

} // namespace

class TestOutboxView : public QObject {
    Q_OBJECT
private slots:
    void followsASendReceiptAckCycle();
    void openOnly();
    void fillsFromAnOutboxWithRows();
    void burstWhileOpenOnly();
    void rowsPastTheFirstChunks();
    void repaintsAtMostOncePerInterval();
    void paintsWhatAPlainTableWould_data();
    void paintsWhatAPlainTableWould();
    void batchWaitsForATurnWithoutPaint();
    void csvExport();
    void exportToAFolderThatCannotTakeIt_data();
    void exportToAFolderThatCannotTakeIt();
};

void TestOutboxView::followsASendReceiptAckCycle() {
    ViewRig v;
    QVERIFY(v.up());
    QCOMPARE(v.w->windowTitle(), u"Veltra AES Simulator – Outbox"_s);
    const OutboxModel& m = v.model();
    QSet<QRgb> colours;
    auto colour = [&] {
        colours << m.data(m.index(0, M::ColState), Qt::BackgroundRole).value<QBrush>().color().rgb();
    };

    v.r.engine->compose(MessageEntries{});
    QTRY_COMPARE(cell(m, 0, M::ColState), u"wartend"_s);
    colour();
    QCOMPARE(cell(m, 0, M::ColTrid), u"1"_s);
    QCOMPARE(cell(m, 0, M::ColKind), u"Erzeuge Zustandsänderung"_s);
    QCOMPARE(cell(m, 0, M::ColId), u"5078"_s);
    QCOMPARE(cell(m, 0, M::ColEvent), u"Einbruch"_s);
    QCOMPARE(cell(m, 0, M::ColComposed), u"06.05.2024 12:00:00.000"_s);
    QCOMPARE(cell(m, 0, M::ColSent), QString());

    v.r.clock.advance(10);
    v.r.scan();
    QTRY_COMPARE(cell(m, 0, M::ColState), u"gesendet"_s);
    colour();
    QCOMPARE(cell(m, 0, M::ColSent), u"06.05.2024 12:00:00.010"_s);
    QCOMPARE(cell(m, 0, M::ColReceiptLatency), QString());

    // Only the row that changed is reported changed.
    QSignalSpy changed(&m, &QAbstractItemModel::dataChanged);
    v.r.clock.advance(120);
    QVERIFY(v.receipt(1));
    QTRY_COMPARE(cell(m, 0, M::ColState), u"empfangen"_s);
    colour();
    QCOMPARE(changed.size(), 1);
    QCOMPARE(changed.first().at(0).toModelIndex().row(), 0);
    QCOMPARE(changed.first().at(1).toModelIndex().row(), 0);
    QCOMPARE(cell(m, 0, M::ColReceipt), u"06.05.2024 12:00:00.130"_s);
    QCOMPARE(cell(m, 0, M::ColReceiptLatency), u"120"_s);

    v.r.clock.advance(80);
    QVERIFY(v.ack(1));
    QTRY_COMPARE(cell(m, 0, M::ColState), u"quittiert"_s);
    colour();
    QCOMPARE(cell(m, 0, M::ColAck), u"06.05.2024 12:00:00.210"_s);
    QCOMPARE(cell(m, 0, M::ColAckLatency), u"200"_s);
    QCOMPARE(cell(m, 0, M::ColReceiptLatency), u"120"_s);
    QCOMPARE(m.entryAt(0).quittime, v.r.row(1).QuitSentNSL.value_or(-1));
    QCOMPARE(cell(m, 0, M::ColQuittime), u"06.05.2024 07:08:09.000"_s);
    QCOMPARE(colours.size(), 4); // each state its own colour

    // Rows composed in one go arrive in one insertion.
    QSignalSpy inserted(&m, &QAbstractItemModel::rowsInserted);
    for (int i = 0; i < 3; ++i)
        v.r.engine->compose(MessageEntries{});
    QTRY_COMPARE(m.rowCount(), 4);
    QCOMPARE(inserted.size(), 1);
    QCOMPARE(inserted.first().at(1).toInt(), 1);
    QCOMPARE(inserted.first().at(2).toInt(), 3);
    QCOMPARE(shownTrids(m), (QList<qint32>{1, 2, 3, 4}));
}

void TestOutboxView::openOnly() {
    ViewRig v;
    QVERIFY(v.up());
    const OutboxModel& m = v.model();
    for (int i = 0; i < 3; ++i)
        v.r.engine->compose(MessageEntries{});
    v.r.scan();
    QVERIFY(v.ack(2));
    QTRY_COMPARE(cell(m, 1, M::ColState), u"quittiert"_s);

    // Switched on with an acknowledged row, and while rows are acknowledged and added.
    v.w->openOnlyBox()->click();
    QVERIFY(m.openOnly());
    QCOMPARE(shownTrids(m), (QList<qint32>{1, 3}));
    QVERIFY(v.receipt(3)); // received is still open
    QVERIFY(v.ack(1));
    v.r.engine->compose(MessageEntries{});
    QTRY_COMPARE(shownTrids(m), (QList<qint32>{3, 4}));
    QCOMPARE(cell(m, 0, M::ColState), u"empfangen"_s);
    QCOMPARE(cell(m, 1, M::ColState), u"wartend"_s);
    QVERIFY(v.ack(3));
    QVERIFY(v.ack(4));
    QTRY_COMPARE(m.rowCount(), 0);

    v.w->openOnlyBox()->click();
    QCOMPARE(shownTrids(m), (QList<qint32>{1, 2, 3, 4}));
    QCOMPARE(m.entryCount(), 4);
}

void TestOutboxView::fillsFromAnOutboxWithRows() {
    EngineRig r;
    QVERIFY(r.connectUp());
    r.stopTimers();
    const int rows = 2 * OutboxModel::kSliceRows + 7;
    for (int i = 0; i < rows; ++i)
        r.engine->compose(MessageEntries{});
    r.scan();
    r.nsl.sendAcknowledgement(2, u"2024-05-06T07:08:09.123Z"_s);
    QVERIFY(r.handleNext());

    OutboxWindow w(*r.engine);
    const OutboxModel& m = *w.model();
    QCOMPARE(m.entryCount(), 0); // opening reads nothing yet: the fill goes in slices
    QVERIFY(m.filling());
    // Events while the fill goes on: a new row, an acknowledgement.
    r.engine->compose(MessageEntries{});
    r.nsl.sendAcknowledgement(3, u"2024-05-06T07:08:09.123Z"_s);
    QVERIFY(r.handleNext());

    QTRY_VERIFY(!m.filling() && m.pendingEvents() == 0);
    QTRY_COMPARE(m.entryCount(), rows + 1);
    QList<qint32> expected;
    for (int t = 1; t <= rows + 1; ++t)
        expected << t;
    QCOMPARE(shownTrids(m), expected);
    QCOMPARE(cell(m, 1, M::ColState), u"quittiert"_s);
    QCOMPARE(cell(m, 2, M::ColState), u"quittiert"_s);
    QCOMPARE(cell(m, 0, M::ColState), u"gesendet"_s);
    QCOMPARE(cell(m, rows, M::ColState), u"wartend"_s);
}

// Rows stored faster than the view reads them, with "nur offene" on: they come in by slices
// (one query and one insertion per slice, never one per row), each row exactly once, and a row
// acknowledged before the view read it is never shown.
void TestOutboxView::burstWhileOpenOnly() {
    ViewRig v;
    QVERIFY(v.up());
    const OutboxModel& m = v.model();
    v.w->openOnlyBox()->click();
    QSignalSpy inserted(&m, &QAbstractItemModel::rowsInserted);
    const int rows = 2 * OutboxModel::kSliceRows + 5;
    for (int i = 0; i < rows; ++i)
        v.r.engine->compose(MessageEntries{});
    v.r.scan();
    const QList<qint32> acked{1, OutboxModel::kSliceRows + 1, rows};
    for (qint32 t : acked)
        QVERIFY(v.ack(t));
    QTRY_VERIFY(m.pendingEvents() == 0 && m.entryCount() == rows);

    QList<qint32> expected;
    for (int t = 1; t <= rows; ++t) {
        if (!acked.contains(t))
            expected << t;
    }
    QCOMPARE(shownTrids(m), expected);
    QVERIFY2(inserted.size() <= (rows + OutboxModel::kSliceRows - 1) / OutboxModel::kSliceRows + 1,
             qPrintable(QString::number(inserted.size())));

    // Acknowledging a shown row takes it out, the rest stay in order.
    QVERIFY(v.ack(2));
    expected.removeOne(2);
    QTRY_COMPARE(shownTrids(m), expected);
    v.w->openOnlyBox()->click();
    QCOMPARE(m.rowCount(), rows);
    QCOMPARE(cell(m, rows - 1, M::ColState), u"quittiert"_s);
}

// More rows than the model's first chunks of storage hold, in reads and slices of their own
// sizes: each row shown once and in order on both sides of every boundary, updates land on the
// right row, "nur offene" drops exactly the acknowledged ones, and a view opened afterwards
// fills itself to the same table.
void TestOutboxView::rowsPastTheFirstChunks() {
    ViewRig v;
    QVERIFY(v.up());
    const OutboxModel& m = v.model();
    const int rows = 1100;
    for (int i = 0; i < rows; ++i)
        v.r.engine->compose(MessageEntries{});
    const QList<qint32> acked{512, 513, 600, rows};
    for (qint32 t : acked)
        QVERIFY(v.ack(t));
    QVERIFY(v.receipt(1025));
    QTRY_VERIFY(m.pendingEvents() == 0 && m.entryCount() == rows);

    QList<qint32> all;
    QList<qint32> open;
    for (int t = 1; t <= rows; ++t) {
        all << t;
        if (!acked.contains(t))
            open << t;
    }
    QCOMPARE(shownTrids(m), all);
    for (qint32 t : acked)
        QCOMPARE(cell(m, t - 1, M::ColState), u"quittiert"_s);
    QCOMPARE(cell(m, 510, M::ColState), u"wartend"_s);
    QCOMPARE(cell(m, 1024, M::ColState), u"empfangen"_s);

    v.w->openOnlyBox()->click();
    QCOMPARE(shownTrids(m), open);
    QVERIFY(v.ack(1025));
    open.removeOne(1025);
    QTRY_COMPARE(shownTrids(m), open);

    v.w->openOnlyBox()->click();
    OutboxWindow late(*v.r.engine);
    const OutboxModel& filled = *late.model();
    late.model()->flush();
    QCOMPARE(shownTrids(filled), all);
    QCOMPARE(cell(filled, 1024, M::ColState), u"quittiert"_s);
    for (int r : {0, 511, 512, 599, 1023, 1024, rows - 1}) {
        for (int c = 0; c < M::ColumnCount; ++c)
            QCOMPARE(cell(filled, r, c), cell(m, r, c));
    }
}

namespace {

// Times of the paints of a widget, in milliseconds of `clock`.
class PaintTimes : public QObject {
public:
    PaintTimes(QWidget* widget, const QElapsedTimer& clock) : clock_(clock) {
        widget->installEventFilter(this);
    }
    QList<qint64> times;

protected:
    bool eventFilter(QObject*, QEvent* event) override {
        if (event->type() == QEvent::Paint)
            times << clock_.elapsed();
        return false;
    }

private:
    const QElapsedTimer& clock_;
};

} // namespace

// A burst of rows far larger than a turn of the loop takes in: the model applies it over many
// turns, but the table is painted at most once per interval, and its last change is painted.
void TestOutboxView::repaintsAtMostOncePerInterval() {
    ViewRig v;
    QVERIFY(v.up());
    v.w->show();
    QVERIFY(QTest::qWaitForWindowExposed(v.w.get()));
    QTest::qWait(2 * OutboxWindow::kRepaintIntervalMs); // the paints of the opening are over
    const OutboxModel& m = v.model();
    QElapsedTimer clock;
    clock.start();
    PaintTimes paints(v.w->table()->viewport(), clock);
    qint64 lastChange = -1;
    int changes = 0;
    auto changed = [&] {
        lastChange = clock.elapsed();
        ++changes;
    };
    connect(&m, &QAbstractItemModel::rowsInserted, this, changed);
    connect(&m, &QAbstractItemModel::dataChanged, this, changed);

    const int rows = 10 * OutboxModel::kSliceRows;
    for (int i = 0; i < rows; ++i)
        v.r.engine->compose(MessageEntries{});
    // A trickle after the burst, and then the first rows go out: the last change is one the
    // table shows at the top, and likely one held for the end of an interval.
    for (int i = 0; i < 5; ++i) {
        v.r.engine->compose(MessageEntries{});
        QTest::qWait(10);
    }
    v.r.clock.advance(10);
    v.r.scan();
    QTRY_VERIFY(m.pendingEvents() == 0 && m.entryCount() == rows + 5);
    QCOMPARE(cell(m, 0, M::ColState), u"gesendet"_s);
    QTRY_VERIFY(!paints.times.isEmpty() && paints.times.last() > lastChange);

    QVERIFY2(changes > 1, "the burst should take several turns of the loop");
    // Whatever starts a paint (the end of an interval, the release after a quiet one, a change
    // after a quiet spell) comes at least an interval after the one before; a paint can be late
    // on a busy machine, so the bound is on the count over the whole span, not on each gap.
    const qint64 span = paints.times.last() - paints.times.first();
    QVERIFY2(
        paints.times.size() <= 2 + span / OutboxWindow::kRepaintIntervalMs,
        qPrintable(u"%1 paints in %2 ms for %3 changes"_s.arg(paints.times.size()).arg(span).arg(changes)));
}

namespace {

// The cells as the view shows them, painted the plain way: each text laid out on its own by
// QStaticText, on the state's colour, four pixels in from the cell's edge, numbers on the right,
// centred in height, cut at the cell's edge only when too wide.
class PlainCells : public QStyledItemDelegate {
public:
    using QStyledItemDelegate::QStyledItemDelegate;
    void paint(QPainter* painter, const QStyleOptionViewItem& option,
               const QModelIndex& index) const override {
        const bool selected = option.state & QStyle::State_Selected;
        if (selected)
            painter->fillRect(option.rect, option.palette.brush(QPalette::Highlight));
        else if (const QVariant background = index.data(Qt::BackgroundRole); background.isValid())
            painter->fillRect(option.rect, background.value<QBrush>());
        const QString text = index.data(Qt::DisplayRole).toString();
        if (text.isEmpty())
            return;
        QStaticText laidOut(text);
        laidOut.setTextFormat(Qt::PlainText);
        laidOut.prepare(QTransform(), option.font);
        const QSizeF size = laidOut.size();
        const QRect area = option.rect.adjusted(4, 0, -4, 0);
        const bool right = index.data(Qt::TextAlignmentRole).toInt() & Qt::AlignRight;
        const qreal x = right ? area.right() + 1 - size.width() : area.left();
        const qreal y = area.top() + (area.height() - size.height()) / 2;
        painter->save();
        if (size.width() > area.width())
            painter->setClipRect(area);
        painter->setFont(option.font);
        painter->setPen(option.palette.color(selected ? QPalette::HighlightedText : QPalette::Text));
        painter->drawStaticText(QPointF(x, y), laidOut);
        painter->restore();
    }
};

// The outbox view's table as a plain QTableView would show it, sharing its model, sizes and settings.
std::unique_ptr<QTableView> plainTableLike(QTableView& like) {
    auto plain = std::make_unique<QTableView>();
    plain->setModel(like.model());
    plain->setItemDelegate(new PlainCells(plain.get()));
    plain->setSelectionBehavior(like.selectionBehavior());
    plain->setAlternatingRowColors(like.alternatingRowColors());
    plain->setWordWrap(like.wordWrap());
    plain->verticalHeader()->setSectionResizeMode(QHeaderView::Fixed);
    plain->verticalHeader()->setDefaultSectionSize(like.verticalHeader()->defaultSectionSize());
    plain->verticalHeader()->hide();
    plain->horizontalHeader()->setStretchLastSection(true);
    plain->horizontalHeader()->setDefaultAlignment(like.horizontalHeader()->defaultAlignment());
    for (int c = 0; c < like.model()->columnCount(); ++c)
        plain->setColumnWidth(c, like.columnWidth(c));
    plain->resize(like.size());
    plain->show();
    return plain;
}

// `widget` rendered into an image larger than it, at an offset, `part` of it only when given;
// with `pixelRatio` image pixels to a widget's pixel.
QImage rendered(QWidget* widget, const QRegion& part, qreal pixelRatio = 1) {
    QImage image((widget->size() + QSize(20, 20)) * pixelRatio, QImage::Format_ARGB32_Premultiplied);
    image.setDevicePixelRatio(pixelRatio);
    image.fill(Qt::magenta);
    widget->render(&image, QPoint(13, 7), part.isEmpty() ? QRegion(widget->rect()) : part);
    return image;
}

QString firstDifference(const QImage& a, const QImage& b) {
    for (int y = 0; y < a.height(); ++y) {
        for (int x = 0; x < a.width(); ++x) {
            if (a.pixel(x, y) != b.pixel(x, y))
                return u"first difference at %1,%2: %3 against %4"_s.arg(x)
                    .arg(y)
                    .arg(a.pixel(x, y), 8, 16)
                    .arg(b.pixel(x, y), 8, 16);
        }
    }
    return {};
}

} // namespace

// The table is painted its own faster way (its grid, the digits of times and numbers from glyphs
// measured once): pixel for pixel what a plain table with Qt's grid and each text laid out on
// its own shows, wherever the view stands and whatever part of it is painted.
void TestOutboxView::paintsWhatAPlainTableWould_data() {
    QTest::addColumn<QString>("view");
    for (const char* view :
         {"top", "scrolled down", "scrolled right", "a selected row", "two parts only", "the whole table",
          "a larger font", "twice the pixels", "few open rows", "no open rows"})
        QTest::newRow(view) << QString::fromLatin1(view);
}

void TestOutboxView::paintsWhatAPlainTableWould() {
    QFETCH(QString, view);
    ViewRig v;
    QVERIFY(v.up());
    OutboxModel& m = v.model();
    // Rows in every state, at times and latencies with all digits in all places.
    const int rows = 40;
    for (int t = 1; t <= rows; ++t) {
        v.r.clock.advance(t * 37 + 3);
        v.r.engine->compose(MessageEntries{});
    }
    v.r.clock.advance(1011);
    v.r.scanToEnd();
    for (int t = 1; t <= rows; t += 2) {
        v.r.clock.advance(t * 13);
        QVERIFY(v.receipt(t));
    }
    for (int t = 1; t <= rows; t += 3) {
        v.r.clock.advance(t * 59);
        QVERIFY(v.ack(t, QString::asprintf("2024-05-06T%02d:%02d:%02d.%03dZ", t % 24, t * 7 % 60, t * 11 % 60,
                                           t * 37 % 1000)));
    }
    if (view == u"few open rows" || view == u"no open rows") {
        for (int t = 1; t <= rows; ++t) {
            if (t % 3 != 1 && (view == u"no open rows" || t > 8))
                QVERIFY(v.ack(t));
        }
    }
    QTRY_COMPARE(m.pendingEvents(), qsizetype(0));
    m.flush();
    if (view.endsWith(u"open rows"_s))
        v.w->openOnlyBox()->click();
    v.w->resize(900, 400);
    v.w->show();
    QVERIFY(QTest::qWaitForWindowExposed(v.w.get()));
    QTableView& ours = *v.w->table();
    std::unique_ptr<QTableView> plain = plainTableLike(ours);
    QVERIFY(QTest::qWaitForWindowExposed(plain.get()));
    QCoreApplication::processEvents();

    QRegion part;
    if (view == u"scrolled down") {
        for (QTableView* t : {&ours, plain.get()})
            t->verticalScrollBar()->setValue(t->verticalScrollBar()->maximum() / 2);
    } else if (view == u"scrolled right") {
        for (QTableView* t : {&ours, plain.get()})
            t->horizontalScrollBar()->setValue(2);
    } else if (view == u"a selected row") {
        for (QTableView* t : {&ours, plain.get()})
            t->selectRow(2);
    } else if (view == u"two parts only") {
        part = QRegion(30, 10, 200, 45) + QRegion(300, 50, 123, 61);
    } else if (view == u"a larger font") {
        // After the first paint: what was measured for the font before must not stay.
        QFont font = ours.font();
        font.setPointSize(font.pointSize() + 3);
        for (QTableView* t : {&ours, plain.get()})
            t->setFont(font);
    }
    // The view holds its paints while the outbox changes, the plain one does not; both lay
    // themselves out again after a change of font in a later turn of the loop.
    QTRY_VERIFY(ours.viewport()->updatesEnabled() && ours.verticalScrollBar()->updatesEnabled());
    QTRY_COMPARE(ours.horizontalHeader()->height(), plain->horizontalHeader()->height());
    QTRY_COMPARE(ours.viewport()->geometry(), plain->viewport()->geometry());
    const bool whole = view == u"the whole table" || view == u"a larger font";
    QWidget* oursShown = whole ? static_cast<QWidget*>(&ours) : ours.viewport();
    QWidget* plainShown = whole ? static_cast<QWidget*>(plain.get()) : plain->viewport();
    QCOMPARE(oursShown->size(), plainShown->size());
    const qreal pixelRatio = view == u"twice the pixels" ? 2 : 1;
    const QImage a = rendered(oursShown, part, pixelRatio);
    const QImage b = rendered(plainShown, part, pixelRatio);
    if (a != b && qEnvironmentVariableIsSet("VELTRA_TEST_DUMP")) {
        a.save(u"/tmp/view_ours.png"_s);
        b.save(u"/tmp/view_plain.png"_s);
    }
    QVERIFY2(a == b, qPrintable(firstDifference(a, b)));
    if (view == u"no open rows")
        QCOMPARE(m.rowCount(), 0);
    else if (view == u"few open rows")
        QVERIFY(m.rowCount() > 3 && m.rowCount() < 20);
}

void TestOutboxView::batchWaitsForATurnWithoutPaint() {
    ViewRig v;
    QVERIFY(v.up());
    v.w->show();
    QVERIFY(QTest::qWaitForWindowExposed(v.w.get()));
    const OutboxModel& m = v.model();
    // A row composed while the loop is held, longer than a batch interval after the last paint:
    // its batch is due at the next turn.
    auto composeAndLetTheBatchFallDue = [&] {
        QTest::qWait(3 * OutboxWindow::kRepaintIntervalMs); // the paints before are over
        v.r.engine->compose(MessageEntries{});
        QThread::msleep(OutboxModel::kBatchIntervalMs + 20);
    };

    composeAndLetTheBatchFallDue();
    QCoreApplication::processEvents();
    QCOMPARE(m.rowCount(), 1);

    // The table paints in the turn the batch falls due: the batch takes the next turn.
    composeAndLetTheBatchFallDue();
    v.w->table()->viewport()->repaint();
    QCoreApplication::processEvents();
    QCOMPARE(m.rowCount(), 1);
    QCOMPARE(m.pendingEvents(), qsizetype(1));
    QTRY_COMPARE(m.rowCount(), 2);
}

void TestOutboxView::csvExport() {
    ViewRig v;
    QVERIFY(v.up());
    MessageEntries tricky;
    tricky.id = u"50,78"_s;
    tricky.event = u"Ein \"Bruch\"\nHof"_s;
    v.r.engine->compose(tricky);
    MessageEntries routine;
    routine.messageType = MessageKind::Routine;
    v.r.engine->compose(routine);
    v.r.clock.advance(10);
    v.r.scanToEnd(); // both rows at this time, also where a slice ends after one row
    v.r.clock.advance(120);
    QVERIFY(v.receipt(2));

    const QString target = v.r.dir.filePath(u"outbox.csv"_s);
    v.w->setExportFileChooser([&target] { return target; });
    v.w->exportButton()->click();
    QVERIFY2(v.errors.isEmpty(), qPrintable(v.errors.join(u'\n')));
    QFile file(target);
    QVERIFY(file.open(QIODevice::ReadOnly));
    const QByteArray expected =
        "TransportID,Meldungsart,ID-Nummer,Ereignis,Erstellt,Gesendet,Empfangsquittung,Quittung,"
        "Latenz Empfang (ms),Latenz Quittung (ms),Quittungszeit NSL,"
        "Zustand\r\n"
        "1,Erzeuge Zustands\xc3\xa4nderung,\"50,78\",\"Ein \"\"Bruch\"\"\nHof\",2024-05-06T12:00:00.000,"
        "2024-05-06T12:00:00.010,,,,,,gesendet\r\n"
        "2,Routine,5078,Einbruch,2024-05-06T12:00:00.000,2024-05-06T12:00:00.010,2024-05-06T12:00:00.130,,"
        "120,,,empfangen\r\n";
    QCOMPARE(file.readAll(), expected);

    // With "nur offene", the rows as shown.
    v.r.clock.advance(5);
    QVERIFY(v.ack(1));
    v.w->openOnlyBox()->click();
    QVERIFY(v.w->exportTo(target));
    file.close();
    QVERIFY(file.open(QIODevice::ReadOnly));
    const QList<QByteArray> lines = file.readAll().split('\n');
    QCOMPARE(lines.size(), 3); // header, row 2, the empty rest after the last CRLF
    QVERIFY(lines.at(1).startsWith("2,Routine,"));
}

void TestOutboxView::exportToAFolderThatCannotTakeIt_data() {
    QTest::addColumn<QString>("folder");
    QTest::newRow("a file where the folder would be") << u"blocker"_s;
    QTest::newRow("a folder that does not exist") << u"missing/deeper"_s;
}

void TestOutboxView::exportToAFolderThatCannotTakeIt() {
    QFETCH(QString, folder);
    ViewRig v;
    QVERIFY(v.up());
    v.r.engine->compose(MessageEntries{});
    QFile blocker(v.r.dir.filePath(u"blocker"_s));
    QVERIFY(blocker.open(QIODevice::WriteOnly));
    blocker.close();
    const QString target = v.r.dir.filePath(folder + u"/outbox.csv"_s);
    v.w->setExportFileChooser([&target] { return target; });
    v.w->exportButton()->click();
    QCOMPARE(v.errors.size(), 1);
    QVERIFY2(v.errors.first().contains(u"nicht exportiert"_s) &&
                 v.errors.first().contains(QDir::toNativeSeparators(target)),
             qPrintable(v.errors.first()));
    QVERIFY(!QFile::exists(target));
    QCOMPARE(v.model().entryCount(), 1); // the view goes on
}

int main(int argc, char* argv[]) {
    qputenv("LC_ALL", "de_DE.UTF-8");
    qputenv("LANG", "de_DE.UTF-8");
    QApplication app(argc, argv);
    TestOutboxView test;
    return QTest::qExec(&test, argc, argv);
}

#include "test_outboxview.moc"
