#include "ReportMerge.h"

#include "JUnitWriter.h"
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

const QString kFormat = u"veltra-aes-run report 1"_s;

QJsonObject summaryObject(const LatencySummary& s) {
    return QJsonObject{{u"count"_s, s.count}, {u"min"_s, s.min}, {u"p50"_s, s.p50},
                       {u"p95"_s, s.p95},     {u"p99"_s, s.p99}, {u"max"_s, s.max}};
}

void collect(const QJsonValue& v, std::vector<quint32>& into) {
    if (v.isDouble() && v.toDouble() >= 0)
        into.push_back(quint32(v.toDouble()));
}

void append(QJsonArray& to, const QJsonArray& from) {
    for (const QJsonValue& v : from)
        to.append(v);
}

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
            ++listed[name];
            if (f[u"allowed"_s].toBool()) {
                allowed.insert(name);
                continue;
            }
            const bool ofMessage =
                !f[u"trid"_s].isNull() && name != u"unknown-trid"_s &&
                messages.contains({f[u"receiver"_s].toInteger(), f[u"trid"_s].toInteger()});
            if (!ofMessage)
                lines << name % u": "_s % f[u"text"_s].toString();
        }
        const QJsonObject counts = r[u"findingCounts"_s].toObject();
        for (auto it = counts.begin(); it != counts.end(); ++it) {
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

} // namespace

