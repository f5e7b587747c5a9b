/*
 * Turns the YAML text of a scenario into a Scenario, or throws a ScenarioError with the place of
 * the first problem found. readScenarioFile() loads the bytes and passes them to
 * readScenarioText(), which runs a fresh Reader over them. Reader::read() first sorts the
 * top-level keys into slots and then handles them in a fixed order, because steps and load build
 * on the deadlines and defaults already stored in s_. Every map passes through entries(), which
 * refuses unknown and repeated keys, so the code behind it deals only with names it knows.
 */
#include "ScenarioReader.h"

#include "Duration.h"
#include "IntegerText.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSet>
#include <QStringList>

#include <yaml-cpp/yaml.h>

#include <utility>
#include <vector>

using namespace Qt::StringLiterals;

namespace veltra::runner {

// what_ is built by toString(), which reads the other three members, so they have to be declared
// before what_ in the class.
ScenarioError::ScenarioError(QString file, SourcePos pos, QString message)
    : file_(std::move(file)), pos_(pos), message_(std::move(message)), what_(toString().toStdString()) {}

// Gives "run.yaml:4:7: message" when the place is known and "run.yaml: message" when the line is
// 0, as for a file that cannot be opened.
QString ScenarioError::toString() const {
    if (pos_.line <= 0)
        return file_ % u": "_s % message_;
    return file_ % u':' % QString::number(pos_.line) % u':' % QString::number(pos_.column) % u": "_s %
           message_;
}

// A host with a colon is an IPv6 address and gets brackets, so "::1" with port 4000 becomes
// "[::1]:4000", a form parseNslAddress() reads back.
QString NslAddress::text() const {
    return (host.contains(u':') ? u'[' % host % u']' : host) % u':' % port;
}

std::optional<NslAddress> parseNslAddress(QStringView text) {
    text = text.trimmed();
    NslAddress a;
    QStringView port;
    if (text.startsWith(u'[')) {
        const qsizetype close = text.indexOf(u']');
        if (close < 0 || close + 1 >= text.size() || text[close + 1] != u':')
            return std::nullopt;
        // For "[::1]:4000" the closing bracket is at index 4, so the host is the 3 characters from
        // index 1 and the port starts at index 6.
        a.host = text.sliced(1, close - 1).toString();
        port = text.sliced(close + 2);
    } else {
        // Without brackets only one colon may occur: in "::1:4000" it would be unclear where the
        // address ends, so that form is refused.
        const qsizetype colon = text.lastIndexOf(u':');
        if (colon < 0 || text.first(colon).contains(u':'))
            return std::nullopt;
        a.host = text.first(colon).toString();
        port = text.sliced(colon + 1);
    }
    // The limit of five digits keeps the sum below at 99999 or less, so it cannot overflow before
    // the range check.
    if (a.host.isEmpty() || a.host.contains(u' ') || port.isEmpty() || port.size() > 5)
        return std::nullopt;
    int value = 0;
    for (const QChar c : port) {
        if (c < u'0' || c > u'9')
            return std::nullopt;
        value = value * 10 + (c.unicode() - u'0');
    }
    if (value < 1 || value > 65535)
        return std::nullopt;
    // The port is written anew from its value, which drops leading zeros: "00080" is stored as
    // "80".
    a.port = QString::number(value);
    return a;
}

namespace {

// Upper bounds passed to count(). kMaxRepeat has to stay within int, because sendStep() narrows
// the checked value to Step::repeat.
constexpr qint64 kMaxRepeat = 1'000'000;
constexpr qint64 kMaxReceivers = 100'000;

QString q(QStringView s) {
    return u'"' % s % u'"';
}

QString keyList(std::initializer_list<const char*> keys) {
    QStringList out;
    for (const char* k : keys)
        out << QLatin1StringView(k);
    return out.join(u", "_s);
}

// Used only in error texts. The keys a block accepts are decided by the predicates given to
// entries(), so a new key has to be added in both places.
QString messageKeyList(bool withStepKeys) {
    QStringList out{u"kind"_s, u"status"_s};
    for (const FieldInfo& f : fieldTable())
        out << QLatin1StringView(f.key);
    if (withStepKeys)
        out << u"repeat"_s << u"every"_s << u"deadlines"_s;
    return out.join(u", "_s);
}

QString kindNames() {
    QStringList out;
    for (const KindInfo& k : kindTable())
        out << QLatin1StringView(k.key);
    for (const KindInfo& k : kindTable())
        out << q(QStringView(k.caption));
    return out.join(u", "_s);
}

// Casts each number from 0 up to kFindingCount to a Finding, which requires the enumerators to be
// numbered without gaps from 0.
QString findingNames() {
    QStringList out;
    for (int i = 0; i < kFindingCount; ++i)
        out << findingName(Finding(i));
    return out.join(u", "_s);
}

// Reads one scenario and is then done with: read() fills s_ step by step, while the other methods
// are const and return their part. They report problems by throwing, so no half-read scenario
// reaches the caller.
class Reader {
public:
    Reader(QString file, QString baseDir) : file_(std::move(file)), baseDir_(std::move(baseDir)) {}

