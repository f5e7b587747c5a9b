// veltra-aes-run: scenario files against an NSL without a window. Everything it decides is in
// the runner library; this only wires it up.

#include "CommandLine.h"
#include "EndSignals.h"
#include "EpollDispatcher.h"
#include "JsonStreamWriter.h"
#include "KeyFile.h"
#include "LinkEngine.h"
#include "LoadDriver.h"
#include "MessageTracker.h"
#include "Outbox.h"
#include "OutboxRecorder.h"
#include "ReportMerge.h"
#include "Reports.h"
#include "ScenarioDriver.h"
#include "ScenarioReader.h"

#include <QCoreApplication>
#include <QFile>
#include <QTimer>

#include <cstdio>
#include <unistd.h>

using namespace Qt::StringLiterals;
using namespace veltra;
using namespace veltra::runner;

namespace {

// Flushed on each call, so that text sent to stdout and stderr keeps its order when both end in
// the same place.
void print(FILE* to, const QString& text) {
    const QByteArray bytes = text.toUtf8();
    std::fwrite(bytes.constData(), 1, std::size_t(bytes.size()), to);
    std::fflush(to);
}

int usage(const QString& message) {
    print(stderr, u"veltra-aes-run: "_s % message % u'\n');
    return toInt(ExitCode::BadUsage);
}

// A failure is printed here and returned as false; the finished handler in main turns that into
// the exit code.
bool writeFile(const QString& path, const std::function<bool(QIODevice&)>& write) {
    const QString why = writeReportFile(path, write);
    if (!why.isEmpty()) {
        print(stderr, u"veltra-aes-run: cannot write "_s % path % u": "_s % why % u'\n');
        return false;
    }
    return true;
}

} // namespace

