// The command line: every option of a run, a record and a merge, and a usage error (exit code
// 2) for everything else; the overrides laid over a scenario.

#include "CommandLine.h"
#include "ScenarioReader.h"

#include <QTest>

using namespace Qt::StringLiterals;
using namespace veltra::runner;

// Feeds argument lists to parseCommandLine and checks which side of the returned variant comes
// back, Options or UsageError, and what it holds. Accepted and refused command lines stand in data
// tables, one row per case, run by the slot that has the table's name without _data. The override
// test goes one step further: it hands parsed options to applyOptions together with a scenario
// read from text, so parsing and overriding are tested as a chain. applyOptions changes the
// scenario in place, and a later check there builds on what an earlier call left behind.
Q_DECLARE_METATYPE(veltra::runner::Action)

class CommandLineTest : public QObject {
    Q_OBJECT

private slots:
    void everyOptionOfARun();
    void actions_data();
    void actions();
    void usageErrors_data();
    void usageErrors();
    void helpNamesEveryOption();
    void overridesOverAScenario();
};

// Mixes both spellings of a value in one list, as the next argument and as NAME=VALUE, and checks
// the units the numbers come back in. The rate is held per second, so 30/min gives 30 / 60 = 0.5;
// the duration is held in milliseconds, so 2min gives 2 * 60 * 1000 = 120000.
void CommandLineTest::everyOptionOfARun() {
    const auto r = parseCommandLine({u"--nsl"_s, u"10.0.0.1:16002"_s, u"--key-file=k.key"_s, u"--junit"_s,
                                     u"j.xml"_s, u"--json"_s, u"r.json"_s, u"--outbox"_s, u"o.db"_s, u"-q"_s,
                                     u"--receivers"_s, u"1000"_s, u"--rate"_s, u"30/min"_s, u"--duration"_s,
                                     u"2min"_s, u"--first-receiver"_s, u"5000"_s, u"run.yaml"_s});
    QVERIFY(std::holds_alternative<Options>(r));
    const Options& o = std::get<Options>(r);
    QVERIFY(o.action == Action::Run);
    QCOMPARE(o.scenario, u"run.yaml"_s);
    QCOMPARE(o.nsl, u"10.0.0.1:16002"_s);
    QCOMPARE(o.keyFile, u"k.key"_s);
    QCOMPARE(o.junit, u"j.xml"_s);
    QCOMPARE(o.json, u"r.json"_s);
    QCOMPARE(o.outbox, u"o.db"_s);
    QVERIFY(o.quiet);
    QCOMPARE(o.receivers, std::optional<qint64>(1000));
    QCOMPARE(o.rate, std::optional<double>(0.5));
    QCOMPARE(o.durationMs, std::optional<qint64>(120000));
    QCOMPARE(o.firstReceiver, std::optional<qint64>(5000));

    // A rate without a unit counts per second, so 250 stays 250. Had the parser refused it,
    // std::get would throw and the test would fail here.
    const auto bare = parseCommandLine({u"--rate"_s, u"250"_s, u"x.yaml"_s});
    QCOMPARE(std::get<Options>(bare).rate, std::optional<double>(250));
}

void CommandLineTest::actions_data() {
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<Action>("action");
    QTest::newRow("run") << QStringList{u"a.yaml"_s} << Action::Run;
    QTest::newRow("check") << QStringList{u"--check"_s, u"a.yaml"_s} << Action::Check;
    QTest::newRow("record") << QStringList{u"--record-from"_s, u"aesinternal.db"_s} << Action::Record;
    QTest::newRow("help") << QStringList{u"-h"_s} << Action::Help;
    // Two plain arguments are a usage error on their own, as the "two scenarios" row shows; with
    // --help among them the result is Help.
    QTest::newRow("help wins over errors elsewhere")
        << QStringList{u"--help"_s, u"a"_s, u"b"_s} << Action::Help;
    QTest::newRow("version") << QStringList{u"--version"_s} << Action::Version;
    QTest::newRow("merge") << QStringList{u"merge"_s, u"a.json"_s, u"b.json"_s, u"--json"_s, u"all.json"_s}
                           << Action::Merge;
    // After a bare -- an argument is no longer read as an option, so a file name that begins with
    // a dash reaches the scenario field.
    QTest::newRow("scenario after --") << QStringList{u"--"_s, u"-odd.yaml"_s} << Action::Run;
}