    Scenario read(const QByteArray& yaml);

private:
    // Being noreturn, a failed check ends the method, so the callers use the checked value right
    // after it without an else branch.
    [[noreturn]] void fail(const YAML::Node& at, const QString& message) const {
        throw ScenarioError(file_, posOf(at), message);
    }
    [[noreturn]] void fail(SourcePos pos, const QString& message) const {
        throw ScenarioError(file_, pos, message);
    }

    static SourcePos posOf(const YAML::Node& n) {
        const YAML::Mark m = n.Mark();
        if (m.line < 0)
            return {};
        return {m.line + 1, m.column + 1};
    }

    static QString scalarText(const YAML::Node& n) { return QString::fromStdString(n.Scalar()); }
    // yaml-cpp gives an unquoted scalar without an explicit tag the tag "?" and a quoted one "!".
    // This is how 5 and "5" are told apart, which Scalar() alone cannot do.
    static bool isPlain(const YAML::Node& n) { return n.Tag() == "?"; }

    // The pairs of a map with their keys as text; an unknown or repeated key is an error.
    struct Entry {
        QString key;
        // Kept so that errors and step positions can point at the key, not at the value behind it.
        YAML::Node keyNode;
        YAML::Node value;
    };
    std::vector<Entry> entries(const YAML::Node& map, const QString& what,
                               const std::function<bool(const QString&)>& known,
                               const QString& expected) const;

    void requireMap(const YAML::Node& n, const QString& what) const {
        if (!n.IsMap())
            fail(n, u"expected a map for "_s % what);
    }

    QString text(const YAML::Node& n, const QString& what) const;
    qint64 duration(const YAML::Node& n, const QString& what, bool positive) const;
    qint64 count(const YAML::Node& n, const QString& what, qint64 max) const;
    QString numberField(const YAML::Node& n, const FieldInfo& info) const;

    Deadlines deadlines(const YAML::Node& n, Deadlines base) const;
    // Reads a message key into `planned`; false when `key` is no message key.
    bool messageKey(const Entry& e, MessageSpec& planned) const;
    MessageSpec defaultsBlock(const YAML::Node& n) const;
    Step sendStep(const YAML::Node& at, const YAML::Node& n) const;
    Step expectStep(const YAML::Node& at, const YAML::Node& n) const;
    Step step(const YAML::Node& n) const;
    LoadSpec loadBlock(const YAML::Node& n) const;
    void requireKind(const MessageSpec& planned, SourcePos pos, const QString& what) const;
    void refuseReceiverPlaceholder(const MessageSpec& planned, SourcePos pos) const;

