// The reports: JUnit XML that parses back with one testcase per message and per expect step,
// escaped texts, and the JSON report with its stable member names; both streamed to their files
// in the very bytes the whole-document builders gave.

#include "Duration.h"
#include "JsonStreamWriter.h"
#include "ManualClock.h"
#include "MessageSpec.h"
#include "ReportMerge.h"
#include "ReportReference.h"
#include "Reports.h"
#include "Statistics.h"
#include "Tminijson.h"

#include <QBuffer>
#include <QDir>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>
#include <QTest>
#include <QXmlStreamReader>
#include <QXmlStreamWriter>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace Qt::StringLiterals;
using namespace veltra::runner;
using veltra::test::ManualClock;
namespace reference = veltra::test::reference;

namespace {

// Builds runs on a manual clock, turns them into reports and compares these with expected texts,
// with parsed members or byte for byte with a reference. SampleRun and OddLoadRun feed a
// MessageTracker in their constructors and call finish() before they take the exit code, so a test
// can use them at once. parseJUnit turns the XML back into a Suite of TestCase entries in document
// order, which the tests address by index. The streaming tests rely on the fact that a fixed clock
// gives the same report each time.
struct TestCase {
    QString name;
    QString classname;
    QString failure; // the failure's text, empty when it passed
    QString failureMessage;
};

struct Suite {
    QMap<QString, QString> attributes;
    std::vector<TestCase> cases;
    // Counted apart from the cases, so that a test can tell an empty suite from none at all; it
    // stays 0 when the XML does not parse.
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
            // All suites share one map, so with several suites a later one would overwrite the
            // attributes of an earlier one. The documents read here have one.
            for (const QXmlStreamAttribute& a : r.attributes())
                s.attributes.insert(a.name().toString(), a.value().toString());
        } else if (r.name() == u"testcase"_s) {
            s.cases.push_back({r.attributes().value(u"name"_s).toString(),
                               r.attributes().value(u"classname"_s).toString(), QString(), QString()});
        } else if (r.name() == u"failure"_s) {
            // A failure belongs to the testcase opened last, so there must be one. The attribute
            // is read first, because readElementText moves the reader on to the end tag.
            s.cases.back().failureMessage = r.attributes().value(u"message"_s).toString();
            s.cases.back().failure = r.readElementText();
        }
    }
    if (r.hasError())
        qWarning("%s", qPrintable(r.errorString()));
    // A partly parsed document is thrown away whole, so the callers' check for one suite also
    // proves that the XML was well formed.
    return r.hasError() ? Suite{} : s;
}

// A run of three messages: 1 answered in time, 2 never acknowledged, 3 acknowledged twice; an
// acknowledgement for a transport id never sent; two expect steps, one failed.
struct SampleRun {
    // The clock must be declared before the tracker, which is constructed with it; members are
    // initialised in the order of their declaration.
    ManualClock clock;
    MessageTracker tracker{clock};
    RunInfo info;

    SampleRun() {
        const qint64 t0 = tracker.startMs();
        // The first deadline is for the receipt, the second for the acknowledgement, both in
        // milliseconds.
        const quint32 event = tracker.addTemplate(3, u"4711"_s, {2000, 10000});
        const quint32 odd = tracker.addTemplate(5, u"<&\"\x01>"_s, {2000, 10000});
        const QString quittime = veltra::Tminijson::dateTimeText(clock.now());
        for (qint32 trid = 1; trid <= 3; ++trid) {
            tracker.stored(0, trid, trid == 3 ? odd : event, t0);
            // Sent 5 ms after the start and receipted at 20 ms, so each of the three receipt
            // latencies is 15 ms. Latencies count from sending, not from storing.
            tracker.sent(0, trid, t0 + 5);
            tracker.receipt(0, trid, t0 + 20, u"{\"cmd\":103,\"trid\":"_s % QString::number(trid) % u'}');
        }
        // The raw frame is passed along with the acknowledgement; the reports quote it as the text
        // of a finding.
        const auto ack = [&](qint32 trid, qint64 t) {
            tracker.ack(0, trid, t, clock.now(),
                        u"{\"cmd\":104,\"trid\":"_s % QString::number(trid) % u",\"quittime\":\""_s %
                            quittime % u"\"}"_s);
        };
        // Message 1 takes 900 - 5 = 895 ms. Message 2 is left out on purpose, message 3 counts
        // with its first time, 950 - 5 = 945 ms, and its second acknowledgement becomes a finding,
        // as does the one for id 99.
        ack(1, t0 + 900);
        ack(3, t0 + 950);
        ack(3, t0 + 960);
        ack(99, t0 + 970);
        tracker.pollSent(0, t0);
        tracker.pollAnswered(0, t0 + 3, 3);
        // The pair is the step's line and column in the scenario; the flag after the text says
        // whether the step passed, and the reason follows it.
        tracker.addExpectation(
            {5, {11, 5}, u"all-acknowledged"_s, false, u"1 message missed its deadline"_s, 10000});
        tracker.addExpectation({7, {13, 5}, u"no-receiver-failure 10s"_s, true, QString(), 10000});
        // Past the acknowledgement deadline of 10 s, so finish() finds message 2 missed.
        clock.advance(20000);
        tracker.finish(clock.monotonicMs());

        info.scenario = u"nightly.yaml"_s;
        info.nsl = u"127.0.0.1:16002"_s;
        info.start = tracker.startWall();
        info.end = clock.now();
        info.exitCode = resultExitCode(tracker);
    }
};

