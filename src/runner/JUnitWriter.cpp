#include "JUnitWriter.h"

#include <QXmlStreamWriter>

using namespace Qt::StringLiterals;

namespace veltra::runner {

namespace {

// XML 1.0 carries only tab, line feed, carriage return and the characters from blank on
// (without the surrogate halves used alone and U+FFFE/U+FFFF); the rest is written visibly.
QString xmlSafe(const QString& text) {
    QString out;
    out.reserve(text.size());
    for (qsizetype i = 0; i < text.size(); ++i) {
        const char16_t c = text[i].unicode();
        const bool pairStart =
            QChar::isHighSurrogate(c) && i + 1 < text.size() && text[i + 1].isLowSurrogate();
        if (pairStart) {
            out += text[i];
            out += text[++i];
            continue;
        }
        const bool ok =
            c == 0x9 || c == 0xA || c == 0xD || (c >= 0x20 && c < 0xD800) || (c > 0xDFFF && c < 0xFFFE);
        if (ok)
            out += QChar(c);
        else
            out += u"\\x"_s % QString::number(c, 16).rightJustified(2, u'0');
    }
    return out;
}

QString seconds(qint64 ms) {
    return QString::number(double(ms) / 1000.0, 'f', 3);
}

} // namespace

QByteArray junitDocument(const std::vector<JUnitSuite>& suites) {
    QByteArray out;
    QXmlStreamWriter w(&out);
    w.setAutoFormatting(true);
    w.writeStartDocument();
    w.writeStartElement(u"testsuites"_s);
    for (const JUnitSuite& suite : suites) {
        qint64 failures = 0;
        for (const JUnitCase& c : suite.cases)
            failures += c.failure.isEmpty() ? 0 : 1;
        w.writeStartElement(u"testsuite"_s);
        w.writeAttribute(u"name"_s, xmlSafe(suite.name));
        w.writeAttribute(u"tests"_s, QString::number(suite.cases.size()));
        w.writeAttribute(u"failures"_s, QString::number(failures));
        w.writeAttribute(u"errors"_s, u"0"_s);
        w.writeAttribute(u"skipped"_s, u"0"_s);
        w.writeAttribute(u"timestamp"_s, suite.timestamp);
        w.writeAttribute(u"time"_s, seconds(suite.ms));
        for (const JUnitCase& c : suite.cases) {
            w.writeStartElement(u"testcase"_s);
            w.writeAttribute(u"name"_s, xmlSafe(c.name));
            w.writeAttribute(u"classname"_s, xmlSafe(c.classname));
            w.writeAttribute(u"time"_s, seconds(c.ms));
            if (!c.failure.isEmpty()) {
                w.writeStartElement(u"failure"_s);
                w.writeAttribute(u"type"_s, c.failureType);
                w.writeAttribute(u"message"_s, xmlSafe(c.failure.section(u'\n', 0, 0)));
                w.writeCharacters(xmlSafe(c.failure));
                w.writeEndElement();
            }
            w.writeEndElement();
        }
        w.writeEndElement();
    }
    w.writeEndElement();
    w.writeEndDocument();
    return out;
}

} // namespace veltra::runner