int main(int argc, char** argv) {
    // Every stamp reads the local time; without TZ the C library looks at /etc/localtime again on
    // each reading (a stat per call, several per message). Named once, it is read once.
    if (!qEnvironmentVariableIsSet("TZ"))
        qputenv("TZ", ":/etc/localtime");
    // A load run holds thousands of sockets: the loop must not walk all of them on each wake-up.
    QCoreApplication::setEventDispatcher(new EpollDispatcher);
    // Takes over the dispatcher set above; Qt accepts one only before the application object
    // exists, so the two lines cannot be swapped.
    QCoreApplication app(argc, argv);
    const auto parsed = parseCommandLine(app.arguments().mid(1));
    // The parse result holds either an error or the options. Leaving on the error first is what
    // lets the std::get below succeed.
    if (const auto* error = std::get_if<UsageError>(&parsed))
        return usage(error->message);
    const Options& o = std::get<Options>(parsed);

    switch (o.action) {
    case Action::Help:
        print(stdout, helpText());
        return 0;
    case Action::Version:
        print(stdout, versionText() % u'\n');
        return 0;
    case Action::Record:
        try {
            QStringList skipped;
            // The scenario alone goes to stdout and the rows left out are named on stderr, so the
            // output can be redirected into a scenario file.
            print(stdout, scenarioFromRows(readOutboxFile(o.recordFrom), o.recordFrom, &skipped));
            for (const QString& s : skipped)
                print(stderr, u"veltra-aes-run: left out "_s % s % u'\n');
            return 0;
        } catch (const RecordError& e) {
            return usage(e.message());
        }
    case Action::Merge:
        return toInt(runMerge(o));
    case Action::Check:
    case Action::Run:
        break;
    }

    Scenario scenario;
    try {
        scenario = readScenarioFile(o.scenario);
    } catch (const ScenarioError& e) {
        return usage(e.toString());
    }
    // The options change the scenario just read, so this comes before the check, the key file and
    // the choice between load and single link, which all see the changed values.
    if (const std::optional<QString> error = applyOptions(scenario, o))
        return usage(*error);
    // A check ends here, before readKeyFile is called and before an engine or outbox is created.
    if (o.action == Action::Check) {
        print(stdout, o.scenario % u": ok\n"_s);
        return 0;
    }
    KeyFileResult key;
    if (!scenario.keyFile.isEmpty()) {
        key = readKeyFile(scenario.keyFile);
        if (!key.error.isEmpty())
            return usage(key.error);
    }

    // The one place a load scenario (many receivers) leaves the single-link path.
    if (scenario.isLoad()) {
        // This branch returns before the single link's engine, tracker and driver are built, so
        // the outbox opening below does not happen for a load scenario.
        EndSignals endSignals;
        QObject::connect(&endSignals, &EndSignals::received, &app,
                         [](int, const QString& name) { stopLoad(u"stopped by "_s % name); });
        const ExitCode code = runLoad(scenario, o, key.key, SystemClock::instance(),
                                      LoadOutput{stdout, stderr, !o.quiet && isatty(STDERR_FILENO)});
        key.key.wipe();
        return toInt(code);
    }

    Clock& clock = SystemClock::instance();
    LinkEngine engine(clock);
    try {
        // Without an outbox option the outbox lives in memory; otherwise it is opened at the given
        // path. Either way its ownership passes to the engine.
        engine.startWith(o.outbox.isEmpty() ? std::make_unique<Outbox>(Outbox::InMemory{})
                                            : std::make_unique<Outbox>(Outbox::InFile{o.outbox}));
    } catch (const EOutboxError& e) {
        // Every exit after the key has been read wipes it first, this early one included.
        key.key.wipe();
        return usage(u"--outbox "_s % o.outbox % u": "_s % e.message());
    }
    MessageTracker tracker(clock, scenario.allow);
    // Declared after the tracker and the engine it is given, so it is destroyed before both.
    ScenarioDriver driver(scenario, key.key, clock, tracker, engine);

    // SIGINT and SIGTERM end the run cleanly: the reports are written with what was seen.
    EndSignals endSignals;
    // The loop is not quit here: only the finished handler below calls quit, after the reports are
    // written.
    QObject::connect(&endSignals, &EndSignals::received, &driver,
                     [&driver](int, const QString& name) { driver.interrupt(u"stopped by "_s % name); });

    QTimer progress;
    const bool showProgress = !o.quiet && isatty(STDERR_FILENO);
    if (showProgress) {
        QObject::connect(&progress, &QTimer::timeout, &app, [&] {
            // The carriage return redraws the same terminal line, and the three trailing spaces
            // cover what a slightly longer previous text left behind.
            print(stderr, u"\r"_s % progressLine(tracker, clock.monotonicMs()) % u"   "_s);
        });
        progress.start(250);
    }

    int exitCode = 0;
    // The lambda holds main's locals by reference. They outlive it because app.exec returns before
    // any of them goes out of scope.
    QObject::connect(&driver, &ScenarioDriver::finished, &app, [&](ExitCode code) {
        progress.stop();
        // The progress text has no line end of its own; without this one the summary would start
        // on the same terminal line.
        if (showProgress)
            print(stderr, u"\n"_s);
        key.key.wipe();
        RunInfo info;
        info.scenario = o.scenario;
        info.nsl = scenario.nsl.text();
        info.start = tracker.startWall();
        info.end = clock.now();
        info.exitCode = code;
        info.error = driver.error();
        // The &= below does not short-circuit, so a JUnit report that cannot be written does not
        // keep the JSON report from being tried, and one failure is enough to leave this false.
        bool written = true;
        if (!o.junit.isEmpty())
            written &=
                writeFile(o.junit, [&](QIODevice& out) { return writeJUnitReport(out, info, tracker); });
        if (!o.json.isEmpty())
            written &= writeFile(o.json, [&](QIODevice& out) { return writeJsonReport(out, info, tracker); });
        print(stdout, summaryText(info, tracker));
        if (!info.error.isEmpty())
            print(stderr, u"veltra-aes-run: "_s % info.error % u'\n');
        // A report that could not be written outranks the run's own result: the process then
        // returns BadUsage, while info and the summary keep the driver's code.
        exitCode = written ? toInt(code) : toInt(ExitCode::BadUsage);
        app.quit();
    });
    // The zero timer starts the driver from inside app.exec. If the run finished during start
    // itself, a quit called before the loop was running would be lost and the program would hang.
    QTimer::singleShot(0, &driver, &ScenarioDriver::start);
    app.exec();
    return exitCode;
}
