// Scenario files: every key of the format, the defaults, the kinds and their captions, numbers
// read as the window reads them, and an error with file, line and column for every bad file.

#include "Composition.h"
#include "Duration.h"
#include "KindDefaults.h"
#include "ManualClock.h"
#include "ScenarioReader.h"

#include <QTest>

using namespace Qt::StringLiterals;
using namespace veltra::runner;
using veltra::composeRow;
using veltra::MessageEntries;
using veltra::OutboxRow;

namespace {

// Works on text in memory, so no file is touched. The name s.yaml comes back in error texts, and
// /base/dir is where a relative key-file lands: nsl.key becomes /base/dir/nsl.key. Tests compare
// against both literals, so change them together.
Scenario parse(const QString& yaml) {
    return readScenarioText(yaml.toUtf8(), u"s.yaml"_s, u"/base/dir"_s);
}

// A fresh clock is made per call, so one composed row cannot influence the next.
OutboxRow compose(const MessageEntries& e) {
    const veltra::test::ManualClock clock;
    return composeRow(e, 1, clock);
}

// The outbox row the first step of a scenario (a send step) composes, as the window would.
OutboxRow composeFirstStep(const QString& yaml) {
    // The YAML must hold a steps list that begins with a send. A load scenario has no steps, and
    // front() on an empty vector is undefined. entriesOf is where the step's own fields meet the
    // scenario's defaults; the parsed step alone carries only what was written in it.
    const Scenario s = parse(yaml);
    return compose(s.entriesOf(s.steps.front()));
}

const char* kIssueExample = R"(nsl: 127.0.0.1:16002
key-file: nsl.key
deadlines: {receipt: 2s, ack: 10s}
defaults:
  id: "5078"
steps:
  - connect
  - send: {kind: event, id: "4711", event: Einbruch, line: 2}
  - send: {kind: make-state, status: pending, repeat: 10, every: 200ms}
  - wait: 3s
  - expect: all-acknowledged
  - disconnect
  - connect
  - expect: {no-receiver-failure: 10s}
  - expect: {receiver-failure: 10s}
allow: [ack-before-receipt]
)";

} // namespace

// Qt Test finds the tests through the private slots and runs a slot named X_data before X to fill
// its table. QFETCH looks a column up by name and type, so a renamed or retyped column has to
// change in both functions.
class ScenarioTest : public QObject {
    Q_OBJECT

private slots:
    void readsEveryKeyOfTheExample();
    void loadBlock();
    void badScenarios_data();
    void badScenarios();
    void durations_data();
    void durations();
    void rates_data();
    void rates();
    void kindNamesAndCaptions_data();
    void kindNamesAndCaptions();
    void sendStepComposesTheWindowsMessage_data();
    void sendStepComposesTheWindowsMessage();
    void numberFields_data();
    void numberFields();
    void nslAddresses_data();
    void nslAddresses();
    void readsAFileAndResolvesTheKeyFileBesideIt();
};