    QString file_;
    QString baseDir_;
    Scenario s_;
};

std::vector<Reader::Entry> Reader::entries(const YAML::Node& map, const QString& what,
                                           const std::function<bool(const QString&)>& known,
                                           const QString& expected) const {
    // A missing value, as in "deadlines:" with nothing after it, is null and not a map, so it is
    // refused here and not taken as an empty block.
    requireMap(map, what);
    std::vector<Entry> out;
    QSet<QString> seen;
    for (auto it = map.begin(); it != map.end(); ++it) {
        const YAML::Node k = it->first;
        if (!k.IsScalar())
            fail(k, u"expected a key name in "_s % what);
        const QString key = scalarText(k);
        if (!known(key))
            fail(k, u"unknown key "_s % q(key) % u" in "_s % what % u"; expected one of: "_s % expected);
        // Without this check a repeated key would reach the callers as two entries and the later
        // one would silently win.
        if (seen.contains(key))
            fail(k, u"the key "_s % q(key) % u" appears twice in "_s % what);
        seen.insert(key);
        out.push_back({key, k, it->second});
    }
    return out;
}

QString Reader::text(const YAML::Node& n, const QString& what) const {
    // A key with nothing after it is null. The scalar check below would refuse it as well; this
    // one comes first to tell the user how to write an empty text.
    if (n.IsNull())
        fail(n, u"expected a text for "_s % what % u" (write \"\" for an empty one)"_s);
    if (!n.IsScalar())
        fail(n, u"expected a text for "_s % what);
    return scalarText(n);
}

qint64 Reader::duration(const YAML::Node& n, const QString& what, bool positive) const {
    if (!n.IsScalar())
        fail(n, u"expected a duration for "_s % what % u" (a number with the unit ms, s or min, e.g. 2s)"_s);
    const QString t = scalarText(n);
    const std::optional<qint64> ms = parseDurationMs(t);
    if (!ms)
        fail(n, u"expected a duration for "_s % what %
                    u" (a number with the unit ms, s or min, e.g. 2s), not "_s % q(t));
    // Zero passes only where the caller allows it: wait and ramp do, while deadlines, gaps,
    // timeouts and the load's duration must be above 0.
    if (positive && *ms <= 0)
        fail(n, u"expected a duration above 0 for "_s % what);
    return *ms;
}

qint64 Reader::count(const YAML::Node& n, const QString& what, qint64 max) const {
    qint64 v = 0;
    // The order matters: v is compared with the range only after parsing succeeded. A quoted
    // number such as "3" is refused because it is a text.
    if (!n.IsScalar() || !isPlain(n) ||
        !detail::parseStrictInteger(QString::fromStdString(n.Scalar()), 64, v) || v < 1 || v > max)
        fail(n, u"expected a whole number from 1 to "_s % QString::number(max) % u" for "_s % what);
    return v;
}

// Returns the text of the number, not its value. An unquoted value is checked against the bit
// width of the field first, so a number that does not fit is reported with its place in the file.
QString Reader::numberField(const YAML::Node& n, const FieldInfo& info) const {
    const QString what = QLatin1StringView(info.key).toString();
    if (!n.IsScalar())
        fail(n, u"expected a number for "_s % what);
    const QString t = scalarText(n);
    if (!isPlain(n))
        return t; // a quoted text is read as the window reads its field
    qint64 v = 0;
    // Spaces and control characters at both ends are ignored for the check only; the text is
    // returned as it was written.
    QStringView trimmed = t;
    while (!trimmed.isEmpty() && trimmed.front().unicode() <= 32)
        trimmed = trimmed.sliced(1);
    while (!trimmed.isEmpty() && trimmed.back().unicode() <= 32)
        trimmed.chop(1);
    if (!detail::parseStrictInteger(trimmed, info.bits, v))
        fail(n, u"expected a number for "_s % what % u" (decimal, or hexadecimal with $ or 0x, within "_s %
                    QString::number(info.bits) % u" bits), not "_s % q(t) %
                    u"; quote it to send it as the window would read that text"_s);
    return t;
}

// A key that is absent keeps the value of `base`. With a scenario at receipt 1s and ack 10s, a
// step that says {ack: 3s} ends up with 1s and 3s.
Deadlines Reader::deadlines(const YAML::Node& n, Deadlines base) const {
    const auto known = [](const QString& k) { return k == u"receipt"_s || k == u"ack"_s; };
    for (const Entry& e : entries(n, u"deadlines"_s, known, keyList({"receipt", "ack"}))) {
        if (e.key == u"receipt"_s)
            base.receiptMs = duration(e.value, u"the receipt deadline"_s, true);
        else
            base.ackMs = duration(e.value, u"the acknowledgement deadline"_s, true);
    }
    return base;
}

// The callers have already filtered their keys through entries() and taken out their own, so they
// do not look at the result.
bool Reader::messageKey(const Entry& e, MessageSpec& planned) const {
    if (e.key == u"kind"_s) {
        const QString name = text(e.value, u"kind"_s);
        planned.kind = kindFromName(name);
        if (planned.kind < 0)
            fail(e.value, u"unknown kind "_s % q(name) % u"; expected one of: "_s % kindNames());
        return true;
    }
    if (e.key == u"status"_s) {
        const QString name = text(e.value, u"status"_s);
        planned.status = statusFromName(name);
        if (planned.status < 0)
            fail(
                e.value,
                u"unknown status "_s % q(name) %
                    u"; expected pending, restore, \"Anstehend / Disconnect\" or \"Rückstellung / Connect\""_s);
        return true;
    }
    const FieldInfo* info = fieldByKey(e.key);
    if (!info)
        return false;
    // A field with 0 bits holds text and is taken as it is; any other width makes it a number
    // field that numberField() checks.
    planned[info->field] = info->bits == 0 ? text(e.value, QLatin1StringView(info->key).toString())
                                           : numberField(e.value, *info);
    return true;
}

MessageSpec Reader::defaultsBlock(const YAML::Node& n) const {
    MessageSpec planned;
    const auto known = [](const QString& k) {
        return k == u"kind"_s || k == u"status"_s || fieldByKey(k) != nullptr;
    };
    for (const Entry& e : entries(n, u"defaults"_s, known, messageKeyList(false)))
        messageKey(e, planned);
    return planned;
}

void Reader::requireKind(const MessageSpec& planned, SourcePos pos, const QString& what) const {
    // A negative kind means not set. The defaults are consulted through s_, so read() has to store
    // them before it reads steps or load.
    if (planned.kind < 0 && s_.defaults.kind < 0)
        fail(pos, what % u" needs a kind (here or in defaults); expected one of: "_s % kindNames());
}

void Reader::refuseReceiverPlaceholder(const MessageSpec& planned, SourcePos pos) const {
    // Looks at the fields this step sets itself; an unset field tests false and is not
    // dereferenced.
    for (const FieldInfo& f : fieldTable())
        if (planned[f.field] && planned[f.field]->contains(u"{receiver}"_s))
            fail(pos, u"{receiver} is known only in the message of a load; the field "_s %
                          QLatin1StringView(f.key) % u" of this send step holds it"_s);
}

Step Reader::sendStep(const YAML::Node& at, const YAML::Node& n) const {
    Step st;
    st.type = StepType::Send;
    st.pos = posOf(at);
    // The step starts with the scenario's deadlines, and a deadlines block of its own then
    // replaces only the values it names.
    st.deadlines = s_.deadlines;
    const auto known = [](const QString& k) {
        return k == u"kind"_s || k == u"status"_s || fieldByKey(k) != nullptr || k == u"repeat"_s ||
               k == u"every"_s || k == u"deadlines"_s;
    };
    for (const Entry& e : entries(n, u"the send step"_s, known, messageKeyList(true))) {
        if (e.key == u"repeat"_s)
            st.repeat = int(count(e.value, u"repeat"_s, kMaxRepeat));
        else if (e.key == u"every"_s)
            st.everyMs = duration(e.value, u"every"_s, true);
        else if (e.key == u"deadlines"_s)
            st.deadlines = deadlines(e.value, s_.deadlines);
        else
            messageKey(e, st.message);
    }
    requireKind(st.message, st.pos, u"the send step"_s);
    refuseReceiverPlaceholder(st.message, st.pos);
    return st;
}

Step Reader::expectStep(const YAML::Node& at, const YAML::Node& n) const {
    Step st;
    st.type = StepType::Expect;
    st.pos = posOf(at);
    const QString expected =
        u"all-acknowledged, {no-receiver-failure: DURATION} or {receiver-failure: DURATION}"_s;
    // all-acknowledged takes no value and is written as a bare word; the other two need a duration
    // and come as a map with one key.
    if (n.IsScalar()) {
        if (scalarText(n) != u"all-acknowledged"_s)
            fail(n, u"unknown expectation "_s % q(scalarText(n)) % u"; expected "_s % expected);
        st.expect = ExpectType::AllAcknowledged;
        return st;
    }
    if (!n.IsMap() || n.size() != 1)
        fail(n, u"expected one expectation: "_s % expected);
    const auto known = [](const QString& k) {
        return k == u"no-receiver-failure"_s || k == u"receiver-failure"_s;
    };
    // The size check above guarantees exactly one pair, and entries() returns one element per pair
    // or throws, so front() is valid.
    const Entry e = entries(n, u"the expect step"_s, known, expected).front();
    st.expect = e.key == u"receiver-failure"_s ? ExpectType::ReceiverFailure : ExpectType::NoReceiverFailure;
    st.expectMs = duration(e.value, e.key, true);
    return st;
}

Step Reader::step(const YAML::Node& n) const {
    const QString expected = u"connect, disconnect, send, wait or expect"_s;
    // A bare word is enough for connect and disconnect. The steps that need a value get their own
    // message here, so "- wait" is not reported as unknown.
    if (n.IsScalar()) {
        const QString name = scalarText(n);
        Step st;
        st.pos = posOf(n);
        if (name == u"connect"_s)
            st.type = StepType::Connect;
        else if (name == u"disconnect"_s)
            st.type = StepType::Disconnect;
        else if (name == u"send"_s || name == u"wait"_s || name == u"expect"_s)
            fail(n, u"the step "_s % name % u" needs a value (e.g. "_s % name % u": ...)"_s);
        else
            fail(n, u"unknown step "_s % q(name) % u"; expected "_s % expected);
        return st;
    }
    if (!n.IsMap() || n.size() != 1)
        fail(n, u"expected one step ("_s % expected % u") per list item"_s);
    // disconnect is left out because it takes no settings, so "disconnect:" with a value is
    // refused as an unknown key.
    const auto known = [](const QString& k) {
        return k == u"connect"_s || k == u"send"_s || k == u"wait"_s || k == u"expect"_s;
    };
    const Entry e = entries(n, u"the steps"_s, known, u"connect, send, wait, expect"_s).front();
    if (e.key == u"send"_s)
        return sendStep(e.keyNode, e.value);
    if (e.key == u"expect"_s)
        return expectStep(e.keyNode, e.value);
    Step st;
    st.pos = posOf(e.keyNode);
    if (e.key == u"wait"_s) {
        st.type = StepType::Wait;
        st.waitMs = duration(e.value, u"wait"_s, false);
        return st;
    }
    st.type = StepType::Connect;
    const auto timeoutKey = [](const QString& k) { return k == u"timeout"_s; };
    // Runs at most once, since entries() lets through a single key and no repeats. With an empty
    // map the default timeout of 5000 ms stays.
    for (const Entry& c : entries(e.value, u"the connect step"_s, timeoutKey, u"timeout"_s))
        st.connectTimeoutMs = duration(c.value, u"the connect timeout"_s, true);
    return st;
}

LoadSpec Reader::loadBlock(const YAML::Node& n) const {
    LoadSpec load;
    load.pos = posOf(n);
    const auto known = [](const QString& k) {
        return k == u"receivers"_s || k == u"rate"_s || k == u"duration"_s || k == u"ramp"_s ||
               k == u"message"_s;
    };
    // The flags are needed because LoadSpec has defaults of its own: a rate of 1 could be the
    // default or the user's choice. receivers and ramp may be left out and keep 1 and 0.
    bool haveRate = false;
    bool haveDuration = false;
    bool haveMessage = false;
    for (const Entry& e :
         entries(n, u"load"_s, known, keyList({"receivers", "rate", "duration", "ramp", "message"}))) {
        if (e.key == u"receivers"_s) {
            load.receivers = count(e.value, u"receivers"_s, kMaxReceivers);
        } else if (e.key == u"rate"_s) {
            // A list or map has no rate text, so it becomes nullopt and ends in the same message
            // as an unreadable rate.
            const std::optional<double> rate =
                e.value.IsScalar() ? parseRatePerSecond(scalarText(e.value)) : std::nullopt;
            if (!rate)
                fail(e.value,
                     u"expected a rate for rate (messages per second across all receivers, e.g. 1000/s or "
                     u"30/min)"_s);
            load.ratePerSecond = *rate;
            haveRate = true;
        } else if (e.key == u"duration"_s) {
            load.durationMs = duration(e.value, u"duration"_s, true);
            haveDuration = true;
        } else if (e.key == u"ramp"_s) {
            load.rampMs = duration(e.value, u"ramp"_s, false);
        } else {
            const auto messageKnown = [](const QString& k) {
                return k == u"kind"_s || k == u"status"_s || fieldByKey(k) != nullptr;
            };
            // Fields may hold {receiver} here, so refuseReceiverPlaceholder() is not called as it
            // is for a send step.
            for (const Entry& m :
                 entries(e.value, u"the load message"_s, messageKnown, messageKeyList(false)))
                messageKey(m, load.message);
            requireKind(load.message, posOf(e.keyNode), u"the load message"_s);
            haveMessage = true;
        }
    }
    if (!haveRate)
        fail(n, u"the load needs a rate (e.g. rate: 1000/s)"_s);
    if (!haveDuration)
        fail(n, u"the load needs a duration (e.g. duration: 60s)"_s);
    if (!haveMessage)
        fail(n, u"the load needs a message (e.g. message: {kind: event, id: \"R{receiver}\"})"_s);
    return load;
}

Scenario Reader::read(const QByteArray& yaml) {
    std::vector<YAML::Node> docs;
    try {
        // LoadAll() is used so that a second document is noticed and refused below. The string is
        // built with its length, so a zero byte does not cut the text short.
        docs = YAML::LoadAll(std::string(yaml.constData(), std::size_t(yaml.size())));
    } catch (const YAML::Exception& e) {
        // The parser's mark is converted as in posOf(), from 0-based to 1-based, so syntax errors
        // and content errors count lines alike.
        const SourcePos pos = e.mark.line < 0 ? SourcePos{} : SourcePos{e.mark.line + 1, e.mark.column + 1};
        fail(pos, u"not readable as YAML: "_s % QString::fromStdString(e.msg));
    }
    if (docs.empty() || docs.front().IsNull())
        fail(SourcePos{}, u"the scenario is empty; expected a map with nsl and steps or load"_s);
    if (docs.size() > 1)
        fail(docs[1], u"expected one scenario per file, found a second document"_s);
    const YAML::Node root = docs.front();
    s_.file = file_;

    // Each slot stays empty when its key is absent, which lets the code below tell a missing block
    // from an empty one and choose its own order.
    std::optional<Entry> nsl, keyFile, deadlinesNode, defaults, steps, load, allow;
    const auto known = [](const QString& k) {
        return k == u"nsl"_s || k == u"key-file"_s || k == u"deadlines"_s || k == u"defaults"_s ||
               k == u"steps"_s || k == u"load"_s || k == u"allow"_s;
    };
    for (Entry& e :
         entries(root, u"the scenario"_s, known,
                 keyList({"nsl", "key-file", "deadlines", "defaults", "steps", "load", "allow"}))) {
        // The last branch can only be allow, because entries() has refused every other name. A key
        // added to `known` needs a branch of its own here, or it would land in allow.
        std::optional<Entry>* slot = e.key == u"nsl"_s         ? &nsl
                                     : e.key == u"key-file"_s  ? &keyFile
                                     : e.key == u"deadlines"_s ? &deadlinesNode
                                     : e.key == u"defaults"_s  ? &defaults
                                     : e.key == u"steps"_s     ? &steps
                                     : e.key == u"load"_s      ? &load
                                                               : &allow;
        *slot = std::move(e);
    }

    // The blocks that others build on come first, whatever their order in the file.
    if (nsl) {
        // nsl may be missing: the address then stays empty and isSet() returns false.
        const QString t = text(nsl->value, u"nsl"_s);
        const std::optional<NslAddress> a = parseNslAddress(t);
        if (!a)
            fail(nsl->value, u"expected HOST:PORT for nsl (port 1 to 65535), not "_s % q(t));
        s_.nsl = *a;
        s_.nslPos = posOf(nsl->value);
    }
    if (keyFile) {
        const QString t = text(keyFile->value, u"key-file"_s);
        if (t.trimmed().isEmpty())
            fail(keyFile->value, u"expected a file name for key-file"_s);
        // An absolute path is kept, a relative one starts at baseDir_: "../keys/a.key" in a
        // scenario under /tests/run becomes /tests/keys/a.key. The file is not opened here.
        s_.keyFile = QDir::cleanPath(QDir(baseDir_).absoluteFilePath(t));
    }
    if (deadlinesNode)
        s_.deadlines = deadlines(deadlinesNode->value, Deadlines{});
    if (defaults)
        s_.defaults = defaultsBlock(defaults->value);
    if (allow) {
        if (!allow->value.IsSequence())
            fail(allow->value, u"expected a list of finding names for allow, e.g. [ack-before-receipt]"_s);
        for (const YAML::Node& item : allow->value) {
            const QString name = item.IsScalar() ? scalarText(item) : QString();
            const std::optional<Finding> f = findingFromName(name);
            if (!f)
                fail(item,
                     u"unknown finding "_s % q(name) % u" in allow; expected one of: "_s % findingNames());
            s_.allow.add(*f);
        }
    }
    // The error points at whichever of the two keys comes later in the file, the one that made the
    // scenario ambiguous.
    if (steps && load)
        fail(steps->keyNode.Mark().pos > load->keyNode.Mark().pos ? steps->keyNode : load->keyNode,
             u"a scenario has either steps or load, not both"_s);
    if (!steps && !load)
        fail(root, u"the scenario needs steps (one receiver) or load (many receivers)"_s);
    if (steps) {
        if (!steps->value.IsSequence())
            fail(steps->value, u"expected a list of steps"_s);
        if (steps->value.size() == 0)
            fail(steps->value, u"expected at least one step"_s);
        // step() reads the deadlines and defaults from s_, so this loop must stay behind the
        // blocks that set them.
        for (const YAML::Node& item : steps->value)
            s_.steps.push_back(step(item));
    }
    if (load)
        s_.load = loadBlock(load->value);
    return s_;
}

} // namespace

// Reads no file itself: `file` appears in errors and in the scenario, and `baseDir` is the folder
// a relative key-file starts from.
Scenario readScenarioText(const QByteArray& yaml, const QString& file, const QString& baseDir) {
    Reader reader(file, baseDir);
    return reader.read(yaml);
}

Scenario readScenarioFile(const QString& path) {
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly))
        throw ScenarioError(path, SourcePos{}, u"cannot read the scenario: "_s % f.errorString());
    constexpr qint64 kMaxScenarioBytes = 64 * 1024 * 1024;
    // The size is checked before readAll(), so a file chosen by mistake is not loaded into memory.
    // The limit is 67108864 bytes, and a file of exactly that size still passes.
    if (f.size() > kMaxScenarioBytes)
        throw ScenarioError(path, SourcePos{}, u"the scenario is larger than 64 MB"_s);
    const QByteArray yaml = f.readAll();
    // The base is the scenario's own folder, so a relative key-file does not depend on the
    // directory the program was started in.
    return readScenarioText(yaml, path, QFileInfo(path).absolutePath());
}

} // namespace veltra::runner
