// Key files: 32 hexadecimal digits with blanks between groups; anything else is refused with a
// message that names the file and the problem and never repeats the content.

#include "KeyFile.h"

#include <QFile>
#include <QTemporaryDir>
#include <QTest>

using namespace Qt::StringLiterals;
using namespace veltra::runner;

// Writes key files with good and bad content into a temporary directory, reads them with
// readKeyFile and checks that either the key or the error is filled. In the table an empty key
// marks a row that must be refused, and contents() branches on it. The last test follows one
// secret through move construction, move assignment and wipe, checking that the source is empty
// after each move.
class KeyFileTest : public QObject {
    Q_OBJECT

private slots:
    void contents_data();
    void contents();
    void missingFile();
    void secretIsWipedOnMove();
};

void KeyFileTest::contents_data() {
    QTest::addColumn<QByteArray>("content");
    QTest::addColumn<QString>("key");   // empty: refused
    QTest::addColumn<QString>("error"); // a fragment of the message
    const QString key = u"00112233445566778899aabbccddeeff"_s;
    QTest::newRow("plain") << QByteArray("00112233445566778899aabbccddeeff") << key << QString();
    QTest::newRow("line break at the end")
        << QByteArray("00112233445566778899aabbccddeeff\r\n") << key << QString();
    // Spaces, a tab and the final line break are dropped: eight groups of four make the 32 digits.
    QTest::newRow("groups") << QByteArray("0011 2233 4455 6677\t8899 aabb ccdd eeff\n") << key << QString();
    QTest::newRow("two lines") << QByteArray("0011223344556677\n8899aabbccddeeff\n") << key << QString();
    QTest::newRow("upper case kept") << QByteArray("00112233445566778899AABBCCDDEEFF")
                                     << u"00112233445566778899AABBCCDDEEFF"_s << QString();
    QTest::newRow("short") << QByteArray("00112233445566778899aabbccddee") << QString()
                           << u"holds 30 hexadecimal digits, not 32"_s;
    // These are 34 digits, yet the message gives only the limit, where the short row gets its
    // exact count.
    QTest::newRow("long") << QByteArray("00112233445566778899aabbccddeeff00") << QString()
                          << u"more than 32 hexadecimal digits"_s;
    // Positions count from 1: 31 good digits come first, so the g is byte 32.
    QTest::newRow("not hex") << QByteArray("00112233445566778899aabbccddeefg") << QString()
                             << u"not a hexadecimal digit or a blank (byte 32)"_s;
    // The first offending byte is the one reported: eight digits, then the dash at byte 9.
    QTest::newRow("dashes") << QByteArray("00112233-44556677-8899aabb-ccddeeff") << QString()
                            << u"(byte 9)"_s;
    QTest::newRow("empty") << QByteArray() << QString() << u"holds 0 hexadecimal digits"_s;
    // 100000 zeros are also too many digits; the expected message shows that the size is judged
    // before the content.
    QTest::newRow("huge") << QByteArray(100000, '0') << QString() << u"larger than 4096 bytes"_s;
}

void KeyFileTest::contents() {
    QFETCH(QByteArray, content);
    QFETCH(QString, key);
    QFETCH(QString, error);
    QTemporaryDir dir;
    const QString path = dir.filePath(u"nsl.key"_s);
    QFile f(path);
    QVERIFY(f.open(QIODevice::WriteOnly));
    f.write(content);
    // Closing flushes the content to disk; readKeyFile opens the file anew by its path.
    f.close();

    const KeyFileResult r = readKeyFile(path);
    if (key.isEmpty()) {
        QVERIFY(r.key.isEmpty());
        QVERIFY2(r.error.contains(error), qPrintable(r.error));
        QVERIFY2(r.error.contains(path), qPrintable(r.error));
        // Not a digit group of the content appears in the message.
        for (const QByteArray& group :
             {QByteArray("0011"), QByteArray("aabb"), QByteArray("eeff"), QByteArray("ddee")})
            QVERIFY2(!r.error.contains(QString::fromLatin1(group)), qPrintable(r.error));
        // A refused row ends here, since the checks below demand an empty error.
        return;
    }
    // Checked before the key, so an unexpected refusal shows its reason.
    QVERIFY2(r.error.isEmpty(), qPrintable(r.error));
    QCOMPARE(r.key.reveal(), key);
}

void KeyFileTest::missingFile() {
    QTemporaryDir dir;
    // The directory is new and empty, so the file cannot exist.
    const KeyFileResult r = readKeyFile(dir.filePath(u"none.key"_s));
    QVERIFY(r.key.isEmpty());
    QVERIFY2(r.error.startsWith(u"cannot read the key file "_s), qPrintable(r.error));
}

void KeyFileTest::secretIsWipedOnMove() {
    SecretText a(u"00112233445566778899aabbccddeeff"_s);
    SecretText b(std::move(a));
    // Reading a after the move is intended: SecretText has to leave its source empty, so that the
    // key has one holder at a time.
    QVERIFY(a.isEmpty());
    QCOMPARE(b.reveal().size(), 32);
    SecretText c;
    // Assignment is a separate path from construction and has to keep the same rule, with the full
    // key arriving in c.
    c = std::move(b);
    QVERIFY(b.isEmpty());
    QCOMPARE(c.reveal(), u"00112233445566778899aabbccddeeff"_s);
    c.wipe();
    QVERIFY(c.isEmpty());
}

QTEST_GUILESS_MAIN(KeyFileTest)
#include "test_keyfile.moc"