// Reads the big example key by key, then a minimal scenario that shows what applies when the
// optional keys are absent.
void ScenarioTest::readsEveryKeyOfTheExample() {
    const Scenario s = parse(QString::fromUtf8(kIssueExample));
    QCOMPARE(s.nsl.host, u"127.0.0.1"_s);
    QCOMPARE(s.nsl.port, u"16002"_s);
    QCOMPARE(s.keyFile, u"/base/dir/nsl.key"_s);
    // Durations are held in milliseconds, receipt first and ack second. The example states the
    // same values that t gets by default below, so it is the step with ack: 30s that shows a
    // written deadline replacing the default.
    QCOMPARE(s.deadlines, (Deadlines{2000, 10000}));
    // Defaults are kept as the text that was written, and unset fields stay empty optionals. They
    // are not copied into the steps while parsing.
    QCOMPARE(s.defaults[Field::Id], std::optional<QString>(u"5078"_s));
    QVERIFY(s.allow.contains(Finding::AckBeforeReceipt));
    QVERIFY(!s.allow.contains(Finding::DuplicateAck));
    QVERIFY(!s.isLoad());

    const std::vector<StepType> types{StepType::Connect, StepType::Send,   StepType::Send,
                                      StepType::Wait,    StepType::Expect, StepType::Disconnect,
                                      StepType::Connect, StepType::Expect, StepType::Expect};
    // The sizes are compared first because the loop indexes s.steps by the expected list; a
    // shorter result would otherwise be read past its end.
    QCOMPARE(s.steps.size(), types.size());
    for (std::size_t i = 0; i < types.size(); ++i)
        QVERIFY2(s.steps[i].type == types[i], qPrintable(QString::number(i)));

    const Step& event = s.steps[1];
    // The position is that of the key send, not of the dash before it: two blanks, the dash and
    // another blank put it in column 5. Lines and columns count from 1.
    QCOMPARE(event.pos, (SourcePos{8, 5}));
    // Kinds are numbered from 0 in the order routine, connection, state, event, make-state,
    // make-event, so event is 3 and make-state is 4.
    QCOMPARE(event.message.kind, 3);
    QCOMPARE(event.message[Field::Id], std::optional<QString>(u"4711"_s));
    QCOMPARE(event.message[Field::Line], std::optional<QString>(u"2"_s));
    // A send without repeat goes out once.
    QCOMPARE(event.repeat, 1);
    const Step& makeState = s.steps[2];
    QCOMPARE(makeState.message.kind, 4);
    // This is the index of the status name, with pending as 0. It is not the number written to the
    // outbox: there pending becomes 1 and restore 0, as kindNamesAndCaptions checks.
    QCOMPARE(makeState.message.status, 0);
    QCOMPARE(makeState.repeat, 10);
    QCOMPARE(makeState.everyMs, qint64(200));
    // A step that names no deadlines carries a copy of the scenario's values, so whoever runs it
    // need not look them up elsewhere.
    QCOMPARE(makeState.deadlines, s.deadlines);
    // A plain connect has no timeout of its own and gets 5 seconds.
    QCOMPARE(s.steps[0].connectTimeoutMs, qint64(5000));
    QCOMPARE(s.steps[3].waitMs, qint64(3000));
    QVERIFY(s.steps[4].expect == ExpectType::AllAcknowledged);
    QVERIFY(s.steps[7].expect == ExpectType::NoReceiverFailure);
    QCOMPARE(s.steps[7].expectMs, qint64(10000));
    QVERIFY(s.steps[8].expect == ExpectType::ReceiverFailure);

    // Without deadlines, defaults or allow; a step's own deadlines and connect timeout.
    const Scenario t = parse(u"steps:\n  - connect: {timeout: 1min}\n"
                             u"  - send: {kind: routine, deadlines: {ack: 30s}}\n"_s);
    // Leaving out nsl and key-file is accepted by the reader; the address is then unset and the
    // file name empty.
    QVERIFY(!t.nsl.isSet());
    QVERIFY(t.keyFile.isEmpty());
    QCOMPARE(t.deadlines, (Deadlines{2000, 10000}));
    QCOMPARE(t.steps[0].connectTimeoutMs, qint64(60000));
    // Deadlines are overridden one by one: the step gives only ack, so receipt stays at the
    // scenario's 2000 ms.
    QCOMPARE(t.steps[1].deadlines, (Deadlines{2000, 30000}));
}

// A load takes the place of the steps, so this scenario parses to an empty step list. The second
// half follows the load message through the defaults and the receiver number to the final entries.
void ScenarioTest::loadBlock() {
    const Scenario s = parse(u"nsl: 127.0.0.1:16002\n"
                             u"deadlines: {receipt: 2s, ack: 10s}\n"
                             u"load:\n"
                             u"  receivers: 1000\n"
                             u"  rate: 1000/s\n"
                             u"  duration: 60s\n"
                             u"  ramp: 10s\n"
                             u"  message: {kind: event, id: \"R{receiver}\", event: Einbruch}\n"_s);
    QVERIFY(s.isLoad());
    QVERIFY(s.steps.empty());
    // The reference points into s.load, so s has to outlive it.
    const LoadSpec& l = *s.load;
    QCOMPARE(l.receivers, qint64(1000));
    QCOMPARE(l.ratePerSecond, 1000.0);
    QCOMPARE(l.durationMs, qint64(60000));
    QCOMPARE(l.rampMs, qint64(10000));
    QCOMPARE(l.message.kind, 3);
    QCOMPARE(l.pos, (SourcePos{4, 3}));

    // Two steps in this order: entriesFor merges the message with the scenario's defaults and
    // those of its kind, then withReceiver puts the number in place of {receiver}. R{receiver}
    // with 17 gives R17.
    const MessageEntries e = withReceiver(entriesFor(l.message, s.defaults), 17);
    QCOMPARE(e.id, u"R17"_s);
    QCOMPARE(e.event, u"Einbruch"_s);
    QCOMPARE(e.origEvent, u"BA"_s); // the window's default for an event message
}

