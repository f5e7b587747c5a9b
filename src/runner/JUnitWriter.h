#pragma once

#include <QByteArray>
#include <QString>
#include <QXmlStreamWriter>
#include <vector>

namespace veltra::runner {

struct JUnitCase {
    QString name;
    QString classname;
    qint64 ms = 0;
    QString failure; // empty: passed; the first line is the failure's message
    QString failureType;
};

struct JUnitSuite {
    QString name;
    QString timestamp; // local "YYYY-MM-DDTHH:MM:SS"
    qint64 ms = 0;
    std::vector<JUnitCase> cases;
};

// Writes a JUnit XML document case by case straight to a device; the same bytes as
// junitDocument() of the same suites. A suite's counts go into its start tag, so they are known
// before its cases.
class JUnitStreamWriter {
public:
    explicit JUnitStreamWriter(QIODevice* device);
    void beginSuite(const JUnitSuite& header, qint64 tests, qint64 failures); // header.cases unused
    void writeCase(const JUnitCase& c);
    void endSuite();
    // A whole suite whose cases are at hand: begin, every case, end.
    void writeSuite(const JUnitSuite& suite);
    // Closes the document. False when the device refused a write.
    bool finish();

private:
    QXmlStreamWriter w_;
};

// A JUnit XML document with these suites. Texts are escaped; characters that XML 1.0 cannot
// carry are written visibly as \xNN.
QByteArray junitDocument(const std::vector<JUnitSuite>& suites);

} // namespace veltra::runner