void CommandLineTest::actions() {
    QFETCH(QStringList, args);
    QFETCH(Action, action);
    const auto r = parseCommandLine(args);
    // Looks for the error first, so that an unexpected refusal fails with the parser's own
    // message; std::get<Options> would throw and lose that text.
    if (const auto* error = std::get_if<UsageError>(&r))
        QFAIL(qPrintable(error->message));
    const Options& o = std::get<Options>(r);
    QVERIFY(o.action == action);
    if (action == Action::Merge) {
        QCOMPARE(o.mergeInputs, (QStringList{u"a.json"_s, u"b.json"_s}));
        QCOMPARE(o.json, u"all.json"_s);
    }
    // contains compares whole arguments, so --check or --json does not match and only the row with
    // a bare -- gets here.
    if (args.contains(u"--"_s))
        QCOMPARE(o.scenario, u"-odd.yaml"_s);
}

void CommandLineTest::usageErrors_data() {
    QTest::addColumn<QStringList>("args");
    // Only a part of the message is compared: the wording around it may change, but the option or
    // the reason has to stay in it.
    QTest::addColumn<QString>("fragment");
    QTest::newRow("nothing") << QStringList{} << u"no scenario given"_s;
    QTest::newRow("two scenarios") << QStringList{u"a.yaml"_s, u"b.yaml"_s} << u"one scenario per run"_s;
    QTest::newRow("unknown option") << QStringList{u"--fast"_s, u"a.yaml"_s} << u"unknown option --fast"_s;
    QTest::newRow("missing value") << QStringList{u"a.yaml"_s, u"--junit"_s} << u"--junit needs a value"_s;
    // An empty value after the equals sign is refused with the same words as a value that is
    // absent.
    QTest::newRow("empty value") << QStringList{u"--json="_s, u"a.yaml"_s} << u"--json needs a value"_s;
    QTest::newRow("value for a flag") << QStringList{u"--check=yes"_s, u"a.yaml"_s} << u"takes no value"_s;
    QTest::newRow("option twice") << QStringList{u"--nsl"_s, u"a:1"_s, u"--nsl"_s, u"b:2"_s, u"a.yaml"_s}
                                  << u"--nsl is given twice"_s;
    QTest::newRow("bad nsl") << QStringList{u"--nsl"_s, u"localhost"_s, u"a.yaml"_s}
                             << u"--nsl expects HOST:PORT"_s;
    QTest::newRow("receivers zero") << QStringList{u"--receivers"_s, u"0"_s, u"a.yaml"_s}
                                    << u"--receivers expects a whole number from 1"_s;
    // Digits are decimal only: 0x10 must not be taken for 16.
    QTest::newRow("receivers hex") << QStringList{u"--receivers"_s, u"0x10"_s, u"a.yaml"_s}
                                   << u"--receivers"_s;
    QTest::newRow("rate per hour") << QStringList{u"--rate"_s, u"5/h"_s, u"a.yaml"_s} << u"--rate expects"_s;
    // Unlike --rate, which accepts a bare number, a duration has to carry its unit.
    QTest::newRow("duration without unit")
        << QStringList{u"--duration"_s, u"60"_s, u"a.yaml"_s} << u"--duration expects"_s;
    // The expected message comes from --first-receiver, so -1 has to be consumed as its value and
    // not be reported as an unknown option.
    QTest::newRow("first receiver negative")
        << QStringList{u"--first-receiver"_s, u"-1"_s, u"a.yaml"_s} << u"--first-receiver expects"_s;
    QTest::newRow("record with scenario")
        << QStringList{u"--record-from"_s, u"a.db"_s, u"a.yaml"_s} << u"takes no scenario"_s;
    QTest::newRow("record with junit")
        << QStringList{u"--record-from"_s, u"a.db"_s, u"--junit"_s, u"j.xml"_s} << u"no other option"_s;
    // --json takes o.json as its value, which leaves no input to merge.
    QTest::newRow("merge without inputs")
        << QStringList{u"merge"_s, u"--json"_s, u"o.json"_s} << u"at least one JSON report"_s;
    QTest::newRow("merge without output")
        << QStringList{u"merge"_s, u"a.json"_s} << u"--json OUT or --junit OUT"_s;
    QTest::newRow("merge with nsl") << QStringList{u"merge"_s, u"a.json"_s, u"--json"_s,
                                                   u"o"_s,     u"--nsl"_s,  u"a:1"_s}
                                    << u"not --nsl"_s;
}