// A row holds a faulty scenario, the position the error must report and a piece of its message.
// The pieces that list permitted names stop after the first few, so a name added at the end of
// such a list does not break the row.
void ScenarioTest::badScenarios_data() {
    QTest::addColumn<QString>("yaml");
    QTest::addColumn<int>("line");
    QTest::addColumn<int>("column");
    QTest::addColumn<QString>("fragment");

    const QString head = u"nsl: 127.0.0.1:16002\nsteps:\n"_s;
    QTest::newRow("not YAML") << u"steps: [connect\n"_s << 2 << 1 << u"not readable as YAML"_s;
    QTest::newRow("empty") << QString() << 0 << 0 << u"the scenario is empty"_s;
    QTest::newRow("root a list") << u"- connect\n"_s << 1 << 1 << u"expected a map for the scenario"_s;
    QTest::newRow("two documents") << head + u"  - connect\n---\nsteps: [connect]\n"_s << 5 << 1
                                   << u"one scenario per file"_s;
    QTest::newRow("unknown root key") << u"nsl: a:1\nstep: [connect]\n"_s << 2 << 1
                                      << u"unknown key \"step\" in the scenario; expected one of: nsl"_s;
    // The second occurrence is reported, not the first. A repeated key is an error and does not
    // silently replace the earlier value.
    QTest::newRow("key twice") << u"nsl: a:1\nnsl: b:2\nsteps: [connect]\n"_s << 2 << 1
                               << u"the key \"nsl\" appears twice"_s;
    QTest::newRow("neither steps nor load")
        << u"nsl: a:1\n"_s << 1 << 1 << u"needs steps (one receiver) or load"_s;
    QTest::newRow("steps and load")
        << head + u"  - connect\nload: {rate: 1/s, duration: 1s, message: {kind: event}}\n"_s << 4 << 1
        << u"either steps or load, not both"_s;
    QTest::newRow("nsl without port")
        << u"nsl: localhost\nsteps: [connect]\n"_s << 1 << 6 << u"expected HOST:PORT for nsl"_s;
    QTest::newRow("nsl port 0") << u"nsl: localhost:0\nsteps: [connect]\n"_s << 1 << 6
                                << u"port 1 to 65535"_s;
    QTest::newRow("steps not a list") << u"steps: connect\n"_s << 1 << 8 << u"expected a list of steps"_s;
    QTest::newRow("no steps") << u"steps: []\n"_s << 1 << 8 << u"at least one step"_s;
    QTest::newRow("unknown step") << head + u"  - conect\n"_s << 3 << 5 << u"unknown step \"conect\""_s;
    QTest::newRow("send without value")
        << head + u"  - send\n"_s << 3 << 5 << u"the step send needs a value"_s;
    QTest::newRow("two steps in one item")
        << head + u"  - {wait: 1s, send: {kind: event}}\n"_s << 3 << 5 << u"expected one step"_s;
    QTest::newRow("unknown kind") << head + u"  - send: {kind: alarm}\n"_s << 3 << 18
                                  << u"unknown kind \"alarm\"; expected one of: routine, connection"_s;
    QTest::newRow("kind in wrong case")
        << head + u"  - send: {kind: Event}\n"_s << 3 << 18 << u"unknown kind"_s;
    // Something missing has no place of its own, so the error points to the step's name. For a
    // load it points to the start of the load map.
    QTest::newRow("no kind anywhere") << head + u"  - send: {id: \"1\"}\n"_s << 3 << 5
                                      << u"the send step needs a kind (here or in defaults)"_s;
    QTest::newRow("unknown field")
        << head + u"  - send: {kind: event, colour: red}\n"_s << 3 << 25
        << u"unknown key \"colour\" in the send step; expected one of: kind, status, id"_s;
    // The word on is taken as the text that was written, not as a YAML truth value, so the message
    // can quote it.
    QTest::newRow("unknown status") << head + u"  - send: {kind: state, status: on}\n"_s << 3 << 33
                                    << u"unknown status \"on\""_s;
    QTest::newRow("text field a list")
        << head + u"  - send: {kind: event, id: [1]}\n"_s << 3 << 29 << u"expected a text for id"_s;
    // A key with nothing after it is refused, since it could be an oversight. An empty text has to
    // be written as two quotes.
    QTest::newRow("text field empty")
        << head + u"  - send: {kind: event, event: }\n"_s << 3 << 32 << u"write \"\" for an empty one"_s;
    // The strict check is for unquoted values. The same field given as quoted text is read
    // leniently, as the row with "1,5" in sendStepComposesTheWindowsMessage_data shows: there the
    // result is 0 and no error.
    QTest::newRow("number not a number")
        << head + u"  - send: {kind: event, line: 1.5}\n"_s << 3 << 31 << u"expected a number for line"_s;
    // 2147483648 is one more than the largest signed 32-bit number. It has to be refused here,
    // because a conversion to the 32-bit column could not hold it.
    QTest::newRow("number beyond 32 bits")
        << head + u"  - send: {kind: event, line: 2147483648}\n"_s << 3 << 31 << u"within 32 bits"_s;
    // pid has the wider range of 64 bits; this value is one above its maximum, which numberFields
    // accepts.
    QTest::newRow("pid beyond 64 bits")
        << head + u"  - send: {kind: event, pid: 9223372036854775808}\n"_s << 3 << 30 << u"within 64 bits"_s;
    QTest::newRow("repeat zero") << head + u"  - send: {kind: event, repeat: 0}\n"_s << 3 << 33
                                 << u"whole number from 1"_s;
    // Unlike the message's number fields, repeat takes no quoted number: it controls the run and
    // is not a text copied from an input field.
    QTest::newRow("repeat quoted") << head + u"  - send: {kind: event, repeat: \"3\"}\n"_s << 3 << 33
                                   << u"whole number from 1"_s;
    QTest::newRow("every without unit")
        << head + u"  - send: {kind: event, every: 200}\n"_s << 3 << 32
        << u"expected a duration for every (a number with the unit ms, s or min"_s;
    // 0ms is a readable duration, as the durations test shows, so the lower limit is a check of
    // its own for every. The receipt deadline has the same limit.
    QTest::newRow("every zero") << head + u"  - send: {kind: event, every: 0ms}\n"_s << 3 << 32
                                << u"duration above 0"_s;
    // A step talks to one receiver and has no number to insert. The error names the step's
    // position, column 5, and not the column of the field with the placeholder.
    QTest::newRow("receiver placeholder in a step")
        << head + u"  - send: {kind: event, id: \"R{receiver}\"}\n"_s << 3 << 5
        << u"{receiver} is known only in the message of a load"_s;
    QTest::newRow("wait without unit")
        << head + u"  - wait: 3\n"_s << 3 << 11 << u"expected a duration for wait"_s;
    QTest::newRow("wait in hours") << head + u"  - wait: 1h\n"_s << 3 << 11 << u"not \"1h\""_s;
    QTest::newRow("unknown expectation")
        << head + u"  - expect: all-receipted\n"_s << 3 << 13 << u"unknown expectation \"all-receipted\""_s;
    QTest::newRow("expectation without time") << head + u"  - expect: {receiver-failure: soon}\n"_s << 3 << 32
                                              << u"expected a duration for receiver-failure"_s;
    QTest::newRow("unknown connect option")
        << head + u"  - connect: {wait: 5s}\n"_s << 3 << 15 << u"unknown key \"wait\" in the connect step"_s;
    QTest::newRow("unknown deadline")
        << u"deadlines: {receipt: 2s, answer: 1s}\nsteps: [connect]\n"_s << 1 << 26
        << u"unknown key \"answer\" in deadlines; expected one of: receipt, ack"_s;
    QTest::newRow("deadline zero") << u"deadlines: {receipt: 0s}\nsteps: [connect]\n"_s << 1 << 22
                                   << u"duration above 0 for the receipt deadline"_s;
    // Defaults hold message fields only. repeat belongs to a send step, and the load message
    // refuses it for the same reason.
    QTest::newRow("defaults with repeat") << u"defaults: {repeat: 2}\nsteps: [connect]\n"_s << 1 << 12
                                          << u"unknown key \"repeat\" in defaults"_s;
    QTest::newRow("unknown finding")
        << u"allow: [late-ack]\nsteps: [connect]\n"_s << 1 << 9
        << u"unknown finding \"late-ack\" in allow; expected one of: unknown-trid"_s;
    QTest::newRow("allow not a list")
        << u"allow: duplicate-ack\nsteps: [connect]\n"_s << 1 << 8 << u"expected a list of finding names"_s;
    QTest::newRow("empty key file") << u"key-file: \"\"\nsteps: [connect]\n"_s << 1 << 11
                                    << u"expected a file name for key-file"_s;
    QTest::newRow("load unknown key")
        << u"load: {rate: 1/s, duration: 1s, users: 3, message: {kind: event}}\n"_s << 1 << 33
        << u"unknown key \"users\" in load"_s;
    QTest::newRow("load rate without unit")
        << u"load: {rate: 1000, duration: 1s, message: {kind: event}}\n"_s << 1 << 14 << u"expected a rate"_s;
    QTest::newRow("load without duration")
        << u"load: {rate: 1/s, message: {kind: event}}\n"_s << 1 << 7 << u"the load needs a duration"_s;
    QTest::newRow("load without message")
        << u"load: {rate: 1/s, duration: 1s}\n"_s << 1 << 7 << u"the load needs a message"_s;
    // Both limits count as allowed, so 1 is the smallest number of receivers and 100000 the
    // largest.
    QTest::newRow("load receivers zero")
        << u"load: {receivers: 0, rate: 1/s, duration: 1s, message: {kind: event}}\n"_s << 1 << 19
        << u"whole number from 1 to 100000 for receivers"_s;
    QTest::newRow("load message with repeat")
        << u"load: {rate: 1/s, duration: 1s, message: {kind: event, repeat: 2}}\n"_s << 1 << 56
        << u"unknown key \"repeat\" in the load message"_s;
    QTest::newRow("load message without kind") << u"load: {rate: 1/s, duration: 1s, message: {id: x}}\n"_s
                                               << 1 << 33 << u"the load message needs a kind"_s;
}

