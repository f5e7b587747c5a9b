// Merging the JSON reports of several load runs: statistics computed again from the per-message
// records, counts added up, the worst exit code, one testsuite per input, and the inputs that
// cannot be merged refused with a reason.
#include "ManualClock.h"
#include "ReportMerge.h"
#include "Reports.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTest>
#include <QXmlStreamReader>

using namespace Qt::StringLiterals;
using namespace veltra::runner;
using veltra::test::ManualClock;

namespace {

// A load run of `receivers` receivers numbered from `first`; receiver i's message is receipted
// after receiptMs[i] and acknowledged 100 ms later; a receipt of -1 never comes.
QByteArray loadReport(qint64 first, const std::vector<int>& receiptMs, std::vector<int> pollMs = {}) {
    // The clock moves when told to, and the tracker gets its event times as arguments, so the
    // latencies in the report are exact and the same on every machine.
    ManualClock clock;
    // One receiver per entry of receiptMs, addressed below by index from 0; the number shown in
    // the report is that index plus first.
    MessageTracker t(clock, {}, quint32(receiptMs.size()));
    const quint32 tp = t.addTemplate(3, u"R{receiver}"_s, Deadlines{1000, 2000});
    const qint64 t0 = clock.monotonicMs();
    for (quint32 i = 0; i < receiptMs.size(); ++i) {
        t.linkUp(i, t0);
        // Every message has transport id 1. Ids count per receiver, so the receiver index is what
        // tells the messages apart.
        t.stored(i, 1, tp, t0);
        t.sent(i, 1, t0);
    }
    for (const int rtt : pollMs) {
        // All polls go through receiver 0, whatever the number of receivers.
        t.pollSent(0, t0);
        t.pollAnswered(0, t0 + rtt, rtt);
    }
    for (quint32 i = 0; i < receiptMs.size(); ++i) {
        if (receiptMs[i] < 0)
            continue;
        t.receipt(i, 1, t0 + receiptMs[i], QString());
        t.ack(i, 1, t0 + receiptMs[i] + 100, clock.now(), QString());
    }
    // 5000 ms lies beyond both deadlines (1000 and 2000), so finish() counts a message without
    // receipt as missed. The exit code must be taken after finish(), as it depends on that result.
    clock.advance(5000);
    t.finish(clock.monotonicMs());
    RunInfo run;
    run.scenario = u"load.yaml"_s;
    run.nsl = u"127.0.0.1:16002"_s;
    run.load = true;
    run.firstReceiver = first;
    run.start = t.startWall();
    run.end = clock.now();
    run.exitCode = resultExitCode(t);
    return jsonReport(run, t);
}

QJsonObject parse(const QByteArray& json) {
    // Text that is no JSON gives an empty object, so a broken report shows up as failed
    // comparisons and not as a crash.
    return QJsonDocument::fromJson(json).object();
}

} // namespace

class TestMerge : public QObject {
    Q_OBJECT
private slots:
    void statisticsComeFromTheRecords();
    void junitHasOneSuitePerInput();
    void refused_data();
    void refused();
};

