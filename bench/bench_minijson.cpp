// Building a cmd 102 message and reading a receipt with the JSON record, beside the same work
// done with plain QString calls.

#include "RatioMain.h"
#include "Tminijson.h"

#include <QString>

using namespace Qt::StringLiterals;
using veltra::Tminijson;

namespace {

// The first row after a start with the window's initial entries.
struct Row {
    // The last four ids need qint64: a value such as 6755403736086333 is far beyond the 32-bit
    // range of the other numbers.
    qint32 trid = 1, aes = 20, rec = 0, wnum = 1, med = 0, dev = 0, lne = 2, ste = 1;
    QString cust = u"5078"_s, wname, orig, txt, evx = u"Einbruch"_s, evo, add;
    bool rtx = false;
    qint64 pid = 6755403736086333, epid = 6755403736085352, eid = 6755403736079287, mid = 6755403736141676;
};

// Compared character by character, so it fixes the key order, the absence of spaces and the
// initial values of Row. A change to Row or to either builder has to be matched here.
const QString kExpected =
    uR"({"cmd":102,"trid":1,"aes":20,"rec":0,"cust":"5078","wnum":1,"wname":"","med":0,"orig":"","rtx":false,"txt":"","evx":"Einbruch","evo":"","dev":0,"lne":2,"ste":1,"pid":6755403736086333,"epid":6755403736085352,"eid":6755403736079287,"mid":6755403736141676,"add":""})"_s;

// The add calls follow the key order of kExpected, since the text has to come out in exactly that
// order.
QString build102(const Row& r) {
    Tminijson j;
    j.addinteger(u"cmd"_s, 102);
    j.addinteger(u"trid"_s, r.trid);
    j.addinteger(u"aes"_s, r.aes);
    j.addinteger(u"rec"_s, r.rec);
    j.addstring(u"cust"_s, r.cust);
    j.addinteger(u"wnum"_s, r.wnum);
    j.addstring(u"wname"_s, r.wname);
    j.addinteger(u"med"_s, r.med);
    j.addstring(u"orig"_s, r.orig);
    j.addboolean(u"rtx"_s, r.rtx);
    j.addstring(u"txt"_s, r.txt);
    j.addstring(u"evx"_s, r.evx);
    j.addstring(u"evo"_s, r.evo);
    j.addinteger(u"dev"_s, r.dev);
    j.addinteger(u"lne"_s, r.lne);
    j.addinteger(u"ste"_s, r.ste);
    j.addint64(u"pid"_s, r.pid);
    j.addint64(u"epid"_s, r.epid);
    j.addint64(u"eid"_s, r.eid);
    j.addint64(u"mid"_s, r.mid);
    j.addstring(u"add"_s, r.add);
    return j.tostring();
}

// The literals carry all the punctuation: each one ends the value before it and opens the next
// key. Strings go in unescaped, which holds only for text without quotes, backslashes or control
// characters, as in Row's initial values.
QString build102Raw(const Row& r) {
    QString s;
    s += "{\"cmd\":"_L1;
    s += QString::number(102);
    s += ",\"trid\":"_L1;
    s += QString::number(r.trid);
    s += ",\"aes\":"_L1;
    s += QString::number(r.aes);
    s += ",\"rec\":"_L1;
    s += QString::number(r.rec);
    s += ",\"cust\":\""_L1;
    s += r.cust;
    // The leading quote closes cust, giving "cust":"5078","wnum": with the number to follow bare.
    s += "\",\"wnum\":"_L1;
    s += QString::number(r.wnum);
    s += ",\"wname\":\""_L1;
    s += r.wname;
    s += "\",\"med\":"_L1;
    s += QString::number(r.med);
    s += ",\"orig\":\""_L1;
    s += r.orig;
    s += "\",\"rtx\":"_L1;
    s += r.rtx ? "true"_L1 : "false"_L1;
    s += ",\"txt\":\""_L1;
    s += r.txt;
    s += "\",\"evx\":\""_L1;
    s += r.evx;
    s += "\",\"evo\":\""_L1;
    s += r.evo;
    s += "\",\"dev\":"_L1;
    s += QString::number(r.dev);
    s += ",\"lne\":"_L1;
    s += QString::number(r.lne);
    s += ",\"ste\":"_L1;
    s += QString::number(r.ste);
    s += ",\"pid\":"_L1;
    s += QString::number(r.pid);
    s += ",\"epid\":"_L1;
    s += QString::number(r.epid);
    s += ",\"eid\":"_L1;
    s += QString::number(r.eid);
    s += ",\"mid\":"_L1;
    s += QString::number(r.mid);
    s += ",\"add\":\""_L1;
    s += r.add;
    s += "\"}"_L1;
    return s;
}

// SkipWithError does not leave the calling function, but it makes the benchmark loop that follows
// end without running its body.
void checkSame(benchmark::State& state, const QString& got) {
    if (got != kExpected)
        state.SkipWithError("the built text differs from the expected message");
}

void BM_Build102(benchmark::State& state) {
    const Row row;
    // Checked once ahead of the loop, so the comparison is not part of the measured time.
    checkSame(state, build102(row));
    for (auto _ : state) {
        QString s = build102(row);
        benchmark::DoNotOptimize(s);
    }
}

void BM_Build102Raw(benchmark::State& state) {
    const Row row;
    checkSame(state, build102Raw(row));
    for (auto _ : state) {
        QString s = build102Raw(row);
        benchmark::DoNotOptimize(s);
    }
}

const QString kReceipt = uR"({"cmd":103,"trid":1})"_s;

void BM_ReadReceipt(benchmark::State& state) {
    for (auto _ : state) {
        // Constructed inside the loop, so each iteration pays for taking in the text as well as
        // for the two lookups.
        const Tminijson r(kReceipt);
        int cmd = r.getinteger(u"cmd"_s);
        int trid = r.getinteger(u"trid"_s);
        benchmark::DoNotOptimize(cmd);
        benchmark::DoNotOptimize(trid);
    }
}

// In kReceipt the pattern for cmd is found at 1 and is 6 long, so the value runs from 7 to the
// comma at 10: "103". For trid it runs from 18, no comma follows, and the brace at 19 ends it:
// "1".
int rawInteger(const QString& text, QStringView pattern) {
    const qsizetype at = text.indexOf(pattern);
    // A missing key gives 0, the same as a value toInt cannot convert, so callers cannot tell
    // these from a real 0.
    if (at < 0)
        return 0;
    const qsizetype from = at + pattern.size();
    qsizetype end = text.indexOf(u',', from);
    if (end < 0)
        end = text.indexOf(u'}', from);
    if (end < 0)
        end = text.size();
    // Slicing a view avoids copying the digits into a new QString.
    return QStringView(text).sliced(from, end - from).toInt();
}

void BM_ReadReceiptRaw(benchmark::State& state) {
    for (auto _ : state) {
        // The pattern includes both quotes and the colon, so it matches only a whole key with no
        // space before the colon.
        int cmd = rawInteger(kReceipt, u"\"cmd\":");
        int trid = rawInteger(kReceipt, u"\"trid\":");
        benchmark::DoNotOptimize(cmd);
        benchmark::DoNotOptimize(trid);
    }
}

} // namespace

BENCHMARK(BM_Build102)->Name("build102/ours");
BENCHMARK(BM_Build102Raw)->Name("build102/raw");
BENCHMARK(BM_ReadReceipt)->Name("readreceipt/ours");
BENCHMARK(BM_ReadReceiptRaw)->Name("readreceipt/raw");

VELTRA_BENCH_RATIO_MAIN()