// Checks the parts of the error and then its printed form. Only ScenarioError is caught, so an
// exception of another type leaves the slot instead of passing as a refusal.
void ScenarioTest::badScenarios() {
    QFETCH(QString, yaml);
    QFETCH(int, line);
    QFETCH(int, column);
    QFETCH(QString, fragment);
    try {
        parse(yaml);
        QFAIL("the scenario was accepted");
    } catch (const ScenarioError& e) {
        // On a mismatch the whole error is printed, because the fragment alone would not tell what
        // the reader complained about.
        QVERIFY2(e.message().contains(fragment), qPrintable(e.toString()));
        QCOMPARE(e.file(), u"s.yaml"_s);
        QCOMPARE(e.pos().line, line);
        QCOMPARE(e.pos().column, column);
        // The printed form starts with file:line:column, for example "s.yaml:3:18: ", and drops
        // both numbers when the line is 0.
        const QString where =
            line > 0 ? u"s.yaml:"_s % QString::number(line) % u':' % QString::number(column) % u": "_s
                     : u"s.yaml: "_s;
        QVERIFY2(e.toString().startsWith(where), qPrintable(e.toString()));
    }
}

// Refusal is marked by -1 and not by 0, because 0ms is a valid duration.
void ScenarioTest::durations_data() {
    QTest::addColumn<QString>("text");
    QTest::addColumn<qint64>("ms"); // -1: refused
    QTest::newRow("ms") << u"250ms"_s << qint64(250);
    QTest::newRow("s") << u"2s"_s << qint64(2000);
    QTest::newRow("min") << u"2min"_s << qint64(120000);
    QTest::newRow("fraction of s") << u"1.5s"_s << qint64(1500);
    // A fraction is accepted when it comes to whole milliseconds: 0.25 * 60000 is 15000. 1.5ms
    // does not, so it is refused and not rounded.
    QTest::newRow("fraction of min") << u"0.25min"_s << qint64(15000);
    QTest::newRow("blank before unit") << u" 3 s "_s << qint64(3000);
    QTest::newRow("zero") << u"0ms"_s << qint64(0);
    QTest::newRow("fraction of ms") << u"1.5ms"_s << qint64(-1);
    QTest::newRow("no unit") << u"200"_s << qint64(-1);
    QTest::newRow("hours") << u"1h"_s << qint64(-1);
    QTest::newRow("unit only") << u"ms"_s << qint64(-1);
    QTest::newRow("negative") << u"-1s"_s << qint64(-1);
    QTest::newRow("point without digits") << u"1.s"_s << qint64(-1);
    QTest::newRow("exponent") << u"1e3ms"_s << qint64(-1);
    QTest::newRow("upper-case unit") << u"2S"_s << qint64(-1);
    QTest::newRow("largest") << u"2147483646ms"_s << qint64(2147483646);
    // 35792 * 60000 is 2147520000, just above the largest span accepted in the row before; 35791
    // minutes would still be below it.
    QTest::newRow("too long") << u"35792min"_s << qint64(-1);
    // The number alone exceeds 64 bits, so this covers an overflow while reading the digits,
    // before the unit is applied.
    QTest::newRow("far too long") << u"99999999999999999999min"_s << qint64(-1);
}

