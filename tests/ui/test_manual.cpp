// Where the status bar's "Anleitung" link finds the manual: in a build folder beside the program,
// in an installed tree under the program's ../share/doc/veltra-aes-simulator (any prefix), or in
// the doc folder the build was configured to install into. Real folders laid out as each case
// has them.
#include "StatusBar.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QtTest>

using namespace Qt::StringLiterals;
using veltra::StatusBar;

class TestManual : public QObject {
    Q_OBJECT
private slots:
    void lookup_data();
    void lookup();
    void installedDocDirOfThisProgram();
};

namespace {

const QString kBin = u"prefix/bin"_s;
const QString kShared = u"prefix/share/doc/veltra-aes-simulator"_s;
const QString kConfigured = u"configured/doc"_s;

bool makeFile(const QString& path) {
    if (!QDir().mkpath(QFileInfo(path).path()))
        return false;
    QFile f(path);
    return f.open(QIODevice::WriteOnly) && f.write("# manual\n") > 0;
}

} // namespace

void TestManual::lookup_data() {
    QTest::addColumn<QStringList>("present"); // README.md files that exist, relative to the root
    QTest::addColumn<QStringList>("folders"); // folders named README.md (not a manual)
    QTest::addColumn<QString>("expected");    // relative to the root

    const QString beside = kBin + u"/README.md"_s;
    const QString shared = kShared + u"/README.md"_s;
    const QString configured = kConfigured + u"/README.md"_s;
    QTest::newRow("build folder: beside the program") << QStringList{beside} << QStringList{} << beside;
    QTest::newRow("beside the program wins over the installed copies")
        << QStringList{beside, shared, configured} << QStringList{} << beside;
    QTest::newRow("installed: share/doc next to bin")
        << QStringList{shared, configured} << QStringList{} << shared;
    QTest::newRow("installed elsewhere: the configured doc folder")
        << QStringList{configured} << QStringList{} << configured;
    QTest::newRow("a folder of that name is no manual")
        << QStringList{configured} << QStringList{beside, shared} << configured;
    QTest::newRow("nowhere: named beside the program for the report")
        << QStringList{} << QStringList{} << beside;
}

void TestManual::lookup() {
    QFETCH(QStringList, present);
    QFETCH(QStringList, folders);
    QFETCH(QString, expected);
    QTemporaryDir root;
    QVERIFY(root.isValid());
    QVERIFY(QDir().mkpath(root.filePath(kBin)));
    for (const QString& file : present)
        QVERIFY(makeFile(root.filePath(file)));
    for (const QString& folder : folders)
        QVERIFY(QDir().mkpath(root.filePath(folder)));

    const QString found = StatusBar::findManual(root.filePath(kBin), root.filePath(kConfigured));
    QCOMPARE(QDir::cleanPath(found), QDir::cleanPath(root.filePath(expected)));
}

void TestManual::installedDocDirOfThisProgram() {
    // No README beside this test program nor next to its folder: the doc folder main() sets is
    // where the bar's link goes, and without one the link names the place beside the program.
    QTemporaryDir doc;
    QVERIFY(makeFile(doc.filePath(u"README.md"_s)));
    StatusBar::setInstalledDocDir(doc.path());
    QCOMPARE(StatusBar().linkTarget().toLocalFile(), doc.filePath(u"README.md"_s));

    StatusBar::setInstalledDocDir(QString());
    QCOMPARE(StatusBar().linkTarget().toLocalFile(),
             QCoreApplication::applicationDirPath() + u"/README.md"_s);
}

QTEST_MAIN(TestManual)
#include "test_manual.moc"