void CommandLineTest::usageErrors() {
    QFETCH(QStringList, args);
    QFETCH(QString, fragment);
    const auto r = parseCommandLine(args);
    QVERIFY(std::holds_alternative<UsageError>(r));
    QVERIFY2(std::get<UsageError>(r).message.contains(fragment), qPrintable(std::get<UsageError>(r).message));
}

void CommandLineTest::helpNamesEveryOption() {
    const QString help = helpText();
    for (const char* option :
         {"--nsl HOST:PORT", "--key-file FILE", "--junit FILE", "--json FILE", "--outbox FILE", "--check",
          "--record-from DB", "-q, --quiet", "-h, --help", "--version", "--receivers N", "--rate R",
          "--duration D", "--first-receiver K", "merge A.json"})
        QVERIFY2(help.contains(QLatin1StringView(option)), option);
    // The blanks on both sides tie the match to a digit standing alone, so a digit inside a longer
    // number or word does not count as an exit code.
    for (const char* code : {"  0  ", "  1  ", "  2  ", "  3  "})
        QVERIFY2(help.contains(QLatin1StringView(code)), code);
    QVERIFY(versionText().startsWith(u"veltra-aes-run "_s));
}

void CommandLineTest::overridesOverAScenario() {
    const QByteArray steps = "steps: [connect]\n";
    const QByteArray load = "load: {receivers: 10, rate: 5/s, duration: 10s, message: {kind: event}}\n";
    // Gives the parsed options by value; a list the parser refuses makes std::get throw, so a
    // typing error in this test cannot pass unnoticed.
    const auto options = [](const QStringList& args) { return std::get<Options>(parseCommandLine(args)); };

    Scenario s = readScenarioText(steps, u"s.yaml"_s, u"/d"_s);
    // applyOptions returns an empty optional on success and a message on failure. value_or turns
    // success into an empty string, which does not contain the fragment, so a missing error fails
    // the check.
    QCOMPARE(applyOptions(s, options({u"s.yaml"_s})).value_or(QString()).contains(u"no NSL to connect to"_s),
             true);
    QCOMPARE(applyOptions(s, options({u"--nsl"_s, u"h:9"_s, u"--key-file"_s, u"/k/nsl.key"_s, u"s.yaml"_s})),
             std::optional<QString>());
    QCOMPARE(s.nsl.text(), u"h:9"_s);
    QCOMPARE(s.keyFile, u"/k/nsl.key"_s);
    // s still has the address set by the call before, so the lack of an NSL cannot be the
    // complaint; what remains is that s has steps and no load.
    QVERIFY(applyOptions(s, options({u"--receivers"_s, u"3"_s, u"s.yaml"_s}))
                .value_or(QString())
                .contains(u"apply to a scenario with load:"_s));

    // The overrides differ from the values in the text (10 receivers, 5/s, 10s), so a field that
    // was left alone would show: they become 3, 2.0 per second and 60000 ms.
    Scenario l = readScenarioText("nsl: h:1\n" + load, u"l.yaml"_s, u"/d"_s);
    QCOMPARE(applyOptions(l, options({u"--receivers"_s, u"3"_s, u"--rate"_s, u"2/s"_s, u"--duration"_s,
                                      u"1min"_s, u"l.yaml"_s})),
             std::optional<QString>());
    QCOMPARE(l.load->receivers, qint64(3));
    QCOMPARE(l.load->ratePerSecond, 2.0);
    QCOMPARE(l.load->durationMs, qint64(60000));
}

QTEST_GUILESS_MAIN(CommandLineTest)
#include "test_commandline.moc"