// Also checks the way back through durationText. It need not restore the spelling, only the span,
// so 1.5s may be printed in another unit.
void ScenarioTest::durations() {
    QFETCH(QString, text);
    QFETCH(qint64, ms);
    const std::optional<qint64> got = parseDurationMs(text);
    // Refused texts end here, since there is no span to print and read back. value_or only
    // supplies a number for the failure message.
    if (ms < 0) {
        QVERIFY2(!got, qPrintable(QString::number(got.value_or(0))));
        return;
    }
    QCOMPARE(got, std::optional<qint64>(ms));
    // The printed form reads back to the same span.
    QCOMPARE(parseDurationMs(durationText(ms)), std::optional<qint64>(ms));
}

// Here 0 can mark a refusal, because a rate of zero is itself refused.
void ScenarioTest::rates_data() {
    QTest::addColumn<QString>("text");
    QTest::addColumn<double>("perSecond"); // 0: refused
    QTest::newRow("per second") << u"1000/s"_s << 1000.0;
    QTest::newRow("fraction") << u"0.2/s"_s << 0.2;
    // Rates are brought to one second: 30 / 60 is 0.5.
    QTest::newRow("per minute") << u"30/min"_s << 0.5;
    QTest::newRow("no unit") << u"1000"_s << 0.0;
    QTest::newRow("zero") << u"0/s"_s << 0.0;
    QTest::newRow("per hour") << u"5/h"_s << 0.0;
    QTest::newRow("negative") << u"-1/s"_s << 0.0;
}

