#pragma once

#include "Clock.h"
#include "DateTime.h"

#include <QObject>
#include <QString>
#include <memory>

namespace veltra {

// The log file beside the outbox: every log line, whole, each stamped with its local date and
// time to the millisecond in ISO 8601 form ("2024-05-06T12:00:00.123 text"). The file grows
// to a size limit, then moves to "<name>.1" (the older ones to ".2" ... up to the number kept,
// the oldest dropped) and a new file starts. A line holding line breaks is written as one line,
// its breaks as the two characters "\n" or "\r".
//
// Writing never waits for the disk: write() stamps the line and queues it, and a writer thread
// of its own puts the queue into the file in batches. Should the disk fall behind by more than
// a bound, further lines are counted instead of queued, and the file gets a line saying how
// many are missing once it catches up. A failure after opening (a full disk) is signalled once
// per run of failures.
class LogFile : public QObject {
    Q_OBJECT
public:
    static const QString kFileName; // "aes-simulator.log"
    static constexpr qint64 kDefaultMaximumBytes = 10 * 1024 * 1024;
    static constexpr int kDefaultKeptFiles = 5;
    static constexpr qint64 kMaximumQueuedBytes = 64 * 1024 * 1024;

    explicit LogFile(Clock& clock = SystemClock::instance(), QObject* parent = nullptr);
    // Writes what is queued, then ends the writer.
    ~LogFile() override;

    // The size at which the file moves on, and how many moved files are kept. Takes effect at
    // the next open().
    void setRotation(qint64 maximumBytes, int keptFiles);

    // Opens (or creates) the log file in `folder` for appending. False when it cannot be
    // written; errorString() says why. Lines written while the file is not open go nowhere.
    bool open(const QString& folder);
    // Writes what is queued and closes the file.
    void close();
    bool isOpen() const;
    QString filePath() const;
    QString errorString() const;

    // Queues one line stamped with the clock's current time, or with `at`.
    void write(const QString& text);
    void write(TDateTime at, const QString& text);

    // Returns once every line queued before the call is in the file (or failed to get there).
    void flush();

    // "2024-05-06T12:00:00.123": a local date and time in ISO 8601 form, to the millisecond.
    static QString isoStamp(TDateTime at);

signals:
    // Writing to the open file failed; emitted from the writer thread.
    void failed(const QString& message);

private:
    class Writer;
    Clock& clock_;
    qint64 maximumBytes_ = kDefaultMaximumBytes;
    int keptFiles_ = kDefaultKeptFiles;
    QString errorString_;
    std::unique_ptr<Writer> writer_;
};

} // namespace veltra