void TestMerge::statisticsComeFromTheRecords() {
    // Input a has receivers 0 and 1, input b has 2, 3 and 4. The ranges must not overlap, or the
    // merge is refused.
    const QByteArray a = loadReport(0, {10, 20}, {5, 7});
    const QByteArray b = loadReport(2, {30, 40, -1}, {9});
    const MergedReports m = mergeReports({{u"a.json"_s, a}, {u"b.json"_s, b}});
    QVERIFY2(m.error.isEmpty(), qPrintable(m.error));
    QCOMPARE(toInt(m.exitCode), 1); // b missed a deadline
    const QJsonObject r = parse(m.json);
    QCOMPARE(r[u"format"_s].toString(), u"veltra-aes-run report 1"_s);
    QCOMPARE(r[u"passed"_s].toBool(), false);
    QCOMPARE(r[u"messages"_s].toArray().size(), 5);
    QCOMPARE(r[u"receivers"_s].toArray().size(), 5);
    QCOMPARE(r[u"mergedFrom"_s].toArray(), (QJsonArray{u"a.json"_s, u"b.json"_s}));

    // Receipt latencies 10, 20, 30, 40: nearest rank over all four, not an average of the inputs'.
    const QJsonObject receipt = r[u"statistics"_s][u"receipt"_s].toObject();
    // Four, not five: the receiver with -1 got no receipt and gives no latency. With n = 4 the
    // nearest rank of p50 is 2, which is 20, and that of p99 is 3.96 rounded up to 4, which is 40.
    QCOMPARE(receipt[u"count"_s].toInt(), 4);
    QCOMPARE(receipt[u"min"_s].toInt(), 10);
    QCOMPARE(receipt[u"p50"_s].toInt(), 20);
    QCOMPARE(receipt[u"p99"_s].toInt(), 40);
    QCOMPARE(receipt[u"max"_s].toInt(), 40);
    const QJsonObject ack = r[u"statistics"_s][u"ack"_s].toObject();
    // Each acknowledgement comes 100 ms after its receipt and the messages are sent at t0, so the
    // range is 10 + 100 to 40 + 100.
    QCOMPARE(ack[u"min"_s].toInt(), 110);
    QCOMPARE(ack[u"max"_s].toInt(), 140);
    const QJsonObject poll = r[u"statistics"_s][u"poll"_s].toObject();
    // The round trips 5, 7 and 9 of both inputs together; the rank of p50 is 1.5 rounded up to 2,
    // which is 7.
    QCOMPARE(poll[u"count"_s].toInt(), 3);
    QCOMPARE(poll[u"p50"_s].toInt(), 7);
    QCOMPARE(poll[u"max"_s].toInt(), 9);
    QCOMPARE(r[u"polls"_s][u"sent"_s].toInt(), 3);
    QCOMPARE(r[u"polls"_s][u"answered"_s].toInt(), 3);

    // The inputs' own statistics were not carried over.
    QCOMPARE(parse(a)[u"statistics"_s][u"receipt"_s][u"max"_s].toInt(), 20);
}

void TestMerge::junitHasOneSuitePerInput() {
    const MergedReports m =
        mergeReports({{u"a.json"_s, loadReport(0, {10, 20})}, {u"b.json"_s, loadReport(5, {-1})}});
    QVERIFY(m.error.isEmpty());
    QXmlStreamReader xml(m.junit);
    QStringList suites;
    QStringList failing;
    QString current;
    while (!xml.atEnd()) {
        // Everything but start tags is skipped. A failure element lies inside its testcase, so the
        // name seen last is the one that failed.
        if (xml.readNext() != QXmlStreamReader::StartElement)
            continue;
        if (xml.name() == u"testsuite"_s)
            suites << xml.attributes().value(u"name"_s).toString();
        else if (xml.name() == u"testcase"_s)
            current = xml.attributes().value(u"name"_s).toString();
        else if (xml.name() == u"failure"_s)
            failing << current;
    }
    // The loop also ends on a parse error, so without this check a truncated document could pass
    // as a short one.
    QVERIFY(!xml.hasError());
    QCOMPARE(suites, (QStringList{u"load.yaml (a.json)"_s, u"load.yaml (b.json)"_s}));
    // One missed message fails two testcases: its own and that of its receiver. Input a adds none.
    QCOMPARE(failing, (QStringList{u"trid 1 event R5"_s, u"receiver 5"_s}));
}

void TestMerge::refused_data() {
    QTest::addColumn<QByteArray>("second");
    QTest::addColumn<QString>("reason");
    // The first input holds receivers 0 and 1, so a second one that starts at 1 collides on that
    // number.
    QTest::newRow("same receiver numbers")
        << loadReport(1, {10}) << u"receiver 1 is in both a.json and b.json"_s;
    QTest::newRow("not json") << QByteArray("{\"format\":") << u"b.json: not JSON"_s;
    QTest::newRow("another format") << QByteArray("{\"format\": \"something else\"}")
                                    << u"b.json: not a report of veltra-aes-run"_s;
}

void TestMerge::refused() {
    QFETCH(QByteArray, second);
    QFETCH(QString, reason);
    const MergedReports m = mergeReports({{u"a.json"_s, loadReport(0, {10, 20})}, {u"b.json"_s, second}});
    // Compared by its beginning, which leaves room for details after the reason. A refused merge
    // gives no JSON at all, not even for the input that was good.
    QVERIFY2(m.error.startsWith(reason), qPrintable(m.error));
    QVERIFY(m.json.isEmpty());
}

QTEST_GUILESS_MAIN(TestMerge)
#include "test_merge.moc"
