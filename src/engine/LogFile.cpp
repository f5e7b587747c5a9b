/*
 * Appends time-stamped lines to a log file from a background thread, so a caller only takes a
 * mutex and queues the text. LogFile is the caller's side: opening hands an open QFile to a
 * Writer, and closing destroys that Writer, which first drains its queue and joins its thread.
 * Callers and the thread share the queue and its counters under one mutex, while the open file,
 * its size and the failure flag belong to the thread. Lines written while no Writer exists are
 * ignored.
 */
#include "LogFile.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <thread>
#include <vector>

using namespace Qt::StringLiterals;

namespace veltra {

const QString LogFile::kFileName = u"aes-simulator.log"_s;

namespace {

// A line's text as it goes into the file: one line, whatever it holds.
QString oneLine(const QString& text) {
    if (!text.contains(u'\n') && !text.contains(u'\r'))
        return text;
    QString out = text;
    out.replace(u'\n', u"\\n"_s);
    out.replace(u'\r', u"\\r"_s);
    return out;
}

QString rotatedName(const QString& path, int index) {
    return path + u'.' + QString::number(index);
}

} // namespace

QString LogFile::isoStamp(TDateTime at) {
    const DateTimeParts p = decodeDateTime(at);
    char buffer[32];
    const int n = std::snprintf(buffer, sizeof buffer, "%04d-%02d-%02dT%02d:%02d:%02d.%03d", p.year, p.month,
                                p.day, p.hour, p.minute, p.second, p.msec);
    return QString::fromLatin1(buffer, n);
}

// The thread that owns the open file: it takes the queued lines in batches, writes each batch
// with one call, and moves the file on at its size limit.
class LogFile::Writer {
public:
    // The path is copied before the file is moved from, which holds because path_ is declared
    // ahead of file_. An existing log's length counts towards the limit from the start.
    Writer(LogFile& owner, std::unique_ptr<QFile> file, qint64 maximumBytes, int keptFiles)
        : owner_(owner), path_(file->fileName()), file_(std::move(file)), size_(file_->size()),
          maximumBytes_(maximumBytes), keptFiles_(keptFiles) {
        thread_ = std::thread([this] { run(); });
    }

    // Setting the flag under the mutex keeps the thread from missing it between its test and its
    // wait. The join must come before the file is closed, as the thread is still writing out the
    // rest.
    ~Writer() {
        {
            std::lock_guard lock(mutex_);
            stop_ = true;
        }
        wake_.notify_one();
        thread_.join();
        file_->close();
    }

    Writer(const Writer&) = delete;
    Writer& operator=(const Writer&) = delete;

    QString path() const { return path_; }

    void enqueue(TDateTime at, const QString& text) {
        // An estimate of the memory held: two bytes per UTF-16 unit plus a flat 64, so 100
        // characters count as 264.
        const qint64 bytes = 2 * text.size() + 64;
        bool first = false;
        {
            std::lock_guard lock(mutex_);
            // An empty queue takes even a text larger than the whole bound. It follows that lines
            // are dropped only while others wait, so the thread already has a reason to wake.
            if (queuedBytes_ + bytes > kMaximumQueuedBytes && !queue_.empty()) {
                ++dropped_;
                droppedAt_ = at;
                return;
            }
            first = queue_.empty();
            queue_.push_back({at, text});
            queuedBytes_ += bytes;
            ++queued_;
        }
        if (first)
            wake_.notify_one();
    }

    // Waits for the lines queued up to this call, not for later ones, and until any drop count has
    // been picked up. A line counts as done even when the disk refused it, so a failing file does
    // not block the caller.
    void flush() {
        std::unique_lock lock(mutex_);
        const quint64 target = queued_;
        wake_.notify_one();
        done_.wait(lock, [&] { return written_ >= target && dropped_ == 0; });
    }

private:
    struct Entry {
        TDateTime at;
        QString text;
    };

    void run() {
        std::vector<Entry> batch;
        for (;;) {
            qint64 dropped = 0;
            TDateTime droppedAt = 0;
            {
                std::unique_lock lock(mutex_);
                wake_.wait(lock, [&] { return stop_ || !queue_.empty() || dropped_ > 0; });
                // Stopping ends the loop only once nothing is left, so lines queued before the
                // close still get their turn.
                if (queue_.empty() && dropped_ == 0 && stop_)
                    return;
                // The batch is empty here, so the swap empties the queue and hands it back a
                // vector whose room is kept. The disk work then runs without the mutex.
                batch.swap(queue_);
                queuedBytes_ = 0;
                dropped = dropped_;
                droppedAt = droppedAt_;
                dropped_ = 0;
            }
            if (dropped > 0) {
                // The notice goes last because the lost lines came after those that filled the
                // queue; it bears the time of the latest one lost.
                batch.push_back({droppedAt, QString::number(dropped) +
                                                u" Logzeilen verworfen: die Logdatei kam nicht nach"_s});
            }
            writeBatch(batch);
            // The notice never went through enqueue, so it is left out to keep written_ comparable
            // with queued_.
            const quint64 count = batch.size() - (dropped > 0 ? 1 : 0);
            batch.clear();
            {
                std::lock_guard lock(mutex_);
                written_ += count;
            }
            done_.notify_all();
        }
    }