void ScenarioTest::rates() {
    QFETCH(QString, text);
    QFETCH(double, perSecond);
    const std::optional<double> got = parseRatePerSecond(text);
    if (perSecond == 0) {
        QVERIFY(!got);
        return;
    }
    // Must come before the dereference below; on an empty optional that would be undefined.
    QVERIFY(got);
    // QCOMPARE compares doubles with a small tolerance, so a rate such as 0.2, which has no exact
    // binary form, does not depend on the last bit.
    QCOMPARE(*got, perSecond);
}

// Crosses 6 kinds with 2 statuses, each in two spellings, short name and caption, which makes 48
// rows. Both spellings must lead to the same command and status.
void ScenarioTest::kindNamesAndCaptions_data() {
    QTest::addColumn<QString>("kind");
    QTest::addColumn<QString>("status");
    QTest::addColumn<int>("command");
    QTest::addColumn<int>("statusField"); // -1: not written
    // names, captions and the two number tables share one index, the kind's number. A new kind
    // needs an entry at the same place in all four, and a higher loop limit.
    const QStringList names{u"routine"_s, u"connection"_s, u"state"_s,
                            u"event"_s,   u"make-state"_s, u"make-event"_s};
    const QStringList captions{
        u"Routine"_s,         u"Verbindungsmeldung"_s,       u"Zustandsänderung"_s,
        u"Ereignismeldung"_s, u"Erzeuge Zustandsänderung"_s, u"Erzeuge Ereignismeldung"_s};
    // Indexed by kind, then by status with pending first. Only connection has a command that
    // depends on the status: 3 for pending and 2 for restore.
    const int commands[6][2] = {{6, 6}, {3, 2}, {0, 0}, {0, 0}, {20, 20}, {30, 30}};
    // Only state and make-state write the status. For the other kinds a given status is accepted
    // but leaves the column unset.
    const int statuses[6][2] = {{-1, -1}, {-1, -1}, {1, 0}, {-1, -1}, {1, 0}, {-1, -1}};
    const QStringList statusNames[2] = {{u"pending"_s, u"Anstehend / Disconnect"_s},
                                        {u"restore"_s, u"Rückstellung / Connect"_s}};
    for (int k = 0; k < 6; ++k)
        for (int st = 0; st < 2; ++st)
            for (const QString& kindName : {names[k], captions[k]})
                for (const QString& statusName : statusNames[st])
                    QTest::addRow("%s / %s", qPrintable(kindName), qPrintable(statusName))
                        << kindName << statusName << commands[k][st] << statuses[k][st];
}

void ScenarioTest::kindNamesAndCaptions() {
    QFETCH(QString, kind);
    QFETCH(QString, status);
    QFETCH(int, command);
    QFETCH(int, statusField);
    const OutboxRow row =
        composeFirstStep(u"steps:\n  - send: {kind: \""_s % kind % u"\", status: \""_s % status % u"\"}\n"_s);
    QCOMPARE(row.Command, std::optional<qint32>(command));
    // An unset column must stay distinct from 0, because 0 is what restore writes. Hence the
    // comparison of optionals and not of plain numbers.
    QCOMPARE(row.Status, statusField < 0 ? std::optional<qint32>() : std::optional<qint32>(statusField));
}

