// The reports: JUnit XML that parses back with one testcase per message and per expect step,
// escaped texts, and the JSON report with its stable member names.

#include "ManualClock.h"
#include "Reports.h"
#include "Tminijson.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTest>
#include <QXmlStreamReader>

using namespace Qt::StringLiterals;
using namespace veltra::runner;
using veltra::test::ManualClock;

namespace {

struct TestCase {
    QString name;
    QString classname;
    QString failure; // the failure's text, empty when it passed
    QString failureMessage;
};

struct Suite {
    QMap<QString, QString> attributes;
    std::vector<TestCase> cases;
    int suites = 0;
};

Suite parseJUnit(const QByteArray& xml) {
    Suite s;
    QXmlStreamReader r(xml);
    while (!r.atEnd()) {
        r.readNext();
        if (!r.isStartElement())
            continue;
        if (r.name() == u"testsuite"_s) {
            ++s.suites;
            for (const QXmlStreamAttribute& a : r.attributes())
                s.attributes.insert(a.name().toString(), a.value().toString());
        } else if (r.name() == u"testcase"_s) {
            s.cases.push_back({r.attributes().value(u"name"_s).toString(),
                               r.attributes().value(u"classname"_s).toString(), QString(), QString()});
        } else if (r.name() == u"failure"_s) {
            s.cases.back().failureMessage = r.attributes().value(u"message"_s).toString();
            s.cases.back().failure = r.readElementText();
        }
    }
    if (r.hasError())
        qWarning("%s", qPrintable(r.errorString()));
    return r.hasError() ? Suite{} : s;
}

// A run of three messages: 1 answered in time, 2 never acknowledged, 3 acknowledged twice; an
// acknowledgement for a transport id never sent; two expect steps, one failed.
struct SampleRun {
    ManualClock clock;
    MessageTracker tracker{clock};
    RunInfo info;

    SampleRun() {
        const qint64 t0 = tracker.startMs();
        const quint32 event = tracker.addTemplate(3, u"4711"_s, {2000, 10000});
        const quint32 odd = tracker.addTemplate(5, u"<&\"\x01>"_s, {2000, 10000});
        const QString quittime = veltra::Tminijson::dateTimeText(clock.now());
        for (qint32 trid = 1; trid <= 3; ++trid) {
            tracker.stored(0, trid, trid == 3 ? odd : event, t0);
            tracker.sent(0, trid, t0 + 5);
            tracker.receipt(0, trid, t0 + 20, u"{\"cmd\":103,\"trid\":"_s % QString::number(trid) % u'}');
        }
        const auto ack = [&](qint32 trid, qint64 t) {
            tracker.ack(0, trid, t, clock.now(),
                        u"{\"cmd\":104,\"trid\":"_s % QString::number(trid) % u",\"quittime\":\""_s %
                            quittime % u"\"}"_s);
        };
        ack(1, t0 + 900);
        ack(3, t0 + 950);
        ack(3, t0 + 960);
        ack(99, t0 + 970);
        tracker.pollSent(0, t0);
        tracker.pollAnswered(0, t0 + 3, 3);
        tracker.addExpectation(
            {5, {11, 5}, u"all-acknowledged"_s, false, u"1 message missed its deadline"_s, 10000});
        tracker.addExpectation({7, {13, 5}, u"no-receiver-failure 10s"_s, true, QString(), 10000});
        clock.advance(20000);
        tracker.finish(clock.monotonicMs());

        info.scenario = u"nightly.yaml"_s;
        info.nsl = u"127.0.0.1:16002"_s;
        info.start = tracker.startWall();
        info.end = clock.now();
        info.exitCode = resultExitCode(tracker);
    }
};

} // namespace

class ReportsTest : public QObject {
    Q_OBJECT

private slots:
    void junitHasOneTestcasePerMessageAndStep();
    void junitEscapesEveryText();
    void junitOfALoadRunHasOneTestcasePerReceiver();
    void jsonParsesBackWithItsMembers();
    void summaryAndProgress();
};