// A load run with every kind of value the reports carry: texts that need escapes (quotes,
// backslashes, control characters, DEL), non-ASCII text with and without surrogate pairs and a
// lone surrogate, a message never sent (nulls), missed deadlines, findings with and without a
// transport id, a receiver failure, an error, receiver numbers and deadlines beyond 32 bits.
struct OddLoadRun {
    ManualClock clock;
    MessageTracker tracker{clock, {}, 3};
    RunInfo info;

    OddLoadRun() {
        const qint64 t0 = tracker.startMs();
        const QString odd = u"R{receiver} \"q\" \\ / \x01\x1f\x7f T\u00fcr \u20ac \U0001F600 \t\r\n"_s;
        // Deadlines far above the 32-bit range, to show that they are reported in full. No message
        // of this template can miss them within the 30 s of this run.
        const quint32 a = tracker.addTemplate(3, odd, {5'000'000'000'000, 9'000'000'000'000});
        QString lone = u"lone x"_s;
        // Replaces the space at index 4, so the text is lone, half a surrogate pair and x, which
        // is not valid UTF-16.
        lone[4] = QChar(char16_t(0xD800));
        const quint32 b = tracker.addTemplate(5, lone, {2000, 10000});
        for (quint32 rec = 0; rec < 3; ++rec)
            tracker.linkUp(rec, t0);
        tracker.stored(0, 1, a, t0);
        tracker.sent(0, 1, t0 + 3);
        tracker.receipt(0, 1, t0 + 40, QString());
        tracker.ack(0, 1, t0 + 70, clock.now(), QString());
        tracker.stored(1, 1, b, t0 + 1);
        // Sent but neither receipted nor acknowledged. Its template has the short deadlines, so
        // this one is missed at 30 s.
        tracker.sent(1, 1, t0 + 2);
        // The id need not follow on from 1: this receiver's first message has id 7.
        tracker.stored(2, 7, a, t0 + 5); // never sent
        tracker.undecodable(2, t0 + 9, u"bad \x02 frame \u00e4"_s);
        tracker.receiverFailure(1, t0 + 7000);
        // Two receivers are polled, with round trips of 4 and 9 ms, so the list of round trips has
        // more than one entry.
        tracker.pollSent(0, t0);
        tracker.pollAnswered(0, t0 + 4, 4);
        tracker.pollSent(2, t0);
        tracker.pollAnswered(2, t0 + 9, 9);
        clock.advance(30000);
        tracker.finish(clock.monotonicMs());
        info.scenario = u"load \"odd\" \u00fc.yaml"_s;
        info.nsl = u"127.0.0.1:16002"_s;
        info.load = true;
        info.firstReceiver = 9'000'000'000;
        info.start = tracker.startWall();
        info.end = clock.now();
        info.exitCode = resultExitCode(tracker);
        // Set after the exit code was taken, so the code reflects what the tracker saw and not
        // this text.
        info.error = u"outbox \"full\"\n\x01"_s;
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
    void streamedReportsKeepTheirBytes_data();
    void streamedReportsKeepTheirBytes();
    void writerWritesQtsBytesForAnyValue_data();
    void writerWritesQtsBytesForAnyValue();
    void reportFileIsReplacedOnlyWhenComplete();
    void mergedReportKeepsItsBytes();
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
    // The order is part of the check: the messages by id, then the expect steps, and at the end
    // one case for answers that belong to no message. XML 1.0 cannot carry the control character,
    // so the name shows it as the four characters \x01.
    const QStringList expected{u"trid 1 event 4711"_s,
                               u"trid 2 event 4711"_s,
                               u"trid 3 make-event <&\"\x01>"_s.replace(QChar(1), u"\\x01"_s),
                               u"step 5 expect all-acknowledged (line 11)"_s,
                               u"step 7 expect no-receiver-failure 10s (line 13)"_s,
                               u"nsl answers"_s};
    QCOMPARE(names, expected);
    // Message 2 missed its deadline, message 3 was acknowledged twice, step 5 failed, and id 99
    // counts against the NSL case: 4 of 6.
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
    // The attribute holds just the first line of the failure text.
    QCOMPARE(s.cases[5].failureMessage, s.cases[5].failure.section(u'\n', 0, 0));
}

void ReportsTest::junitEscapesEveryText() {
    ManualClock clock;
    MessageTracker tracker(clock);
    // Markup characters, both kinds of quotes, two control characters, the noncharacter FFFE, a
    // line break and the end mark of a CDATA section in one text.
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
    // What XML can express comes back unchanged after parsing; the three characters it cannot hold
    // appear as readable \x escapes.
    const QString visible = u"a<b>&\"c'\\x02\\x1f\\xfffe\n]]>"_s;
    // There is no message here, so the cases are the expect step, the NSL answers and, because
    // info.error is set, one named run.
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
    // The end time is passed directly and the clock stays where it is. At 20 s the second
    // receiver's message is overdue for both deadlines.
    tracker.finish(t0 + 20000);
    RunInfo info;
    info.scenario = u"load.yaml"_s;
    info.load = true;
    info.firstReceiver = 500;
    const Suite s = parseJUnit(junitXml(info, tracker));
    QStringList names;
    for (const TestCase& c : s.cases)
        names << c.name;
    // The cases of the receivers follow after those of the messages. Numbers start at 500, both in
    // the case names and in the ids made from the {receiver} placeholder.
    QCOMPARE(names, (QStringList{u"trid 1 event R500"_s, u"trid 1 event R501"_s, u"nsl answers"_s,
                                 u"receiver 500"_s, u"receiver 501"_s}));
    QVERIFY(s.cases[3].failure.isEmpty());
    // Messages are counted, not deadlines: this one missed both receipt and acknowledgement and is
    // still 1 of 1.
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
    // Each name is checked by itself, so a failure says which member is gone. Readers of the
    // report depend on these names.
    for (const QString& m : members)
        QVERIFY2(root.contains(m), qPrintable(m));
    QCOMPARE(root[u"format"_s].toString(), u"veltra-aes-run report 1"_s);
    QCOMPARE(root[u"exitCode"_s].toInt(), 1);
    QCOMPARE(root[u"passed"_s].toBool(), false);
    QCOMPARE(root[u"mode"_s].toString(), u"steps"_s);
    // The fixed start time of the manual clock; a real clock would make this check impossible.
    QVERIFY(root[u"start"_s].toString().startsWith(u"2024-05-06T12:00:00"_s));

    const QJsonArray messages = root[u"messages"_s].toArray();
    QCOMPARE(messages.size(), 3);
    const QJsonObject first = messages[0].toObject();
    QCOMPARE(first[u"trid"_s].toInt(), 1);
    QCOMPARE(first[u"kind"_s].toString(), u"event"_s);
    QCOMPARE(first[u"id"_s].toString(), u"4711"_s);
    QCOMPARE(first[u"name"_s].toString(), u"trid 1 event 4711"_s);
    // Counted from the start of the run. The latencies below count from this moment: 20 - 5 = 15
    // and 900 - 5 = 895.
    QCOMPARE(first[u"sentMs"_s].toInt(), 5);
    QCOMPARE(first[u"receiptLatencyMs"_s].toInt(), 15);
    QCOMPARE(first[u"ackLatencyMs"_s].toInt(), 895);
    QCOMPARE(first[u"receiptResult"_s].toString(), u"met"_s);
    QCOMPARE(first[u"ackResult"_s].toString(), u"met"_s);
    QCOMPARE(first[u"failed"_s].toBool(), false);
    QVERIFY(first[u"quittime"_s].isString());
    const QJsonObject second = messages[1].toObject();
    // A time that does not exist is null, not 0, because 0 would be a valid latency.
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
    // There is an entry for every kind of finding, also for those that did not occur, so a reader
    // need not tell a missing count from a zero.
    QCOMPARE(root[u"findingCounts"_s].toObject().size(), kFindingCount);

    const QJsonObject receipt = root[u"statistics"_s].toObject()[u"receipt"_s].toObject();
    QCOMPARE(receipt[u"count"_s].toInt(), 3);
    QCOMPARE(receipt[u"min"_s].toInt(), 15);
    QCOMPARE(receipt[u"p99"_s].toInt(), 15);
    // 950 - 5 for message 3. Had its duplicate at 960 counted, this would be 955.
    QCOMPARE(root[u"statistics"_s].toObject()[u"ack"_s].toObject()[u"max"_s].toInt(), 945);
    QCOMPARE(root[u"polls"_s].toObject()[u"roundTripsMs"_s].toArray(), QJsonArray{3});
    QCOMPARE(root[u"expectations"_s].toArray()[0].toObject()[u"line"_s].toInt(), 11);
    // Message 2 alone: receipted in time, its acknowledgement missed.
    QCOMPARE(root[u"receivers"_s].toArray()[0].toObject()[u"missedDeadlines"_s].toInt(), 1);
}

void ReportsTest::summaryAndProgress() {
    SampleRun run;
    const QString summary = summaryText(run.info, run.tracker);
    QVERIFY2(summary.startsWith(u"nightly.yaml: FAILED (exit code 1)"_s), qPrintable(summary));
    // Two messages were acknowledged although four acknowledgements came in: the duplicate and the
    // one for the unknown id do not count.
    QVERIFY(summary.contains(u"3 composed, 3 sent, 3 receipted, 2 acknowledged, 1 missed a deadline"_s));
    QVERIFY(summary.contains(u"finding duplicate-ack: 1"_s));
    QVERIFY(summary.contains(u"receipt latency count 3  min 15  p50 15  p95 15  p99 15  max 15 ms"_s));
    // The elapsed 1234 ms are shown with one decimal.
    QCOMPARE(progressLine(run.tracker, run.tracker.startMs() + 1234),
             u"sent 3 / receipted 3 / acknowledged 2  1.2 s"_s);
}

void ReportsTest::streamedReportsKeepTheirBytes_data() {
    QTest::addColumn<int>("run");
    QTest::newRow("steps run") << 0;
    QTest::newRow("load run with odd texts, nulls and failures") << 1;
    QTest::newRow("run without anything: empty arrays") << 2;
}

void ReportsTest::streamedReportsKeepTheirBytes() {
    QFETCH(int, run);
    SampleRun steps;
    OddLoadRun load;
    ManualClock clock;
    // A tracker with no receivers, so that even the list of receivers is empty.
    MessageTracker empty(clock, {}, 0);
    RunInfo emptyInfo;
    // All choices are objects of the same type, so the reference binds to one of them without a
    // copy; they live until the end of the test.
    const MessageTracker& tracker = run == 0 ? steps.tracker : run == 1 ? load.tracker : empty;
    const RunInfo& info = run == 0 ? steps.info : run == 1 ? load.info : emptyInfo;

    const QByteArray json = jsonReport(info, tracker);
    // The reference builds the whole document at once. Equal bytes mean that a tool which reads
    // the reports sees no difference.
    QCOMPARE(json, reference::jsonReport(info, tracker));
    const QByteArray xml = junitXml(info, tracker);
    QCOMPARE(xml, reference::junitXml(info, tracker));

    // Through a small buffer and a file the bytes are the same.
    QTemporaryDir dir;
    const QString path = dir.filePath(u"report.json"_s);
    QCOMPARE(writeReportFile(path, [&](QIODevice& out) { return writeJsonReport(out, info, tracker); }),
             QString());
    QFile f(path);
    QVERIFY(f.open(QIODevice::ReadOnly));
    QCOMPARE(f.readAll(), json);
    QByteArray small;
    QBuffer buffer(&small);
    buffer.open(QIODevice::WriteOnly);
    {
        // 64 bytes are far less than the report, so the writer has to empty its buffer many times
        // in mid document. The block ends the writer's life before the bytes are compared.
        JsonStreamWriter w(&buffer, 64);
        w.value(QJsonDocument::fromJson(json).object());
    }
    QCOMPARE(small, json);
}

void ReportsTest::writerWritesQtsBytesForAnyValue_data() {
    QTest::addColumn<QByteArray>("json");
    // Values at the limits of number types: 12345678901234567890 does not fit a signed 64-bit
    // integer, -9223372036854775808 just does, and 9007199254740993 is 2^53 + 1, which a double
    // cannot hold.
    QTest::newRow("numbers as read") << QByteArray(
        R"({"a": [1000000, 1e6, 1.5, -0.25, 1e-7, 12345678901234567890, -9223372036854775808,)"
        R"( 9007199254740993, 0, -0, 1.7976931348623157e308]})");
    // Empty containers at several depths, an empty key, and keys that are not in sorted order in
    // the text; QJsonObject keeps them sorted.
    QTest::newRow("nested and empty") << QByteArray(
        R"({"z": {}, "a": [[], {}, [[{}]], {"b": {"c": []}}], "": null, "t": true, "f": false})");
    // These are raw strings, so the JSON parser and not the C++ compiler resolves the escapes.
    // They cover surrogate halves in keys and values, and characters on both sides of the UTF-8
    // length limits, such as 07ff with two bytes and 0800 with three.
    QTest::newRow("texts") << QByteArray(
        R"({"k\"\\\u0001\u00e4\ud83d\ude00": "\u0000\u0008\u000c\n\r\t\u001f\u007f/\u20ac\ud83d\ude00 \ud800 x\udc00",)"
        R"( "\ud800": ["\ud800\ud800", "\udfff"], "plain \u0001\u00e4": "\u0000\b\f\n\r\t\u001f\u007f\"\\/\u00e4\u07ff\u0800\uffff"})");
}

