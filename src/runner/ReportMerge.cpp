/*
 * Joins the JSON reports of several runs into one JSON and one JUnit report, in memory
 * (mergeReports) or from files to files (runMerge). Both ways take the same steps: readReport
 * parses and checks each input, overlap refuses shared receiver numbers, then the two writers walk
 * the parsed objects. The writers and overlap take reports and sources as parallel vectors, so
 * entry i of one must belong to entry i of the other. suiteOf rebuilds the JUnit cases from the
 * JSON alone, in the case order of forEachCase in Reports.cpp, so the two have to change together.
 */
#include "ReportMerge.h"

#include "JUnitWriter.h"
#include "JsonStreamWriter.h"
#include "Reports.h"
#include "Statistics.h"

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSet>

#include <algorithm>

using namespace Qt::StringLiterals;

namespace veltra::runner {

namespace {

// Has to equal the literal that writeJsonReport puts under "format": readReport refuses an input
// whose text differs. writeMergedJson writes it too, so a merged report can itself be merged
// again.
const QString kFormat = u"veltra-aes-run report 1"_s;

// Keeps a latency for the statistics. A null, which writeJsonReport puts where no latency is
// known, is no number and is left out, while 0 counts as a real sample.
void collect(const QJsonValue& v, std::vector<quint32>& into) {
    if (v.isDouble() && v.toDouble() >= 0)
        into.push_back(quint32(v.toDouble()));
}

// The result is in milliseconds, as JUnitSuite::ms takes it: 10:00:05.250 to 10:00:07.000 gives
// 1750. A time that does not parse, such as the empty text of an unset one, or an end before the
// start gives 0.
qint64 secondsBetween(const QString& start, const QString& end) {
    const QDateTime a = QDateTime::fromString(start, Qt::ISODateWithMs);
    const QDateTime b = QDateTime::fromString(end, Qt::ISODateWithMs);
    return a.isValid() && b.isValid() ? std::max<qint64>(0, a.msecsTo(b)) : 0;
}

// The testcases of one report, as the runner writes them for a single run.
JUnitSuite suiteOf(const QJsonObject& r, const QString& source) {
    JUnitSuite suite;
    const QString scenario = r[u"scenario"_s].toString();
    const bool load = r[u"mode"_s].toString() == u"load"_s;
    suite.name = scenario % u" ("_s % source % u')';
    // yyyy-MM-ddTHH:mm:ss is 19 characters long, so this cuts off the milliseconds that isoLocal
    // appends.
    suite.timestamp = r[u"start"_s].toString().left(19);
    suite.ms = secondsBetween(r[u"start"_s].toString(), r[u"end"_s].toString());

    QSet<QPair<qint64, qint64>> messages;
    for (const QJsonValue& v : r[u"messages"_s].toArray()) {
        const QJsonObject m = v.toObject();
        const qint64 receiver = m[u"receiver"_s].toInteger();
        messages.insert({receiver, m[u"trid"_s].toInteger()});
        JUnitCase c;
        c.name = m[u"name"_s].toString();
        c.classname = load ? scenario % u".receiver "_s % QString::number(receiver) : scenario;
        c.ms = m[u"ackLatencyMs"_s].toInteger();
        c.failure = m[u"failure"_s].toString();
        c.failureType = u"deadline"_s;
        suite.cases.push_back(std::move(c));
    }
    for (const QJsonValue& v : r[u"expectations"_s].toArray()) {
        const QJsonObject e = v.toObject();
        JUnitCase c;
        c.name = u"step "_s % QString::number(e[u"step"_s].toInteger()) % u" expect "_s %
                 e[u"what"_s].toString() % u" (line "_s % QString::number(e[u"line"_s].toInteger()) % u')';
        c.classname = scenario;
        c.ms = e[u"tookMs"_s].toInteger();
        // An empty failure text is what marks a case as passed, so a failed expectation without a
        // message of its own needs a default text.
        if (!e[u"passed"_s].toBool()) {
            c.failure = e[u"message"_s].toString();
            if (c.failure.isEmpty())
                c.failure = u"expectation not met"_s;
        }
        c.failureType = u"expectation"_s;
        suite.cases.push_back(std::move(c));
    }
    {
        JUnitCase c;
        c.name = u"nsl answers"_s;
        c.classname = scenario;
        QStringList lines;
        QHash<QString, qint64> listed;
        QSet<QString> allowed;
        for (const QJsonValue& v : r[u"findings"_s].toArray()) {
            const QJsonObject f = v.toObject();
            const QString name = f[u"name"_s].toString();
            // Counted ahead of the allowed check, because the totals in findingCounts are compared
            // with all listed findings of a name, not just those that are not allowed.
            ++listed[name];
            if (f[u"allowed"_s].toBool()) {
                allowed.insert(name);
                continue;
            }
            // A finding whose receiver and trid match a message is left to that message's own case
            // and not repeated here. A null trid belongs to no message, and unknown-trid stays
            // here even if the numbers happen to match.
            const bool ofMessage =
                !f[u"trid"_s].isNull() && name != u"unknown-trid"_s &&
                messages.contains({f[u"receiver"_s].toInteger(), f[u"trid"_s].toInteger()});
            if (!ofMessage)
                lines << name % u": "_s % f[u"text"_s].toString();
        }
        const QJsonObject counts = r[u"findingCounts"_s].toObject();
        for (auto it = counts.begin(); it != counts.end(); ++it) {
            // With a total of 120 and 100 findings listed, 20 more are reported in a single line.
            // The report holds no list of allowed names, so a name passes as allowed here when at
            // least one listed finding of it is marked so.
            const qint64 more = it.value().toInteger() - listed.value(it.key());
            if (more > 0 && !allowed.contains(it.key()))
                lines << it.key() % u": "_s % QString::number(more) % u" more not listed"_s;
        }
        c.failure = lines.join(u'\n');
        c.failureType = u"finding"_s;
        suite.cases.push_back(std::move(c));
    }
    if (load) {
        for (const QJsonValue& v : r[u"receivers"_s].toArray()) {
            const QJsonObject s = v.toObject();
            JUnitCase c;
            c.name = u"receiver "_s % QString::number(s[u"receiver"_s].toInteger());
            c.classname = scenario;
            QStringList why;
            if (const qint64 missed = s[u"missedDeadlines"_s].toInteger())
                why << QString::number(missed) % u" of "_s % QString::number(s[u"messages"_s].toInteger()) %
                           u" messages missed a deadline"_s;
            if (const qint64 failures = s[u"unexpectedReceiverFailures"_s].toInteger())
                why << QString::number(failures) % u" receiver failures"_s;
            c.failure = why.join(u"; "_s);
            c.failureType = u"receiver"_s;
            suite.cases.push_back(std::move(c));
        }
    }
    if (const QString error = r[u"error"_s].toString(); !error.isEmpty()) {
        JUnitCase c;
        c.name = u"run"_s;
        c.classname = scenario;
        c.failure = error;
        c.failureType = u"run"_s;
        suite.cases.push_back(std::move(c));
    }
    return suite;
}

// One report read for merging: its source and its parsed document, or why it cannot be merged.
QString readReport(const ReportInput& in, QJsonObject& into) {
    QJsonParseError parseError;
    const QJsonDocument doc = QJsonDocument::fromJson(in.json, &parseError);
    if (parseError.error != QJsonParseError::NoError)
        return in.source % u": not JSON ("_s % parseError.errorString() % u" at offset "_s %
               QString::number(parseError.offset) % u')';
    // The comparison is exact, so a report with another number at the end of its format is refused
    // too. On a refusal the caller's object stays untouched.
    if (!doc.isObject() || doc.object()[u"format"_s].toString() != kFormat)
        return in.source % u": not a report of veltra-aes-run (\"format\": \""_s % kFormat %
               u"\" expected)"_s;
    into = doc.object();
    return QString();
}

// Receivers numbered alike in two reports cannot be told apart.
QString overlap(const std::vector<QJsonObject>& reports, const std::vector<QString>& sources) {
    QHash<qint64, qsizetype> owner;
    for (std::size_t i = 0; i < reports.size(); ++i) {
        // A set per report, since a receiver's number comes back in each of its messages; without
        // it a report would clash with itself. If report 0 has receivers 1 to 3 and report 1 has 3
        // to 5, number 3 is found in owner and both sources are named. The same report given twice
        // is refused this way too, as long as it names a receiver.
        QSet<qint64> numbers;
        for (const QJsonValue& v : reports[i][u"receivers"_s].toArray())
            numbers.insert(v.toObject()[u"receiver"_s].toInteger());
        for (const QJsonValue& v : reports[i][u"messages"_s].toArray())
            numbers.insert(v.toObject()[u"receiver"_s].toInteger());
        for (const qint64 n : numbers) {
            const auto it = owner.constFind(n);
            if (it != owner.constEnd())
                return u"receiver "_s % QString::number(n) % u" is in both "_s % sources[*it] % u" and "_s %
                       sources[i] % u"; number the runs apart with --first-receiver"_s;
            owner.insert(n, qsizetype(i));
        }
    }
    return QString();
}

// A higher number counts as worse. A report without exitCode reads as 0, and the clamp keeps a
// number from the file within 0 to 3 before it is cast: 7 becomes 3.
ExitCode worstExitCode(const std::vector<QJsonObject>& reports) {
    int worst = 0;
    for (const QJsonObject& r : reports)
        worst = std::max(worst, r[u"exitCode"_s].toInt());
    return ExitCode(std::clamp(worst, 0, 3));
}

// Writes the merged JSON report: the inputs' records one after the other, counts added up,
// statistics computed again; members in the order Qt's JSON writer puts them (sorted).
bool writeMergedJson(QIODevice& out, const std::vector<QJsonObject>& reports,
                     const std::vector<QString>& sources) {
    std::vector<quint32> receipt, ack, poll;
    QString start, end, error;
    QStringList scenarios, nsls;
    qint64 pollsSent = 0, pollsAnswered = 0;
    bool load = false;
    QMap<QString, qint64> findingCounts; // sorted as Qt sorts an object's keys
    for (std::size_t i = 0; i < reports.size(); ++i) {
        const QJsonObject& r = reports[i];
        if (!scenarios.contains(r[u"scenario"_s].toString()))
            scenarios << r[u"scenario"_s].toString();
        if (!nsls.contains(r[u"nsl"_s].toString()))
            nsls << r[u"nsl"_s].toString();
        load = load || r[u"mode"_s].toString() == u"load"_s;
        const QString s = r[u"start"_s].toString();
        const QString e = r[u"end"_s].toString();
        // Times from isoLocal have a fixed width with the largest unit first, so comparing the
        // texts compares the times. An empty start takes whatever comes next, and an empty s does
        // not replace a known one. For end no such check is needed, as an empty text is smaller
        // than any other.
        if (start.isEmpty() || (!s.isEmpty() && s < start))
            start = s;
        if (e > end)
            end = e;
        // Each error gets its source in front, as in "a.json: text; b.json: text", since the
        // merged report has one error member for all inputs.
        if (const QString why = r[u"error"_s].toString(); !why.isEmpty())
            error += (error.isEmpty() ? QString() : u"; "_s) % sources[i] % u": "_s % why;
        for (const QJsonValue& v : r[u"messages"_s].toArray()) {
            const QJsonObject m = v.toObject();
            collect(m[u"receiptLatencyMs"_s], receipt);
            collect(m[u"ackLatencyMs"_s], ack);
        }
        const QJsonObject counts = r[u"findingCounts"_s].toObject();
        for (auto it = counts.begin(); it != counts.end(); ++it)
            findingCounts[it.key()] += it.value().toInteger();
        const QJsonObject polls = r[u"polls"_s].toObject();
        pollsSent += polls[u"sent"_s].toInteger();
        pollsAnswered += polls[u"answered"_s].toInteger();
        for (const QJsonValue& v : polls[u"roundTripsMs"_s].toArray())
            collect(v, poll);
    }
    const ExitCode code = worstExitCode(reports);

    JsonStreamWriter w(&out);
    // The elements of the array `name` of every report, in the order of the reports.
    const auto concat = [&](QLatin1StringView name) {
        w.key(name);
        w.beginArray();
        for (const QJsonObject& r : reports)
            for (const QJsonValue& v : r[name].toArray())
                w.value(v);
        w.endArray();
    };
    w.beginObject();
    w.member("end"_L1, end);
    if (!error.isEmpty())
        w.member("error"_L1, error);
    w.member("exitCode"_L1, toInt(code));
    concat("expectations"_L1);
    w.key("findingCounts"_L1);
    w.beginObject();
    for (auto it = findingCounts.cbegin(); it != findingCounts.cend(); ++it)
        w.member(it.key(), it.value());
    w.endObject();
    concat("findings"_L1);
    w.member("format"_L1, kFormat);
    w.key("mergedFrom"_L1);
    w.beginArray();
    for (const QString& source : sources)
        w.value(source);
    w.endArray();
    concat("messages"_L1);
    // One load run among the inputs is enough to make the merged report a load report.
    w.member("mode"_L1, load ? "load"_L1 : "steps"_L1);
    w.member("nsl"_L1, nsls.join(u", "_s));
    w.member("passed"_L1, code == ExitCode::Ok);
    w.key("polls"_L1);
    w.beginObject();
    w.member("answered"_L1, pollsAnswered);
    w.key("roundTripsMs"_L1);
    w.beginArray();
    for (const QJsonObject& r : reports)
        for (const QJsonValue& v : r[u"polls"_s][u"roundTripsMs"_s].toArray())
            w.value(v);
    w.endArray();
    w.member("sent"_L1, pollsSent);
    w.endObject();
    concat("receivers"_L1);
    w.member("scenario"_L1, scenarios.join(u", "_s));
    w.member("start"_L1, start);
    // Percentiles of single runs cannot be combined into those of the whole, so they are worked
    // out from the collected samples. Nothing after this line may use the three vectors, as they
    // are moved from.
    writeStatistics(w, summarize(std::move(receipt)), summarize(std::move(ack)), summarize(std::move(poll)));
    w.endObject();
    return w.flush();
}

// Writes the merged JUnit report: one testsuite per input, built and written one at a time.
bool writeMergedJUnit(QIODevice& out, const std::vector<QJsonObject>& reports,
                      const std::vector<QString>& sources) {
    JUnitStreamWriter w(&out);
    for (std::size_t i = 0; i < reports.size(); ++i) {
        w.writeSuite(suiteOf(reports[i], sources[i]));
    }
    return w.finish();
}

} // namespace

MergedReports mergeReports(const std::vector<ReportInput>& inputs) {
    MergedReports out;
    if (inputs.empty()) {
        out.error = u"no report to merge"_s;
        return out;
    }
    std::vector<QJsonObject> reports(inputs.size());
    std::vector<QString> sources;
    for (std::size_t i = 0; i < inputs.size(); ++i) {
        // The first input that fails ends the merge: error is set, and json and junit stay empty.
        out.error = readReport(inputs[i], reports[i]);
        if (!out.error.isEmpty())
            return out;
        sources.push_back(inputs[i].source);
    }
    out.error = overlap(reports, sources);
    if (!out.error.isEmpty())
        return out;
    out.exitCode = worstExitCode(reports);
    out.json = writtenBytes([&](QIODevice& d) { return writeMergedJson(d, reports, sources); });
    out.junit = writtenBytes([&](QIODevice& d) { return writeMergedJUnit(d, reports, sources); });
    return out;
}

// Checks everything before it writes: the outputs are not touched until all inputs are read, have
// the right format and share no receiver number.
ExitCode runMerge(const Options& options, FILE* err) {
    const auto say = [err](const QString& text) {
        const QByteArray bytes = (u"veltra-aes-run merge: "_s % text % u'\n').toUtf8();
        std::fwrite(bytes.constData(), 1, std::size_t(bytes.size()), err);
    };
    // Opens each input once ahead of the real reading, so that a wrong path at the end of the list
    // is reported before time goes into parsing the others.
    for (const QString& path : options.mergeInputs) {
        QFile f(path);
        if (!f.open(QIODevice::ReadOnly)) {
            say(u"cannot read "_s % path % u": "_s % f.errorString());
            return ExitCode::BadUsage;
        }
    }
    // Each input is parsed as soon as it is read; its bytes are not kept.
    std::vector<QJsonObject> reports;
    std::vector<QString> sources;
    for (const QString& path : options.mergeInputs) {
        QFile f(path);
        if (!f.open(QIODevice::ReadOnly)) {
            say(u"cannot read "_s % path % u": "_s % f.errorString());
            return ExitCode::BadUsage;
        }
        const ReportInput input{path, f.readAll()};
        // The slot is added first so that readReport can fill it in place.
        reports.emplace_back();
        if (const QString why = readReport(input, reports.back()); !why.isEmpty()) {
            say(why);
            return ExitCode::BadUsage;
        }
        sources.push_back(path);
    }
    if (reports.empty()) {
        say(u"no report to merge"_s);
        return ExitCode::BadUsage;
    }
    if (const QString why = overlap(reports, sources); !why.isEmpty()) {
        say(why);
        return ExitCode::BadUsage;
    }
    const std::pair<QString, std::function<bool(QIODevice&)>> outputs[] = {
        {options.json, [&](QIODevice& d) { return writeMergedJson(d, reports, sources); }},
        {options.junit, [&](QIODevice& d) { return writeMergedJUnit(d, reports, sources); }},
    };
    // An empty path means that this output was not asked for. The JSON comes first, so if the
    // JUnit file cannot be written, the JSON one is already there.
    for (const auto& [path, write] : outputs) {
        if (path.isEmpty())
            continue;
        if (const QString why = writeReportFile(path, write); !why.isEmpty()) {
            say(u"cannot write "_s % path % u": "_s % why);
            return ExitCode::BadUsage;
        }
    }
    return worstExitCode(reports);
}

} // namespace veltra::runner