// Shows which source wins for a field: the step's own value first, then the scenario's default if
// the kind has the field enabled, then the window's default for the kind.
void ScenarioTest::sendStepComposesTheWindowsMessage_data() {
    QTest::addColumn<QString>("step");
    QTest::addColumn<QString>("defaults"); // YAML map, may be empty
    QTest::addColumn<QString>("custom");
    QTest::addColumn<QString>("event");
    QTest::addColumn<QString>("origEvent");
    QTest::addColumn<int>("grund");
    // These two are variants because make-state and make-event leave the columns unset, which an
    // empty text or a 0 could not express.
    QTest::addColumn<QVariant>("orig");         // invalid: NULL
    QTest::addColumn<QVariant>("receivertype"); // invalid: NULL

    const QVariant null;
    // The window's defaults per kind.
    QTest::newRow("routine") << u"{kind: routine}"_s << QString() << u"5078"_s << QString() << QString() << 0
                             << QVariant(u"dummy"_s) << QVariant(8);
    QTest::newRow("connection") << u"{kind: connection}"_s << QString() << u"5078"_s << QString() << QString()
                                << 0 << QVariant(u"dummy"_s) << QVariant(8);
    QTest::newRow("state") << u"{kind: state}"_s << QString() << u"5078"_s << u"Einbruch"_s << QString() << 2
                           << QVariant(u"dummy"_s) << QVariant(8);
    QTest::newRow("event") << u"{kind: event}"_s << QString() << u"5078"_s << u"Einbruch"_s << u"BA"_s << 0
                           << QVariant(u"dummy"_s) << QVariant(8);
    QTest::newRow("make-state") << u"{kind: make-state}"_s << QString() << u"5078"_s << u"Einbruch"_s
                                << QString() << 2 << null << null;
    QTest::newRow("make-event") << u"{kind: make-event}"_s << QString() << u"5078"_s << u"Einbruch"_s
                                << QString() << 0 << null << null;
    // The scenario's defaults fill only fields the window enables for the kind.
    QTest::newRow("defaults where enabled")
        << u"{kind: event}"_s << u"{id: \"9\", event: Feuer, original-event: XY, line: 7}"_s << u"9"_s
        << u"Feuer"_s << u"XY"_s << 0 << QVariant(u"dummy"_s) << QVariant(8);
    // Neither default applies to a routine message. Its event is then an empty text, which is
    // still a value and not NULL.
    QTest::newRow("defaults where disabled")
        << u"{kind: routine}"_s << u"{event: Feuer, line: 7}"_s << u"5078"_s << QString() << QString() << 0
        << QVariant(u"dummy"_s) << QVariant(8);
    QTest::newRow("kind from defaults") << u"{id: \"3\"}"_s << u"{kind: state}"_s << u"3"_s << u"Einbruch"_s
                                        << QString() << 2 << QVariant(u"dummy"_s) << QVariant(8);
    // A step's own field is sent as given, whatever the kind; texts are never trimmed.
    QTest::newRow("own fields") << u"{kind: routine, id: \" 12 \", event: Feuer, line: \"$10\"}"_s
                                << u"{event: Wasser}"_s << u" 12 "_s << u"Feuer"_s << QString() << 16
                                << QVariant(u"dummy"_s) << QVariant(8);
    // The hexadecimal form also works without quotes: 0x0A is stored as 10.
    QTest::newRow("original fields") << u"{kind: event, original-message: raw, receiver-type: 0x0A}"_s
                                     << QString() << u"5078"_s << u"Einbruch"_s << u"BA"_s << 0
                                     << QVariant(u"raw"_s) << QVariant(10);
    // The result is 0 and not the kind's default of 2: an unreadable text still counts as given.
    QTest::newRow("quoted unreadable number reads 0")
        << u"{kind: state, line: \"1,5\"}"_s << QString() << u"5078"_s << u"Einbruch"_s << QString() << 0
        << QVariant(u"dummy"_s) << QVariant(8);
}

void ScenarioTest::sendStepComposesTheWindowsMessage() {
    QFETCH(QString, step);
    QFETCH(QString, defaults);
    QFETCH(QString, custom);
    QFETCH(QString, event);
    QFETCH(QString, origEvent);
    QFETCH(int, grund);
    QFETCH(QVariant, orig);
    QFETCH(QVariant, receivertype);
    // The defaults line is left out when the row has none, because a key without a value is not
    // the same as an absent key.
    const OutboxRow row =
        composeFirstStep((defaults.isEmpty() ? QString() : u"defaults: "_s % defaults % u'\n') %
                         u"steps:\n  - send: "_s % step % u'\n');
    QCOMPARE(row.Custom, std::optional<QString>(custom));
    QCOMPARE(row.Event, std::optional<QString>(event));
    QCOMPARE(row.OriginalEvent, std::optional<QString>(origEvent));
    QCOMPARE(row.Grund, std::optional<qint32>(grund));
    QCOMPARE(row.Orig, orig.isValid() ? std::optional<QString>(orig.toString()) : std::nullopt);
    QCOMPARE(row.Receivertype,
             receivertype.isValid() ? std::optional<qint32>(receivertype.toInt()) : std::nullopt);
    // No row sets these two, so they have the same default for the six kinds.
    QCOMPARE(row.Wegnum, std::optional<qint32>(1));
    QCOMPARE(row.PID, std::optional<qint64>(6755403736086333));
}

