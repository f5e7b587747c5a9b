// The JSON record from a received text and every reader on it; the writers have a target of
// their own (fuzz_minijson_write), which takes this corpus.
// Input: the received text, read as Latin-1 (as the link delivers it) and, where that gives
// another text, as UTF-8 (to reach characters above 255).

#include "FuzzSupport.h"
#include "Tminijson.h"

#include <QList>
#include <QString>

using namespace veltra;
using namespace veltra::fuzz;

namespace {

// What construction keeps: from the second character on, at most 500000, cut back to the last
// right brace and then every trailing right brace removed.
QString expectedMembers(const QString& ajson) {
    QString x = ajson.mid(1, Tminijson::kMaxReceivedLength);
    while (!x.isEmpty() && x.back() != u'}')
        x.chop(1);
    while (!x.isEmpty() && x.back() == u'}')
        x.chop(1);
    return x;
}

// The names a reader looks for: those the link reads, the empty one, and up to four that the text
// itself writes as "name":. Every reader scans the text for its name, so more names cost far more
// than they find.
QList<QString> namesFor(const QString& text) {
    QList<QString> names = {QStringLiteral("cmd"), QStringLiteral("trid"), QStringLiteral("quittime"),
                            QString()};
    const qsizetype most = names.size() + 4;
    qsizetype from = 0;
    while (names.size() < most) {
        const qsizetype open = text.indexOf(u'"', from);
        if (open < 0)
            break;
        const qsizetype close = text.indexOf(QLatin1String("\":"), open + 1);
        if (close < 0)
            break;
        names.append(text.mid(open + 1, close - open - 1));
        from = close + 2;
    }
    return names;
}

void readAll(const Tminijson& rec, const QString& name) {
    (void)rec.getstring(name);
    (void)rec.getjson(name);
    (void)rec.getinteger(name);
    (void)rec.getint64(name);
    (void)rec.getfloat(name);
    (void)rec.getboolean(name);
    try {
        (void)rec.getdatetime(name);
    } catch (const EConvertError&) {
        // a malformed date-time text is the one failure a reader reports
    }
}

void received(const QString& text) {
    const Tminijson rec(text);
    check(rec.members() == expectedMembers(text), "construction keeps the members");
    check(rec.tostring() == u'{' + rec.members() + u'}', "tostring wraps the members");
    const QString before = rec.members();
    for (const QString& name : namesFor(text))
        readAll(rec, name);
    check(rec.members() == before, "readers leave the record alone");
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const QByteArray in = bytes(data, size);
    const QString latin = QString::fromLatin1(in);
    received(latin);
    const QString utf8 = QString::fromUtf8(in);
    if (utf8 != latin)
        received(utf8);
    return 0;
}
