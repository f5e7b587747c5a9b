/*
 * Streams a JUnit document through one QXmlStreamWriter, whose stack of open elements is the only
 * state between calls. The constructor opens the root element, beginSuite() leaves its element
 * open for the cases that follow, and endSuite() and finish() close the innermost element, so the
 * calls must nest in that order. writeSuite() and junitDocument() are built on these same steps,
 * the latter writing into memory.
 */
#include "JUnitWriter.h"

#include <QBuffer>

#include <algorithm>

using namespace Qt::StringLiterals;

namespace veltra::runner {

namespace {

// XML 1.0 carries only tab, line feed, carriage return and the characters from blank on
// (without the surrogate halves used alone and U+FFFE/U+FFFF); the rest is written visibly.
QString xmlSafe(const QString& text) {
    // Surrogates and all code units above them fail this quick test, so a text with an emoji goes
    // through the loop below and still comes out unchanged.
    const auto plain = [](char16_t c) {
        return (c >= 0x20 && c < 0xD800) || c == 0x9 || c == 0xA || c == 0xD;
    };
    if (std::all_of(text.cbegin(), text.cend(), [&](QChar c) { return plain(c.unicode()); }))
        return text; // nearly every text: shared, not copied
    QString out;
    out.reserve(text.size());
    for (qsizetype i = 0; i < text.size(); ++i) {
        const char16_t c = text[i].unicode();
        // The bounds test keeps a high surrogate at the very end from reading past the text; it is
        // then treated as a lone one.
        const bool pairStart =
            QChar::isHighSurrogate(c) && i + 1 < text.size() && text[i + 1].isLowSurrogate();
        if (pairStart) {
            out += text[i];
            out += text[++i];
            continue;
        }
        // Lone surrogates fail here: 0xD800 becomes \xd800, while 0x1 is padded to \x01.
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
    // Three decimals keep every millisecond: 1500 gives "1.500".
    return QString::number(double(ms) / 1000.0, 'f', 3);
}

} // namespace

JUnitStreamWriter::JUnitStreamWriter(QIODevice* device) : w_(device) {
    w_.setAutoFormatting(true);
    w_.writeStartDocument();
    w_.writeStartElement(u"testsuites"_s);
}

void JUnitStreamWriter::beginSuite(const JUnitSuite& header, qint64 tests, qint64 failures) {
    w_.writeStartElement(u"testsuite"_s);
    w_.writeAttribute(u"name"_s, xmlSafe(header.name));
    w_.writeAttribute(u"tests"_s, QString::number(tests));
    w_.writeAttribute(u"failures"_s, QString::number(failures));
    w_.writeAttribute(u"errors"_s, u"0"_s);
    w_.writeAttribute(u"skipped"_s, u"0"_s);
    w_.writeAttribute(u"timestamp"_s, header.timestamp);
    w_.writeAttribute(u"time"_s, seconds(header.ms));
}

void JUnitStreamWriter::writeCase(const JUnitCase& c) {
    w_.writeStartElement(u"testcase"_s);
    w_.writeAttribute(u"name"_s, xmlSafe(c.name));
    w_.writeAttribute(u"classname"_s, xmlSafe(c.classname));
    w_.writeAttribute(u"time"_s, seconds(c.ms));
    if (!c.failure.isEmpty()) {
        w_.writeStartElement(u"failure"_s);
        w_.writeAttribute(u"type"_s, c.failureType);
        // Only the first line goes into the attribute; the element's text below carries the whole
        // failure, first line included.
        w_.writeAttribute(u"message"_s, xmlSafe(c.failure.section(u'\n', 0, 0)));
        w_.writeCharacters(xmlSafe(c.failure));
        w_.writeEndElement();
    }
    w_.writeEndElement();
}

void JUnitStreamWriter::endSuite() {
    w_.writeEndElement();
}

void JUnitStreamWriter::writeSuite(const JUnitSuite& suite) {
    qint64 failures = 0;
    for (const JUnitCase& c : suite.cases)
        failures += c.failure.isEmpty() ? 0 : 1;
    beginSuite(suite, qint64(suite.cases.size()), failures);
    for (const JUnitCase& c : suite.cases)
        writeCase(c);
    endSuite();
}

bool JUnitStreamWriter::finish() {
    // Closes the root, so every suite must have been ended before.
    w_.writeEndElement();
    w_.writeEndDocument();
    return !w_.hasError();
}

QByteArray junitDocument(const std::vector<JUnitSuite>& suites) {
    QByteArray out;
    QBuffer buffer(&out);
    buffer.open(QIODevice::WriteOnly);
    JUnitStreamWriter w(&buffer);
    for (const JUnitSuite& suite : suites)
        w.writeSuite(suite);
    w.finish();
    return out;
}

} // namespace veltra::runner