void ReportsTest::writerWritesQtsBytesForAnyValue() {
    QFETCH(QByteArray, json);
    QJsonParseError error;
    const QJsonDocument doc = QJsonDocument::fromJson(json, &error);
    QCOMPARE(error.error, QJsonParseError::NoError);
    QByteArray ours;
    QBuffer buffer(&ours);
    buffer.open(QIODevice::WriteOnly);
    {
        // With 16 bytes a single text can be longer than the buffer, so escapes and multi-byte
        // characters meet its end.
        JsonStreamWriter w(&buffer, 16);
        w.value(QJsonValue(doc.object()));
    }
    // Qt's own output is the measure here, so no expected text has to be kept by hand.
    QCOMPARE(ours, doc.toJson(QJsonDocument::Indented));

    // Doubles written as such, as Qt writes a double put into an object.
    for (const double d : {1e6, 1.5, 0.1, -2.5e-8, 1e300, 9.3e18, -9.3e18, 4503599627370497.0, qQNaN(),
                           qInf(), -qInf(), -0.0}) {
        QByteArray bytes;
        QBuffer b(&bytes);
        b.open(QIODevice::WriteOnly);
        {
            // Among these values, 9.3e18 lies outside the signed 64-bit range, so it must not be
            // turned into an integer, and NaN and the infinities have no JSON number; Qt writes
            // null for them.
            JsonStreamWriter w(&b);
            w.beginObject();
            w.member("d"_L1, d);
            w.endObject();
        }
        QCOMPARE(bytes, QJsonDocument(QJsonObject{{u"d"_s, d}}).toJson(QJsonDocument::Indented));
    }
}

