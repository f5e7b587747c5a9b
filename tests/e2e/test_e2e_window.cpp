// The operator window, on the offscreen platform, against the real veltra-nsl-peer program:
// connect, send, and watch receipt and acknowledgement arrive in the log pane.
#include "KeyEdit.h"
#include "LogPane.h"
#include "ManualClock.h"
#include "Outbox.h"
#include "PeerProcess.h"
#include "Tfkalvo.h"

#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>

using namespace Qt::StringLiterals;
using namespace veltra;
using veltra::test::ManualClock;
using veltra::test::PeerProcess;

namespace {

const QString kPeer = QStringLiteral(VELTRA_NSL_PEER);
const QString kKeyText = u"8F3A0B1C2D3E4F5061728394A5B6C7D8"_s;

} // namespace

// The session slot runs once per global row, first plain and then keyed. Each run has its own peer
// process, window and temporary folder, which is why both can expect the first message to carry
// trid 1.
class TestE2eWindow : public QObject {
    Q_OBJECT
private slots:
    void initTestCase_data();
    void initTestCase();
    void connectSendAndDisconnect();
};

void TestE2eWindow::initTestCase() {
    // Keep the user's own settings (the default key) out of the test.
    QStandardPaths::setTestModeEnabled(true);
    // A failure here makes Qt Test skip the session slot, so a missing program shows up as its
    // path and not as a failed connection later.
    QVERIFY2(QFile::exists(kPeer), qPrintable(kPeer));
}

// Every test runs on a plain and on a keyed link.
void TestE2eWindow::initTestCase_data() {
    QTest::addColumn<bool>("encrypted");
    QTest::newRow("plain") << false;
    QTest::newRow("encrypted") << true;
}

void TestE2eWindow::connectSendAndDisconnect() {
    QFETCH_GLOBAL(bool, encrypted);
    PeerProcess peer(kPeer);
    QStringList args{u"--ack-delay"_s, u"50"_s};
    if (encrypted)
        args << u"--key"_s << kKeyText;
    // The peer has to be running before the window is filled in, because the port typed into it is
    // read from the started peer.
    QVERIFY2(peer.start(args), qPrintable(peer.error()));

    ManualClock clock;
    QTemporaryDir dir;
    Tfkalvo w(clock);
    QStringList errors;
    // Set before FormCreate, so that messages raised during creation are collected as well; the
    // last check of the test requires the list to be empty.
    w.setErrorBox([&errors](const QString& m) { errors << m; });
    w.FormCreate(dir.path());
    w.show();
    auto* log = w.findChild<QPlainTextEdit*>(u"logMemo"_s);
    auto* btnConnect = w.findChild<QPushButton*>(u"btnConnect"_s);
    auto* btnDisconnect = w.findChild<QPushButton*>(u"btnDisconnect"_s);
    auto* btnSend = w.findChild<QPushButton*>(u"btnSend"_s);
    QVERIFY(log && btnConnect && btnDisconnect && btnSend);
    // True if some log line ends with a blank followed by the text, so whatever stands before that
    // blank, such as a time, need not be known. logMemo has to be a LogPane, since the cast result
    // is used unchecked.
    const auto logged = [log](const QString& text) {
        qobject_cast<LogPane*>(log)->flush(); // what waits for the next batch, too
        const QStringList lines = log->toPlainText().split(u'\n');
        return std::any_of(lines.cbegin(), lines.cend(),
                           [&text](const QString& l) { return l.endsWith(u' ' + text); });
    };

    w.findChild<QLineEdit*>(u"edPort"_s)->setText(peer.portText());
    if (encrypted)
        QVERIFY(w.findChild<KeyEdit*>(u"edKey"_s)->setKeyText(kKeyText));
    QTest::mouseClick(btnConnect, Qt::LeftButton);
    const QString endpoint = u"127.0.0.1:"_s + peer.portText();
    // Checked without waiting: the line must be there as soon as the click has been handled. The
    // connection itself needs the event loop, hence the waits that follow.
    QVERIFY(logged(u"Try to connect to "_s + endpoint));
    QVERIFY(QTest::qWaitFor([&] { return logged(u"Connected to NSL at "_s + endpoint); }));
    // The peer's cmd 101 must have arrived before the buttons are checked and the message is sent.
    QVERIFY(QTest::qWaitFor([&] { return logged(u"< quit <{\"cmd\":101}"_s); }));
    QVERIFY(btnSend->isEnabled());
    QVERIFY(!btnConnect->isEnabled());

    QTest::mouseClick(btnSend, Qt::LeftButton);
    QVERIFY(QTest::qWaitFor([&] { return logged(u"Asnychrone Quittung 1 von der NSL empfangen"_s); }));
    // No wait here: once the acknowledgement is logged, the receipt has to be in the log already.
    QVERIFY(logged(u"Empfangsquittung 1 wurde von NSL empfangen"_s));
    const std::optional<OutboxRow> row = w.engine().outbox()->rowByTrid(1);
    // A NULL and a stored 0 both count as not stamped; receipt and acknowledgement each need their
    // own non-zero value.
    QVERIFY(row && row->QuitbyNSL.value_or(0) != 0 && row->QuitSentNSL.value_or(0) != 0);

    // The peer received the window's message under the key typed into the window.
    const QList<QJsonObject> got = peer.frames(u"received"_s, 102);
    // Exactly one, so a message sent twice fails here. The check also guards constFirst(), which
    // needs a non-empty list.
    QCOMPARE(got.size(), 1);
    QCOMPARE(got.constFirst().value(u"trid"_s).toInt(), 1);
    // Compared with the flag itself, so the plain run fails if a payload is present and the keyed
    // run fails if it is absent.
    QCOMPARE(got.constFirst().contains(u"payload"_s), encrypted);
    QVERIFY(peer.eventsOf(u"error"_s).isEmpty());

    QTest::mouseClick(btnDisconnect, Qt::LeftButton);
    QVERIFY(QTest::qWaitFor([&] { return logged(u"Disconnected"_s); }));
    QVERIFY(btnConnect->isEnabled());
    // The peer reports the close from its own process, possibly later than the window logs it, so
    // this has to wait too.
    QVERIFY(QTest::qWaitFor([&] { return peer.eventsOf(u"closed"_s).size() == 1; }));
    QVERIFY2(errors.isEmpty(), qPrintable(errors.join(u'\n')));
}

QTEST_MAIN(TestE2eWindow)
#include "test_e2e_window.moc"
