#pragma once

#include "Scenario.h"

#include <QByteArray>
#include <QString>
#include <exception>
#include <string>

namespace veltra::runner {

// A scenario that cannot be used: where (file, line, column) and what was expected.
class ScenarioError : public std::exception {
public:
    ScenarioError(QString file, SourcePos pos, QString message);

    const QString& file() const { return file_; }
    SourcePos pos() const { return pos_; }
    const QString& message() const { return message_; }
    // "FILE:LINE:COLUMN: MESSAGE", or "FILE: MESSAGE" when the place is unknown.
    QString toString() const;
    const char* what() const noexcept override { return what_.c_str(); }

private:
    QString file_;
    SourcePos pos_;
    QString message_;
    std::string what_;
};

// Reads and checks a scenario file. Every key, kind, status, field and finding name must be
// known; durations carry their unit; numbers are numbers. Relative key files are resolved
// against the scenario's folder. Throws ScenarioError.
Scenario readScenarioFile(const QString& path);

// The same for text in memory; `file` names it in errors, `baseDir` resolves the key file.
Scenario readScenarioText(const QByteArray& yaml, const QString& file, const QString& baseDir);

} // namespace veltra::runner