void ReportsTest::reportFileIsReplacedOnlyWhenComplete() {
    QTemporaryDir dir;
    const QString path = dir.filePath(u"out.json"_s);
    const auto writeText = [](const QByteArray& text) {
        // The text is captured by value because the returned function runs after writeText has
        // ended. It reports success when all bytes were taken.
        return [text](QIODevice& out) { return out.write(text) == text.size(); };
    };
    QCOMPARE(writeReportFile(path, writeText("first\n")), QString());

    // A write that fails half way keeps the earlier report and leaves no temporary file.
    const QString why = writeReportFile(path, [](QIODevice& out) {
        out.write("half");
        return false;
    });
    // A null string means success, so any other return value is a reason for failure.
    QVERIFY(!why.isNull());
    QFile f(path);
    QVERIFY(f.open(QIODevice::ReadOnly));
    QCOMPARE(f.readAll(), QByteArray("first\n"));
    // The listing must hold the report alone; a temporary file left beside it would show up here.
    QCOMPARE(QDir(dir.path()).entryList(QDir::Files), QStringList{u"out.json"_s});

    // Paths that cannot be written say why, as a plain file would.
    QCOMPARE(writeReportFile(dir.filePath(u"missing/out.json"_s), writeText("x")),
             u"No such file or directory"_s);
    QCOMPARE(writeReportFile(dir.path(), writeText("x")), u"Is a directory"_s);

    // A device that refuses writes fails the writer.
    QByteArray none;
    QBuffer readOnly(&none);
    // The device is open for reading, so every write to it fails.
    readOnly.open(QIODevice::ReadOnly);
    JsonStreamWriter w(&readOnly, 64);
    w.beginArray();
    // A hundred numbers with their separators exceed the 64 bytes, so the writer meets the refusal
    // while it is still writing. The error has to be remembered until flush() reports it.
    for (int i = 0; i < 100; ++i)
        w.value(i);
    w.endArray();
    QVERIFY(!w.flush());

    // A pipe is written in place, not replaced by a file.
    const QString fifo = dir.filePath(u"fifo"_s);
    QCOMPARE(::mkfifo(QFile::encodeName(fifo).constData(), 0600), 0);
    // The reading end is opened first and without blocking, as opening a pipe for writing waits
    // until there is a reader. The eight bytes then stay in the pipe until the read below.
    const int reader = ::open(QFile::encodeName(fifo).constData(), O_RDONLY | O_NONBLOCK);
    QVERIFY(reader >= 0);
    QCOMPARE(writeReportFile(fifo, writeText("through\n")), QString());
    // Filled with zeros, so that the bytes read end in a terminator for the QByteArray built from
    // them.
    char got[16] = {};
    QCOMPARE(::read(reader, got, sizeof got), qsizetype(8));
    ::close(reader);
    QCOMPARE(QByteArray(got), QByteArray("through\n"));
    // The path must still be the pipe: had the report been put in its place by renaming, a regular
    // file would be here.
    QVERIFY(!QFileInfo(fifo).isFile());
}

