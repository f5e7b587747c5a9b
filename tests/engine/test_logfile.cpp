// The log file: the stamp of each line, lines kept whole and on one line, appending across
// runs, moving on at the size limit, a folder that cannot take the file, and a disk that fails
// after opening.
#include "LogFile.h"
#include "ManualClock.h"

#include <QDir>
#include <QFile>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QtTest>

using namespace Qt::StringLiterals;
using namespace veltra;
using veltra::test::ManualClock;

namespace {

// A file that cannot be opened reads the same as an empty one, so a missing log shows up in the
// comparisons as a lack of lines.
QByteArray contentsOf(const QString& path) {
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// The newline that ends the last line leaves an empty piece after the split, and just that one is
// dropped: "a\nb\n" gives two lines, a missing file gives none, and an extra blank line in the log
// would still be seen.
QStringList linesOf(const QString& path) {
    QStringList lines = QString::fromUtf8(contentsOf(path)).split(u'\n');
    if (!lines.isEmpty() && lines.last().isEmpty())
        lines.removeLast();
    return lines;
}

} // namespace

class TestLogFile : public QObject {
    Q_OBJECT
private slots:
    void stamp_data();
    void stamp();
    void linesAreWholeAndOneEach();
    void appendsToTheFileOfAnEarlierRun();
    void movesOnAtTheSizeLimit();
    void aLineLargerThanTheLimitStaysWhole();
    void folderThatCannotTakeTheFile_data();
    void folderThatCannotTakeTheFile();
    void failureAfterOpeningIsSignalledOnce();
};

void TestLogFile::stamp_data() {
    QTest::addColumn<QDateTime>("time");
    QTest::addColumn<QString>("stamp");
    // The 7 ms must come out padded to three digits, as .007.
    QTest::newRow("milliseconds") << QDateTime(QDate(2024, 5, 6), QTime(12, 0, 0, 7))
                                  << u"2024-05-06T12:00:00.007"_s;
    QTest::newRow("midnight keeps its time")
        << QDateTime(QDate(2024, 5, 6), QTime(0, 0)) << u"2024-05-06T00:00:00.000"_s;
    QTest::newRow("last millisecond of the year")
        << QDateTime(QDate(2024, 12, 31), QTime(23, 59, 59, 999)) << u"2024-12-31T23:59:59.999"_s;
    QTest::newRow("year below 1000 has four digits")
        << QDateTime(QDate(999, 1, 2), QTime(3, 4, 5, 60)) << u"0999-01-02T03:04:05.060"_s;
}

// The stamp is checked on two ways: as the start of a line in the file, and straight from isoStamp
// for the same time.
void TestLogFile::stamp() {
    QFETCH(QDateTime, time);
    QFETCH(QString, stamp);
    QTemporaryDir dir;
    ManualClock clock(fromQDateTime(time));
    LogFile log(clock);
    QVERIFY(log.open(dir.path()));
    QCOMPARE(log.filePath(), dir.filePath(u"aes-simulator.log"_s));
    log.write(u"Initialisiert"_s);
    // A written line may still be queued, so each test flushes or closes the log before it reads
    // the file.
    log.flush();
    QCOMPARE(linesOf(log.filePath()), QStringList{stamp + u" Initialisiert"_s});
    QCOMPARE(LogFile::isoStamp(fromQDateTime(time)), stamp);
}

void TestLogFile::linesAreWholeAndOneEach() {
    QTemporaryDir dir;
    ManualClock clock;
    LogFile log(clock);
    QVERIFY(log.open(dir.path()));
    // The text ends in a character of two UTF-8 bytes, so a loss at the very end or a wrong
    // encoding would show in the comparison.
    const QString huge = u"<<"_s + QString(1024 * 1024, u'x') + u"ä"_s; // a 1 MB frame
    log.write(u"> alive >{\"cmd\":100}"_s);
    log.write(huge);
    // The line breaks inside the text are expected as the visible characters \n and \r\n, which
    // keeps one call to one line of the file.
    log.write(u"<<{\"a\":\"one\ntwo\r\nthree\"}"_s);
    // A null text still makes a line, which holds the stamp and the space after it.
    log.write(QString());
    log.flush();
    const QString s = u"2024-05-06T12:00:00.000 "_s;
    QCOMPARE(linesOf(log.filePath()), (QStringList{s + u"> alive >{\"cmd\":100}"_s, s + huge,
                                                   s + u"<<{\"a\":\"one\\ntwo\\r\\nthree\"}"_s, s}));
}

void TestLogFile::appendsToTheFileOfAnEarlierRun() {
    QTemporaryDir dir;
    ManualClock clock;
    {
        LogFile first(clock);
        QVERIFY(first.open(dir.path()));
        first.write(u"first run"_s);
    } // closing writes what is queued
    // Both logs share this clock, so the second stamp is 1.5 s after the first: 12:00:00.000
    // becomes 12:00:01.500.
    clock.advance(1500);
    LogFile second(clock);
    QVERIFY(second.open(dir.path()));
    second.write(u"second run"_s);
    second.flush();
    QCOMPARE(linesOf(second.filePath()),
             (QStringList{u"2024-05-06T12:00:00.000 first run"_s, u"2024-05-06T12:00:01.500 second run"_s}));
}

void TestLogFile::movesOnAtTheSizeLimit() {
    QTemporaryDir dir;
    ManualClock clock;
    LogFile log(clock);
    // Each line is 23 + 1 + 5 + 1 = 30 bytes: three fit into 100.
    log.setRotation(100, 2);
    QVERIFY(log.open(dir.path()));
    const QString path = log.filePath();
    for (int i = 0; i < 10; ++i)
        log.write(u"line"_s + QString::number(i));
    log.flush();

    // The number begins at index 28: 23 characters of stamp, one space and the four of "line".
    auto numbers = [](const QString& file) {
        QStringList n;
        for (const QString& line : linesOf(file))
            n << line.mid(28);
        return n.join(u',');
    };
    // Lines 0-2 went to ".1", then ".2"; the oldest file is gone.
    QCOMPARE(numbers(path), u"9"_s);
    QCOMPARE(numbers(path + u".1"_s), u"6,7,8"_s);
    QCOMPARE(numbers(path + u".2"_s), u"3,4,5"_s);
    QVERIFY(!QFile::exists(path + u".3"_s));
    for (const QString& f : QStringList{path, path + u".1"_s, path + u".2"_s})
        QVERIFY(QFileInfo(f).size() <= 100);

    // The next run goes on where this one ended, also with the size.
    log.close();
    LogFile again(clock);
    again.setRotation(100, 2);
    QVERIFY(again.open(dir.path()));
    for (int i = 10; i < 13; ++i)
        again.write(u"line"_s + QString::number(i));
    again.flush();
    QCOMPARE(numbers(path), u"12"_s);
    QCOMPARE(numbers(path + u".1"_s), u"9,10,11"_s);
    QCOMPARE(numbers(path + u".2"_s), u"6,7,8"_s);
}

void TestLogFile::aLineLargerThanTheLimitStaysWhole() {
    QTemporaryDir dir;
    ManualClock clock;
    LogFile log(clock);
    log.setRotation(100, 5);
    QVERIFY(log.open(dir.path()));
    // This line takes 24 + 300 + 1 = 325 bytes, more than a whole file may hold. It gets a file to
    // itself, and "after" moves on again; with five old files kept, none of the three lines is
    // lost.
    const QString big(300, u'b');
    log.write(u"before"_s);
    log.write(big);
    log.write(u"after"_s);
    log.flush();
    QCOMPARE(linesOf(log.filePath()), QStringList{u"2024-05-06T12:00:00.000 after"_s});
    QCOMPARE(linesOf(log.filePath() + u".1"_s), QStringList{u"2024-05-06T12:00:00.000 "_s + big});
    QCOMPARE(linesOf(log.filePath() + u".2"_s), QStringList{u"2024-05-06T12:00:00.000 before"_s});
}

void TestLogFile::folderThatCannotTakeTheFile_data() {
    QTest::addColumn<QString>("blocker"); // made a plain file (or a folder) in the way
    QTest::addColumn<QString>("folder");  // relative to the temporary folder
    QTest::newRow("the folder is a file") << u"file"_s << u"file"_s;
    QTest::newRow("the folder is missing") << QString() << u"missing/deeper"_s;
    // An empty folder name makes filePath return the temporary folder itself, where a folder
    // already has the name of the log file.
    QTest::newRow("the log file is a folder") << u"dir:aes-simulator.log"_s << QString();
}

void TestLogFile::folderThatCannotTakeTheFile() {
    QFETCH(QString, blocker);
    QFETCH(QString, folder);
    QTemporaryDir dir;
    // The prefix "dir:" has four characters, and what follows it is the name of the folder to
    // make; a name without the prefix becomes an empty file.
    if (blocker.startsWith(u"dir:"_s)) {
        QVERIFY(QDir(dir.path()).mkdir(blocker.mid(4)));
    } else if (!blocker.isEmpty()) {
        QFile f(dir.filePath(blocker));
        QVERIFY(f.open(QIODevice::WriteOnly));
    }
    ManualClock clock;
    LogFile log(clock);
    QVERIFY(!log.open(dir.filePath(folder)));
    QVERIFY(!log.isOpen());
    QVERIFY(!log.errorString().isEmpty());
    log.write(u"goes nowhere"_s); // and does no harm
    log.flush();
}

void TestLogFile::failureAfterOpeningIsSignalledOnce() {
    // A disk that is full: every write fails after the file opened.
    if (!QFile::exists(u"/dev/full"_s))
        QSKIP("no /dev/full here");
    QTemporaryDir dir;
    // Opening /dev/full succeeds and writing to it fails with "no space left", so the log gets
    // past open() and meets the error later.
    QVERIFY(QFile::link(u"/dev/full"_s, dir.filePath(u"aes-simulator.log"_s)));
    ManualClock clock;
    LogFile log(clock);
    QSignalSpy failed(&log, &LogFile::failed);
    QVERIFY(log.open(dir.path()));
    // Three lines are written and flushed one by one, so the failure is met repeatedly while a
    // single signal is expected.
    for (int i = 0; i < 3; ++i) {
        log.write(u"line"_s);
        log.flush();
    }
    // The signal may arrive after flush() has returned, so this runs the event loop until it is
    // there.
    QTRY_COMPARE(failed.size(), 1);
    QVERIFY(failed.first().first().toString().contains(u"aes-simulator.log"_s));
}

QTEST_GUILESS_MAIN(TestLogFile)
#include "test_logfile.moc"