void ReportsTest::junitHasOneTestcasePerMessageAndStep() {
    SampleRun run;
    QCOMPARE(run.info.exitCode, ExitCode::ExpectationFailed);
    const Suite s = parseJUnit(junitXml(run.info, run.tracker));
    QCOMPARE(s.suites, 1);
    QCOMPARE(s.attributes.value(u"name"_s), u"nightly.yaml"_s);

    QStringList names;
    QStringList failing;
    for (const TestCase& c : s.cases) {
        names << c.name;
        if (!c.failure.isEmpty())
            failing << c.name;
    }
    const QStringList expected{u"trid 1 event 4711"_s,
                               u"trid 2 event 4711"_s,
                               u"trid 3 make-event <&\"\x01>"_s.replace(QChar(1), u"\\x01"_s),
                               u"step 5 expect all-acknowledged (line 11)"_s,
                               u"step 7 expect no-receiver-failure 10s (line 13)"_s,
                               u"nsl answers"_s};
    QCOMPARE(names, expected);
    QCOMPARE(failing, (QStringList{expected[1], expected[2], expected[3], expected[5]}));
    QCOMPARE(s.attributes.value(u"tests"_s), u"6"_s);
    QCOMPARE(s.attributes.value(u"failures"_s), u"4"_s);

    QVERIFY2(s.cases[1].failure.contains(u"acknowledgement deadline 10s missed"_s),
             qPrintable(s.cases[1].failure));
    QVERIFY2(s.cases[2].failure.startsWith(u"duplicate-ack: {\"cmd\":104,\"trid\":3"_s),
             qPrintable(s.cases[2].failure));
    QCOMPARE(s.cases[3].failure, u"1 message missed its deadline"_s);
    QVERIFY2(s.cases[5].failure.startsWith(u"unknown-trid: {\"cmd\":104,\"trid\":99"_s),
             qPrintable(s.cases[5].failure));
    QCOMPARE(s.cases[5].failureMessage, s.cases[5].failure.section(u'\n', 0, 0));
}

void ReportsTest::junitEscapesEveryText() {
    ManualClock clock;
    MessageTracker tracker(clock);
    const QString nasty = u"a<b>&\"c'\x02\x1f\xfffe\n]]>"_s;
    tracker.undecodable(0, tracker.startMs(), nasty);
    tracker.addExpectation({1, {2, 3}, u"all-acknowledged"_s, false, nasty, 0});
    RunInfo info;
    info.scenario = u"<scenario & \"quotes\">.yaml"_s;
    info.error = nasty;
    const QByteArray xml = junitXml(info, tracker);
    const Suite s = parseJUnit(xml);
    QCOMPARE(s.suites, 1); // parsed without error
    QCOMPARE(s.attributes.value(u"name"_s), info.scenario);
    const QString visible = u"a<b>&\"c'\\x02\\x1f\\xfffe\n]]>"_s;
    QCOMPARE(s.cases[0].failure, visible);
    QVERIFY(s.cases[1].failure.contains(u"undecodable-frame: "_s % visible));
    QCOMPARE(s.cases[2].name, u"run"_s);
    QCOMPARE(s.cases[2].failure, visible);
}

void ReportsTest::junitOfALoadRunHasOneTestcasePerReceiver() {
    ManualClock clock;
    MessageTracker tracker(clock, {}, 2);
    const quint32 templ = tracker.addTemplate(3, u"R{receiver}"_s, {2000, 10000});
    const qint64 t0 = tracker.startMs();
    tracker.stored(0, 1, templ, t0);
    tracker.stored(1, 1, templ, t0);
    tracker.sent(0, 1, t0);
    tracker.sent(1, 1, t0);
    tracker.receipt(0, 1, t0 + 10, QString());
    tracker.ack(0, 1, t0 + 20, clock.now(), QString());
    tracker.finish(t0 + 20000);
    RunInfo info;
    info.scenario = u"load.yaml"_s;
    info.load = true;
    info.firstReceiver = 500;
    const Suite s = parseJUnit(junitXml(info, tracker));
    QStringList names;
    for (const TestCase& c : s.cases)
        names << c.name;
    QCOMPARE(names, (QStringList{u"trid 1 event R500"_s, u"trid 1 event R501"_s, u"nsl answers"_s,
                                 u"receiver 500"_s, u"receiver 501"_s}));
    QVERIFY(s.cases[3].failure.isEmpty());
    QCOMPARE(s.cases[4].failure, u"1 of 1 messages missed a deadline"_s);
    QCOMPARE(s.cases[1].classname, u"load.yaml.receiver 501"_s);
}