    void writeBatch(const std::vector<Entry>& batch) {
        QByteArray chunk;
        for (const Entry& e : batch) {
            const QByteArray line = QString(isoStamp(e.at) % u' ' % oneLine(e.text) % u'\n').toUtf8();
            const qint64 before = size_ + chunk.size();
            // With a limit of 100, 60 bytes in the file and 30 in the chunk, a 20-byte line would
            // reach 110: the chunk goes to the old file and the line starts the new one. Without
            // the test for 0, a line longer than the limit would rotate an empty file; instead it
            // gets written whole.
            if (before > 0 && before + line.size() > maximumBytes_) {
                writeChunk(chunk);
                chunk.clear();
                rotate();
            }
            chunk.append(line);
        }
        writeChunk(chunk);
    }

    void writeChunk(const QByteArray& chunk) {
        if (chunk.isEmpty())
            return;
        // The file is closed here when a reopening after rotation failed; each later chunk tries
        // again, appending so that existing content survives.
        if (!file_->isOpen() && !reopen(QIODevice::Append))
            return;
        const qint64 n = file_->write(chunk);
        if (n != chunk.size()) {
            fail(u"Logdatei "_s + QDir::toNativeSeparators(path_) + u" konnte nicht geschrieben werden: "_s +
                 file_->errorString());
            // A partial write still lengthened the file, so the size follows it. The remainder of
            // the chunk is not retried.
            if (n > 0)
                size_ += n;
            return;
        }
        size_ += n;
        failing_ = false;
    }

    // Moves "<name>" to "<name>.1", each "<name>.i" to "<name>.(i+1)", drops the oldest, and
    // starts an empty "<name>".
    void rotate() {
        file_->close();
        QFile::remove(rotatedName(path_, keptFiles_));
        // Runs from the oldest down because QFile::rename does not overwrite. With three kept
        // files, .3 is removed, .2 becomes .3, .1 becomes .2, and the current file becomes .1.
        // With none kept, the current file is simply truncated.
        for (int i = keptFiles_ - 1; i >= 1; --i) {
            if (QFile::exists(rotatedName(path_, i)))
                QFile::rename(rotatedName(path_, i), rotatedName(path_, i + 1));
        }
        if (keptFiles_ > 0)
            QFile::rename(path_, rotatedName(path_, 1));
        reopen(QIODevice::Truncate);
    }

    bool reopen(QIODevice::OpenMode mode) {
        file_->setFileName(path_);
        if (!file_->open(QIODevice::WriteOnly | QIODevice::Unbuffered | mode)) {
            fail(u"Logdatei "_s + QDir::toNativeSeparators(path_) + u" konnte nicht geöffnet werden: "_s +
                 file_->errorString());
            return false;
        }
        size_ = file_->size();
        return true;
    }

    // Reports once per run of failures; the next complete write arms it again. The signal is
    // emitted on the writer thread, so a directly connected slot runs there too.
    void fail(const QString& message) {
        if (failing_)
            return;
        failing_ = true;
        emit owner_.failed(message);
    }

    LogFile& owner_;
    const QString path_;

    // Shared with the thread that logs, under the mutex.
    std::mutex mutex_;
    std::condition_variable wake_;
    std::condition_variable done_;
    std::vector<Entry> queue_;
    qint64 queuedBytes_ = 0;
    qint64 dropped_ = 0;
    TDateTime droppedAt_ = 0;
    quint64 queued_ = 0;
    quint64 written_ = 0;
    bool stop_ = false;

    // The writer thread's own.
    std::unique_ptr<QFile> file_;
    qint64 size_ = 0;
    const qint64 maximumBytes_;
    const int keptFiles_;
    bool failing_ = false;

    std::thread thread_; // last: starts once everything above is in place
};

LogFile::LogFile(Clock& clock, QObject* parent) : QObject(parent), clock_(clock) {}

LogFile::~LogFile() {
    // Done while this object is still whole, since the thread may emit failed on it until it has
    // been joined.
    close();
}

// The Writer copies both limits when it is made, so a change applies from the next open.
void LogFile::setRotation(qint64 maximumBytes, int keptFiles) {
    maximumBytes_ = qMax<qint64>(1, maximumBytes);
    keptFiles_ = qMax(0, keptFiles);
}

// Opens on the caller's thread, so a failure is known at once through the result and errorString.
// The previous log is closed first and stays closed if this fails.
bool LogFile::open(const QString& folder) {
    close();
    errorString_.clear();
    const QString path = QDir(folder).filePath(kFileName);
    auto file = std::make_unique<QFile>(path);
    if (QFileInfo(path).isDir() ||
        !file->open(QIODevice::WriteOnly | QIODevice::Append | QIODevice::Unbuffered)) {
        errorString_ = QFileInfo(path).isDir() ? u"ist ein Ordner"_s : file->errorString();
        return false;
    }
    writer_ = std::make_unique<Writer>(*this, std::move(file), maximumBytes_, keptFiles_);
    return true;
}

void LogFile::close() {
    writer_.reset();
}

bool LogFile::isOpen() const {
    return writer_ != nullptr;
}

QString LogFile::filePath() const {
    return writer_ ? writer_->path() : QString();
}

QString LogFile::errorString() const {
    return errorString_;
}

void LogFile::write(const QString& text) {
    // The time is taken at the call, not when the thread gets to the line.
    write(clock_.now(), text);
}

void LogFile::write(TDateTime at, const QString& text) {
    if (writer_)
        writer_->enqueue(at, text);
}

void LogFile::flush() {
    if (writer_)
        writer_->flush();
}

} // namespace veltra
