// Every writer of the JSON record, read back by its reader under the same name, and the name and
// number helpers on any text. The readers on received texts are fuzz_minijson's part; this target
// takes its corpus.
// Input: the name and the value are cut from the input read as Latin-1 (as the link delivers
// texts) and, where that gives another text, as UTF-8; numbers and a date are taken from its
// first bytes.

#include "DateTime.h"
#include "FuzzSupport.h"
#include "Tminijson.h"

#include <QString>

#include <cmath>
#include <cstring>

using namespace veltra;
using namespace veltra::fuzz;

namespace {

template <typename T> T take(const QByteArray& in, qsizetype at) {
    T v{};
    if (in.size() >= at + qsizetype(sizeof(T)))
        std::memcpy(&v, in.constData() + at, sizeof(T));
    return v;
}

// Each writer on an empty record, read back by its reader under the same name.
void writers(const QString& text, const QByteArray& in) {
    const qsizetype cut = text.isEmpty() ? 0 : qsizetype(static_cast<unsigned char>(in.at(0)) % 12);
    const QString name = text.left(cut);
    const QString value = text.mid(cut);

    {
        Tminijson rec;
        rec.addstring(name, value);
        QString expected = value;
        expected.replace(QChar(127), u'"');
        check(rec.getstring(name) == expected, "addstring reads back", value);
    }
    {
        Tminijson rec;
        const qint32 v = take<qint32>(in, 1);
        rec.addinteger(name, v);
        check(rec.getinteger(name) == v, "addinteger reads back", QString::number(v));
        check(rec.getint64(name) == v, "addinteger reads back as 64-bit");
    }
    {
        Tminijson rec;
        const qint64 v = take<qint64>(in, 5);
        rec.addint64(name, v);
        check(rec.getint64(name) == v, "addint64 reads back", QString::number(v));
    }
    {
        Tminijson rec;
        const bool v = (take<quint8>(in, 2) & 1) != 0;
        rec.addboolean(name, v);
        check(rec.getboolean(name) == v, "addboolean reads back");
    }
    {
        Tminijson rec;
        const double v = take<double>(in, 3);
        rec.addfloat(name, v);
        const double back = rec.getfloat(name);
        if (std::isfinite(v) && (v == 0 || std::fabs(v) >= 1e-300))
            check(std::fabs(back - v) <= std::fabs(v) * 1e-14, "addfloat reads back",
                  Tminijson::floatText(v) + u" -> " + QString::number(back, 'g', 17));
    }
    {
        Tminijson rec;
        DateTimeParts p;
        p.year = 1 + int(take<quint16>(in, 1) % 9999);
        p.month = 1 + take<quint8>(in, 3) % 12;
        p.day = 1 + take<quint8>(in, 4) % 28;
        p.hour = take<quint8>(in, 5) % 24;
        p.minute = take<quint8>(in, 6) % 60;
        p.second = take<quint8>(in, 7) % 60;
        p.msec = int(take<quint16>(in, 8) % 1000);
        TDateTime v = 0;
        check(tryEncodeDateTime(p, v), "valid parts encode");
        rec.adddatetime(name, v);
        p.msec = 0;
        TDateTime whole = 0;
        tryEncodeDateTime(p, whole);
        TDateTime back = -1;
        try {
            back = rec.getdatetime(name);
        } catch (const EConvertError& e) {
            fail("adddatetime reads back without error", e.message());
        }
        check(std::fabs(back - whole) * kMsecsPerDay < 0.5, "adddatetime reads back to the second",
              Tminijson::dateTimeText(v));
    }
    {
        Tminijson rec;
        QString inner = value;
        inner.remove(u'}');
        const QString obj = u'{' + inner + u'}';
        rec.addjson(name, obj);
        check(rec.getjson(name) == obj, "addjson reads back", obj);
    }
    (void)cleanname(text);
    (void)maskquotes(text);
    qint32 i32 = 0;
    qint64 i64 = 0;
    (void)tryStrToInt(text, i32);
    (void)tryStrToInt64(text, i64);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const QByteArray in = bytes(data, size);
    const QString latin = QString::fromLatin1(in);
    writers(latin, in);
    const QString utf8 = QString::fromUtf8(in);
    if (utf8 != latin)
        writers(utf8, in);
    return 0;
}