void ReportsTest::jsonParsesBackWithItsMembers() {
    SampleRun run;
    QJsonParseError error;
    const QJsonDocument doc = QJsonDocument::fromJson(jsonReport(run.info, run.tracker), &error);
    QCOMPARE(error.error, QJsonParseError::NoError);
    const QJsonObject root = doc.object();
    const QStringList members{u"format"_s,   u"scenario"_s,   u"nsl"_s,           u"mode"_s,
                              u"start"_s,    u"end"_s,        u"exitCode"_s,      u"passed"_s,
                              u"messages"_s, u"findings"_s,   u"findingCounts"_s, u"expectations"_s,
                              u"polls"_s,    u"statistics"_s, u"receivers"_s};
    for (const QString& m : members)
        QVERIFY2(root.contains(m), qPrintable(m));
    QCOMPARE(root[u"format"_s].toString(), u"veltra-aes-run report 1"_s);
    QCOMPARE(root[u"exitCode"_s].toInt(), 1);
    QCOMPARE(root[u"passed"_s].toBool(), false);
    QCOMPARE(root[u"mode"_s].toString(), u"steps"_s);
    QVERIFY(root[u"start"_s].toString().startsWith(u"2024-05-06T12:00:00"_s));

    const QJsonArray messages = root[u"messages"_s].toArray();
    QCOMPARE(messages.size(), 3);
    const QJsonObject first = messages[0].toObject();
    QCOMPARE(first[u"trid"_s].toInt(), 1);
    QCOMPARE(first[u"kind"_s].toString(), u"event"_s);
    QCOMPARE(first[u"id"_s].toString(), u"4711"_s);
    QCOMPARE(first[u"name"_s].toString(), u"trid 1 event 4711"_s);
    QCOMPARE(first[u"sentMs"_s].toInt(), 5);
    QCOMPARE(first[u"receiptLatencyMs"_s].toInt(), 15);
    QCOMPARE(first[u"ackLatencyMs"_s].toInt(), 895);
    QCOMPARE(first[u"receiptResult"_s].toString(), u"met"_s);
    QCOMPARE(first[u"ackResult"_s].toString(), u"met"_s);
    QCOMPARE(first[u"failed"_s].toBool(), false);
    QVERIFY(first[u"quittime"_s].isString());
    const QJsonObject second = messages[1].toObject();
    QVERIFY(second[u"ack"_s].isNull());
    QVERIFY(second[u"ackLatencyMs"_s].isNull());
    QCOMPARE(second[u"ackResult"_s].toString(), u"missed"_s);
    QCOMPARE(second[u"failed"_s].toBool(), true);
    QCOMPARE(messages[2].toObject()[u"acks"_s].toInt(), 2);

    const QJsonArray findings = root[u"findings"_s].toArray();
    QCOMPARE(findings.size(), 2);
    QCOMPARE(findings[0].toObject()[u"name"_s].toString(), u"duplicate-ack"_s);
    QCOMPARE(findings[1].toObject()[u"name"_s].toString(), u"unknown-trid"_s);
    QCOMPARE(findings[1].toObject()[u"trid"_s].toInt(), 99);
    QCOMPARE(root[u"findingCounts"_s].toObject()[u"duplicate-ack"_s].toInt(), 1);
    QCOMPARE(root[u"findingCounts"_s].toObject().size(), kFindingCount);

    const QJsonObject receipt = root[u"statistics"_s].toObject()[u"receipt"_s].toObject();
    QCOMPARE(receipt[u"count"_s].toInt(), 3);
    QCOMPARE(receipt[u"min"_s].toInt(), 15);
    QCOMPARE(receipt[u"p99"_s].toInt(), 15);
    QCOMPARE(root[u"statistics"_s].toObject()[u"ack"_s].toObject()[u"max"_s].toInt(), 945);
    QCOMPARE(root[u"polls"_s].toObject()[u"roundTripsMs"_s].toArray(), QJsonArray{3});
    QCOMPARE(root[u"expectations"_s].toArray()[0].toObject()[u"line"_s].toInt(), 11);
    QCOMPARE(root[u"receivers"_s].toArray()[0].toObject()[u"missedDeadlines"_s].toInt(), 1);
}

void ReportsTest::summaryAndProgress() {
    SampleRun run;
    const QString summary = summaryText(run.info, run.tracker);
    QVERIFY2(summary.startsWith(u"nightly.yaml: FAILED (exit code 1)"_s), qPrintable(summary));
    QVERIFY(summary.contains(u"3 composed, 3 sent, 3 receipted, 2 acknowledged, 1 missed a deadline"_s));
    QVERIFY(summary.contains(u"finding duplicate-ack: 1"_s));
    QVERIFY(summary.contains(u"receipt latency count 3  min 15  p50 15  p95 15  p99 15  max 15 ms"_s));
    QCOMPARE(progressLine(run.tracker, run.tracker.startMs() + 1234),
             u"sent 3 / receipted 3 / acknowledged 2  1.2 s"_s);
}

QTEST_GUILESS_MAIN(ReportsTest)
#include "test_reports.moc"