// The values go into the YAML as they stand, so the escaped quotes belong to the input and decide
// between the strict and the lenient reading.
void ScenarioTest::numberFields_data() {
    QTest::addColumn<QString>("value");
    QTest::addColumn<qint64>("pid");
    QTest::newRow("decimal") << u"12"_s << qint64(12);
    QTest::newRow("negative") << u"-1"_s << qint64(-1);
    QTest::newRow("dollar hex") << u"$10"_s << qint64(16);
    QTest::newRow("0x hex") << u"0x10"_s << qint64(16);
    QTest::newRow("largest") << u"9223372036854775807"_s << qint64(9223372036854775807);
    // Without quotes this number is an error, see badScenarios_data; as quoted text it reads as 0.
    QTest::newRow("quoted text beyond range") << u"\"9223372036854775808\""_s << qint64(0);
    // Blanks around a number are ignored, whereas a text field such as id keeps them.
    QTest::newRow("quoted with blanks") << u"\" 12 \""_s << qint64(12);
    QTest::newRow("quoted empty") << u"\"\""_s << qint64(0);
}

// Uses pid because its 64-bit range lets the largest value through unchanged.
void ScenarioTest::numberFields() {
    QFETCH(QString, value);
    QFETCH(qint64, pid);
    QCOMPARE(composeFirstStep(u"steps:\n  - send: {kind: event, pid: "_s % value % u"}\n"_s).PID,
             std::optional<qint64>(pid));
}

// An empty host marks a refusal, which is unambiguous because an address without a host is refused
// too.
void ScenarioTest::nslAddresses_data() {
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("host"); // empty: refused
    QTest::addColumn<QString>("port");
    QTest::newRow("v4") << u"127.0.0.1:16002"_s << u"127.0.0.1"_s << u"16002"_s;
    QTest::newRow("name") << u"nsl.example:1"_s << u"nsl.example"_s << u"1"_s;
    QTest::newRow("v6") << u"[::1]:16002"_s << u"::1"_s << u"16002"_s;
    // Without brackets the last colon could belong to the address or introduce the port, so the
    // text is refused and not guessed at.
    QTest::newRow("v6 without brackets") << u"::1:16002"_s << QString() << QString();
    QTest::newRow("port too big") << u"a:65536"_s << QString() << QString();
    QTest::newRow("port a name") << u"a:http"_s << QString() << QString();
    QTest::newRow("no host") << u":16002"_s << QString() << QString();
}

void ScenarioTest::nslAddresses() {
    QFETCH(QString, text);
    QFETCH(QString, host);
    QFETCH(QString, port);
    const std::optional<NslAddress> a = parseNslAddress(text);
    if (host.isEmpty()) {
        QVERIFY(!a);
        return;
    }
    QVERIFY(a);
    QCOMPARE(a->host, host);
    QCOMPARE(a->port, port);
    // The printed form must read back to an equal address. For ::1 this means text() has to put
    // the brackets back, since the bare form is refused.
    QCOMPARE(parseNslAddress(a->text()), a);
}

// The only test that goes through the file system. The temporary directory removes itself at the
// end, also when a check fails and returns early.
void ScenarioTest::readsAFileAndResolvesTheKeyFileBesideIt() {
    QTemporaryDir dir;
    const QString path = dir.filePath(u"run.yaml"_s);
    QFile f(path);
    QVERIFY(f.open(QIODevice::WriteOnly));
    f.write(kIssueExample);
    // Closing flushes the buffered text; otherwise the reader could find an empty or partial file.
    f.close();
    const Scenario s = readScenarioFile(path);
    QCOMPARE(s.file, path);
    // A relative key-file is resolved against the scenario's directory, not the current one, so a
    // scenario can be started from anywhere.
    QCOMPARE(s.keyFile, QDir(dir.path()).absoluteFilePath(u"nsl.key"_s));

    try {
        // A file that cannot be opened is reported with the same error type as bad content, with
        // the path but no line or column.
        readScenarioFile(dir.filePath(u"missing.yaml"_s));
        QFAIL("a missing file was read");
    } catch (const ScenarioError& e) {
        QVERIFY2(e.toString().startsWith(dir.filePath(u"missing.yaml"_s) % u": cannot read the scenario"_s),
                 qPrintable(e.toString()));
    }
}

// Runs without a GUI application, so no display is needed. The moc file is included below the
// class because Q_OBJECT stands in a source file and not in a header.
QTEST_GUILESS_MAIN(ScenarioTest)
#include "test_scenario.moc"
