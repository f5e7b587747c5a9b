#pragma once

#include <QByteArray>
#include <QString>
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

// A JUnit XML document with these suites. Texts are escaped; characters that XML 1.0 cannot
// carry are written visibly as \xNN.
QByteArray junitDocument(const std::vector<JUnitSuite>& suites);

} // namespace veltra::runner