void ReportsTest::mergedReportKeepsItsBytes() {
    SampleRun steps;
    OddLoadRun load;
    // Written by hand: doubles, numbers beyond 32 bits, an unknown finding name, no statistics.
    const QByteArray odd = R"({"format": "veltra-aes-run report 1", "exitCode": 2, "error": "c\u00e4\u0001",
        "start": "2024-05-06T11:00:00.000", "mode": "steps", "scenario": "x.yaml",
        "messages": [{"receiver": 77, "receiptLatencyMs": 1.5, "ackLatencyMs": 1e6, "x": [1e6, 2.5, 1e-9]}],
        "polls": {"roundTripsMs": [1e6, 2.5, 7], "sent": 12345678901234, "answered": 3},
        "findingCounts": {"zzz": 2, "duplicate-ack": 1, "Aa": 0}, "receivers": [{"receiver": 78}],
        "expectations": [{}], "findings": []})";
    // The receiver numbers do not collide: the load run starts at 9000000000 and the handwritten
    // report uses 77 and 78. The second name contains quotes, which need escaping where the merged
    // report lists its inputs.
    const std::vector<ReportInput> inputs{{u"a.json"_s, jsonReport(steps.info, steps.tracker)},
                                          {u"b \"2\".json"_s, jsonReport(load.info, load.tracker)},
                                          {u"c.json"_s, odd}};
    const MergedReports merged = mergeReports(inputs);
    QVERIFY2(merged.error.isEmpty(), qPrintable(merged.error));
    QCOMPARE(merged.json, reference::mergedJson(inputs));
}

// Runs the slots with a QCoreApplication, without a display. The class is declared in this .cpp,
// so the generated moc code has to be included after it.
QTEST_GUILESS_MAIN(ReportsTest)
#include "test_reports.moc"