MergedReports mergeReports(const std::vector<ReportInput>& inputs) {
    MergedReports out;
    if (inputs.empty()) {
        out.error = u"no report to merge"_s;
        return out;
    }
    std::vector<QJsonObject> reports;
    for (const ReportInput& in : inputs) {
        QJsonParseError parseError;
        const QJsonDocument doc = QJsonDocument::fromJson(in.json, &parseError);
        if (parseError.error != QJsonParseError::NoError) {
            out.error = in.source % u": not JSON ("_s % parseError.errorString() % u" at offset "_s %
                        QString::number(parseError.offset) % u')';
            return out;
        }
        if (!doc.isObject() || doc.object()[u"format"_s].toString() != kFormat) {
            out.error = in.source % u": not a report of veltra-aes-run (\"format\": \""_s % kFormat %
                        u"\" expected)"_s;
            return out;
        }
        reports.push_back(doc.object());
    }

    // Receivers numbered alike in two reports cannot be told apart.
    QHash<qint64, qsizetype> owner;
    for (std::size_t i = 0; i < reports.size(); ++i) {
        QSet<qint64> numbers;
        for (const QJsonValue& v : reports[i][u"receivers"_s].toArray())
            numbers.insert(v.toObject()[u"receiver"_s].toInteger());
        for (const QJsonValue& v : reports[i][u"messages"_s].toArray())
            numbers.insert(v.toObject()[u"receiver"_s].toInteger());
        for (const qint64 n : numbers) {
            const auto it = owner.constFind(n);
            if (it != owner.constEnd()) {
                out.error = u"receiver "_s % QString::number(n) % u" is in both "_s % inputs[*it].source %
                            u" and "_s % inputs[i].source %
                            u"; number the runs apart with --first-receiver"_s;
                return out;
            }
            owner.insert(n, qsizetype(i));
        }
    }

    QJsonArray messages, findings, expectations, receivers, rtts, sources;
    QJsonObject findingCounts;
    std::vector<quint32> receipt, ack, poll;
    QString start, end, error;
    QStringList scenarios, nsls;
    qint64 pollsSent = 0, pollsAnswered = 0;
    int worst = 0;
    bool load = false;
    std::vector<JUnitSuite> suites;
    for (std::size_t i = 0; i < reports.size(); ++i) {
        const QJsonObject& r = reports[i];
        sources.append(inputs[i].source);
        if (!scenarios.contains(r[u"scenario"_s].toString()))
            scenarios << r[u"scenario"_s].toString();
        if (!nsls.contains(r[u"nsl"_s].toString()))
            nsls << r[u"nsl"_s].toString();
        load = load || r[u"mode"_s].toString() == u"load"_s;
        const QString s = r[u"start"_s].toString();
        const QString e = r[u"end"_s].toString();
        if (start.isEmpty() || (!s.isEmpty() && s < start))
            start = s;
        if (e > end)
            end = e;
        worst = std::max(worst, r[u"exitCode"_s].toInt());
        if (const QString why = r[u"error"_s].toString(); !why.isEmpty())
            error += (error.isEmpty() ? QString() : u"; "_s) % inputs[i].source % u": "_s % why;

        const QJsonArray ms = r[u"messages"_s].toArray();
        for (const QJsonValue& v : ms) {
            const QJsonObject m = v.toObject();
            collect(m[u"receiptLatencyMs"_s], receipt);
            collect(m[u"ackLatencyMs"_s], ack);
        }
        append(messages, ms);
        append(findings, r[u"findings"_s].toArray());
        append(expectations, r[u"expectations"_s].toArray());
        append(receivers, r[u"receivers"_s].toArray());
        const QJsonObject counts = r[u"findingCounts"_s].toObject();
        for (auto it = counts.begin(); it != counts.end(); ++it)
            findingCounts[it.key()] = findingCounts[it.key()].toInteger() + it.value().toInteger();
        const QJsonObject polls = r[u"polls"_s].toObject();
        pollsSent += polls[u"sent"_s].toInteger();
        pollsAnswered += polls[u"answered"_s].toInteger();
        for (const QJsonValue& v : polls[u"roundTripsMs"_s].toArray()) {
            collect(v, poll);
            rtts.append(v);
        }
        suites.push_back(suiteOf(r, inputs[i].source));
    }

    out.exitCode = ExitCode(std::clamp(worst, 0, 3));
    QJsonObject root;
    root[u"format"_s] = kFormat;
    root[u"scenario"_s] = scenarios.join(u", "_s);
    root[u"nsl"_s] = nsls.join(u", "_s);
    root[u"mode"_s] = load ? u"load"_s : u"steps"_s;
    root[u"start"_s] = start;
    root[u"end"_s] = end;
    root[u"exitCode"_s] = toInt(out.exitCode);
    root[u"passed"_s] = out.exitCode == ExitCode::Ok;
    if (!error.isEmpty())
        root[u"error"_s] = error;
    root[u"mergedFrom"_s] = sources;
    root[u"messages"_s] = messages;
    root[u"findings"_s] = findings;
    root[u"findingCounts"_s] = findingCounts;
    root[u"expectations"_s] = expectations;
    root[u"polls"_s] =
        QJsonObject{{u"sent"_s, pollsSent}, {u"answered"_s, pollsAnswered}, {u"roundTripsMs"_s, rtts}};
    root[u"statistics"_s] = QJsonObject{{u"receipt"_s, summaryObject(summarize(std::move(receipt)))},
                                        {u"ack"_s, summaryObject(summarize(std::move(ack)))},
                                        {u"poll"_s, summaryObject(summarize(std::move(poll)))}};
    root[u"receivers"_s] = receivers;
    out.json = QJsonDocument(root).toJson(QJsonDocument::Indented);
    out.junit = junitDocument(suites);
    return out;
}

ExitCode runMerge(const Options& options, FILE* err) {
    const auto say = [err](const QString& text) {
        const QByteArray bytes = (u"veltra-aes-run merge: "_s % text % u'\n').toUtf8();
        std::fwrite(bytes.constData(), 1, std::size_t(bytes.size()), err);
    };
    std::vector<ReportInput> inputs;
    for (const QString& path : options.mergeInputs) {
        QFile f(path);
        if (!f.open(QIODevice::ReadOnly)) {
            say(u"cannot read "_s % path % u": "_s % f.errorString());
            return ExitCode::BadUsage;
        }
        inputs.push_back({path, f.readAll()});
    }
    const MergedReports merged = mergeReports(inputs);
    if (!merged.error.isEmpty()) {
        say(merged.error);
        return ExitCode::BadUsage;
    }
    for (const auto& [path, bytes] :
         {std::pair{options.json, merged.json}, std::pair{options.junit, merged.junit}}) {
        if (path.isEmpty())
            continue;
        QFile f(path);
        if (!f.open(QIODevice::WriteOnly | QIODevice::Truncate) || f.write(bytes) != bytes.size() ||
            !f.flush()) {
            say(u"cannot write "_s % path % u": "_s % f.errorString());
            return ExitCode::BadUsage;
        }
    }
    return merged.exitCode;
}

} // namespace veltra::runner
