// The operator window: start state, the message kinds, the link buttons against the fake NSL,
// "Senden", the log line, the key field's default and the layout. Runs in German regional
// settings so that the log stamps are known; the clock is a ManualClock.
#include "FakeNsl.h"
#include "KeyEdit.h"
#include "LinkEngine.h"
#include "LogFile.h"
#include "LogPane.h"
#include "ManualClock.h"
#include "Outbox.h"
#include "OutboxModel.h"
#include "OutboxWindow.h"
#include "StatusBar.h"
#include "Tfkalvo.h"
#include "WSocket.h"

#include <QApplication>
#include <QButtonGroup>
#include <QFile>
#include <QGroupBox>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QSettings>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QtTest>
#include <memory>

using namespace Qt::StringLiterals;
using namespace veltra;
using veltra::test::FakeNsl;
using veltra::test::ManualClock;

namespace {

// 2024-05-06 12:00:00 in the German short date and long time.
const QString kStamp = u"06.05.24 12:00:00"_s;

// A window with its clock, its outbox folder and a recorder for the error box.
struct Window {
    // The clock and the folder are declared before the window, so they are destroyed after it; the
    // window is built on the clock and keeps its outbox and log file in the folder.
    ManualClock clock;
    QTemporaryDir dir;
    std::unique_ptr<Tfkalvo> w;
    // Filled by the lambda set in the constructor, one entry per message. The lambda keeps `this`,
    // so a Window has to stay at the address where it was built.
    QStringList errors;

    // With create = false the window stays as designed: FormCreate has not run, so no outbox is
    // open and no message kind has been applied. A test can then check the bare layout, or prepare
    // the folder and call FormCreate itself. The recorder is installed first, so failures during
    // creation land in errors too.
    explicit Window(bool create = true) {
        w = std::make_unique<Tfkalvo>(clock);
        w->setErrorBox([this](const QString& message) { errors << message; });
        if (create)
            w->FormCreate(dir.path());
    }
    // Searches all descendants by object name and by type T. A wrong name or a wrong type both
    // give null; since most helpers dereference the result at once, the warning is what names the
    // control at fault.
    template <typename T = QWidget> T* find(const QString& name) const {
        T* child = w->findChild<T*>(name);
        if (!child)
            qWarning("no control %s", qPrintable(name));
        return child;
    }
    QLineEdit* field(const QString& name) const { return find<QLineEdit>(name); }
    QPushButton* button(const QString& name) const { return find<QPushButton>(name); }
    KeyEdit* key() const { return find<KeyEdit>(u"edKey"_s); }
    // Matches by caption, so the result does not depend on the order in which findChildren lists
    // the buttons. A null result means that the group has no button with the expected text;
    // windowFrame uses this to check the captions themselves.
    QRadioButton* radio(const QString& group, int item) const {
        const QList<QRadioButton*> items = find<QGroupBox>(group)->findChildren<QRadioButton*>();
        for (QRadioButton* r : items) {
            if (r->text() == itemText(group, item))
                return r;
        }
        return nullptr;
    }
    // The position in each list is the item's number, so kind 2 is "Zustandsänderung". Any group
    // other than rgMessageType is read as the status list, and an item out of range gives an empty
    // text instead of an assertion.
    static QString itemText(const QString& group, int item) {
        static const QStringList kinds{
            u"Routine"_s,         u"Verbindungsmeldung"_s,       u"Zustandsänderung"_s,
            u"Ereignismeldung"_s, u"Erzeuge Zustandsänderung"_s, u"Erzeuge Ereignismeldung"_s};
        static const QStringList status{u"Anstehend / Disconnect"_s, u"Rückstellung / Connect"_s};
        return (group == u"rgMessageType"_s ? kinds : status).value(item);
    }
    // click() goes through the button's own signals as an operator's click would, so the window
    // applies the kind's defaults to the fields.
    void selectKind(int kind) const { radio(u"rgMessageType"_s, kind)->click(); }
    // The pane's lines, with what waits for the next batch put in first.
    QStringList logLines() const {
        // A freshly created window gives two lines, "Log:" and the "Initialisiert" line; the tests
        // that compare the size with 2 or 3 count from there.
        auto* pane = find<LogPane>(u"logMemo"_s);
        pane->flush();
        return pane->toPlainText().split(u'\n');
    }
    QString logFileText() {
        // The test reads through its own file handle, so lines still held by the writer have to be
        // flushed first. A file that cannot be opened gives an empty text, the same as an empty
        // file.
        w->logFile().flush();
        QFile file(dir.filePath(LogFile::kFileName));
        return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QString();
    }
    // Sets the port before the click, because the click starts the connection with what the fields
    // hold. The address stays the default 127.0.0.1. Returns without waiting for the link; callers
    // wait for a frame or for the buttons.
    void connectTo(const FakeNsl& nsl) {
        field(u"edPort"_s)->setText(nsl.portText());
        QTest::mouseClick(button(u"btnConnect"_s), Qt::LeftButton);
    }
    // "Verbinden", "Trennen", "Senden", "Clear"
    QList<bool> buttons() const {
        // The order here is the order in kClosedButtons and kConnectedButtons; all three have to
        // change together.
        return {button(u"btnConnect"_s)->isEnabled(), button(u"btnDisconnect"_s)->isEnabled(),
                button(u"btnSend"_s)->isEnabled(), button(u"btnClear"_s)->isEnabled()};
    }
    // Tests that type, click into fields or follow the focus need an active window. False means
    // that the window was not activated within Qt's timeout.
    bool show() {
        w->show();
        w->activateWindow();
        return QTest::qWaitForWindowActive(w.get());
    }
};

using Buttons = QList<bool>;
// Without a link "Verbinden" and "Clear" are on. A link turns all four states round, so a single
// button that fails to follow shows up in the comparison.
const Buttons kClosedButtons{true, false, false, true};
const Buttons kConnectedButtons{false, true, true, false};

// The six fields that follow the message kind, as (enabled, text); "Status" has no text.
struct KindView {
    // viewOf and the expected rows fill this struct by position, so a new or moved member has to
    // be carried through each brace list and through toString. An empty {} for a text equals an
    // empty field, because QString compares null and empty texts as equal.
    bool lineOn;
    QString line;
    bool eventOn;
    QString event;
    bool origEventOn;
    QString origEvent;
    bool statusOn;
    bool recTypeOn;
    QString recType;
    bool originalmeldungOn;
    QString originalmeldung;
    // Compares member by member, which is what QCOMPARE needs to check all the fields in one step.
    bool operator==(const KindView&) const = default;
};

KindView viewOf(const Window& win) {
    // The enabled state is asked of a plain QWidget because "rgStatus" is a group box, not a line
    // edit. The texts go through field(), which accepts line edits alone.
    auto on = [&](const QString& n) { return win.find(n)->isEnabled(); };
    auto text = [&](const QString& n) { return win.field(n)->text(); };
    // Braced initialisers are evaluated from left to right and assigned in declaration order: each
    // field's state, then its text, with "rgStatus" giving a state only.
    return {on(u"edLine"_s),
            text(u"edLine"_s),
            on(u"edEvent"_s),
            text(u"edEvent"_s),
            on(u"edOrigEvent"_s),
            text(u"edOrigEvent"_s),
            on(u"rgStatus"_s),
            on(u"edRecType"_s),
            text(u"edRecType"_s),
            on(u"edOriginalmeldung"_s),
            text(u"edOriginalmeldung"_s)};
}

} // namespace

namespace QTest {
// QCOMPARE calls this to print both sides when a comparison fails. Kind 5, for example, prints as
// "off: | on:Einbruch | off: | status off | off: | off:".
template <> char* toString(const KindView& v) {
    auto f = [](bool on, const QString& t) { return (on ? u"on:"_s : u"off:"_s) + t; };
    const QString s = f(v.lineOn, v.line) + u" | "_s + f(v.eventOn, v.event) + u" | "_s +
                      f(v.origEventOn, v.origEvent) + u" | status "_s + (v.statusOn ? u"on"_s : u"off"_s) +
                      u" | "_s + f(v.recTypeOn, v.recType) + u" | "_s +
                      f(v.originalmeldungOn, v.originalmeldung);
    // QtTest releases the returned text with delete[], so it has to be a copy made by qstrdup and
    // not a pointer into the temporary byte array.
    return qstrdup(s.toUtf8().constData());
}
} // namespace QTest

// QtTest runs the private slots in the order of their declaration and pairs each slot with the one
// of the same name ending in _data. Each test builds its own Window, so the tests share nothing
// but the settings, and init() empties those.
class TestWindow : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    // Runs before every test function and again before each data row, so rows cannot see each
    // other's settings either.
    void init();

    void startState();
    void failedCreationLeavesTheDesign();
    void kindTable_data();
    void kindTable();
    void fieldsOutsideTheKindAreKept();
    void linkButtons();
    void failedConnectChangesNoButton();
    void connectHandsTheKeyToTheCipher();
    void sendComposesARow();
    void logLine_data();
    void logLine();
    void logPaneTakesTypingAndKeepsItsLines();
    void failuresReachTheErrorBox();
    void clearEmptiesTheKeyOnly();
    void defaultKey_data();
    void defaultKey();
    void geometry_data();
    void geometry();
    void captions_data();
    void captions();
    void windowFrame();
    void statusBar();
    void focusOrder();

    void clickIntoTheEmptyKeyFieldThenType();
    void logFileBesideTheOutbox();
    void logFolderThatCannotTakeTheFile();
    void pollLinesHiddenInThePaneKeptInTheFile();
    void pollLinesHiddenWithAKey();
    void logPaneMenu();
    void keyAppearsNowhere();
    void settingsKeptForTheNextStart();
    void settingsWithGarbage_data();
    void settingsWithGarbage();
    void shortcuts();
    void outboxViewFromTheMenuAndCtrlO();

private:
    // The directory goes away with the test object. The settings file in it is read directly by
    // defaultKey and keyAppearsNowhere.
    QTemporaryDir settingsDir_;
    QString settingsFile_;
};

void TestWindow::initTestCase() {
    // The window reads its default key from the user's settings: never the real ones here.
    QVERIFY(settingsDir_.isValid());
    // setPath has no effect on QSettings objects that already exist, so it has to come before the
    // first one, here and in the window. Both formats are redirected, so the choice of format does
    // not matter.
    QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, settingsDir_.path());
    QSettings::setPath(QSettings::IniFormat, QSettings::UserScope, settingsDir_.path());
    settingsFile_ = QSettings(u"Veltra"_s, u"AES Simulator"_s).fileName();
    // On a platform where the native format ignores setPath, the file name would not lie in the
    // temporary directory. Failing here keeps QtTest from running any test, and so from clearing
    // the user's own settings in init().
    QVERIFY2(settingsFile_.startsWith(settingsDir_.path()), qPrintable(settingsFile_));
}

void TestWindow::init() {
    // Closing a window stores its address, port, kind and position. Without this a later test
    // would start from the values of an earlier one instead of the defaults.
    QSettings(u"Veltra"_s, u"AES Simulator"_s).clear();
}

void TestWindow::startState() {
    Window win;
    QVERIFY(win.errors.isEmpty());
    // "Log:" is the pane's heading and carries no stamp; the first stamped line tells that the
    // creation went through.
    QCOMPARE(win.logLines(), (QStringList{u"Log:"_s, kStamp + u" Initialisiert"_s}));
    QVERIFY(win.radio(u"rgMessageType"_s, 4)->isChecked());
    QVERIFY(win.radio(u"rgStatus"_s, 0)->isChecked());
    // Kind 4's row, although the design gives "Empfängertyp" the text "8".
    QCOMPARE(viewOf(win),
             (KindView{true, u"2"_s, true, u"Einbruch"_s, false, {}, true, false, {}, false, {}}));
    // These fields belong to no message kind, so they have to be filled and enabled from the
    // start, whichever kind is selected.
    const QList<std::pair<QString, QString>> defaults{{u"edIP"_s, u"127.0.0.1"_s},
                                                      {u"edPort"_s, u"16002"_s},
                                                      {u"edID"_s, u"5078"_s},
                                                      {u"edWeg"_s, u"1"_s},
                                                      {u"edPID"_s, u"6755403736086333"_s},
                                                      {u"edEID"_s, u"6755403736079287"_s},
                                                      {u"edEPID"_s, u"6755403736085352"_s},
                                                      {u"edMID"_s, u"6755403736141676"_s}};
    for (const auto& [name, text] : defaults) {
        QCOMPARE(win.field(name)->text(), text);
        QVERIFY(win.field(name)->isEnabled());
    }
    QCOMPARE(win.key()->keyText(), QString());
    QCOMPARE(win.buttons(), kClosedButtons);
    // The counter stands at 0 before the first message, which is why sendComposesARow finds its
    // row under TRID 1.
    QCOMPARE(win.w->engine().trid(), 0);
    QVERIFY(win.w->engine().outbox() && win.w->engine().outbox()->isOpen());
}

void TestWindow::failedCreationLeavesTheDesign() {
    Window win(false);
    // A plain file stands where the outbox folder is expected, so nothing can be created below
    // that path. The name is free because the window has not been created yet.
    QFile blocker(win.dir.filePath(u"not-a-folder"_s));
    QVERIFY(blocker.open(QIODevice::WriteOnly));
    blocker.close();
    win.w->FormCreate(blocker.fileName());

    // A single failure gives a single message, and the creation stops there: the pane keeps its
    // heading but gets no "Initialisiert".
    QCOMPARE(win.errors.size(), 1);
    QVERIFY(!win.errors.first().isEmpty());
    QCOMPARE(win.logLines(), QStringList{u"Log:"_s});
    // The kind was not applied: the design's texts and states stand.
    QCOMPARE(viewOf(win),
             (KindView{true, u"2"_s, true, u"Einbruch"_s, true, {}, true, true, u"8"_s, true, {}}));
    QCOMPARE(win.buttons(), kClosedButtons);
}

// A disabled field is expected to be empty in each row. "Linie" is on for kinds 2 and 4,
// "Ereignis" for 2 to 5, "Original-Ereignis" for 3 alone and "Status" for 1, 2 and 4.
// "Empfängertyp" and "Originalmeldung" are on for kinds 0 to 3 and off for the two "Erzeuge"
// kinds.
void TestWindow::kindTable_data() {
    QTest::addColumn<int>("kind");
    QTest::addColumn<KindView>("view");
    const QString d = u"dummy"_s;
    const QString e = u"Einbruch"_s;
    QTest::newRow("0 Routine") << 0
                               << KindView{false, {}, false, {}, false, {}, false, true, u"8"_s, true, d};
    QTest::newRow("1 Verbindungsmeldung")
        << 1 << KindView{false, {}, false, {}, false, {}, true, true, u"8"_s, true, d};
    QTest::newRow("2 Zustandsänderung")
        << 2 << KindView{true, u"2"_s, true, e, false, {}, true, true, u"8"_s, true, d};
    QTest::newRow("3 Ereignismeldung")
        << 3 << KindView{false, {}, true, e, true, u"BA"_s, false, true, u"8"_s, true, d};
    QTest::newRow("4 Erzeuge Zustandsänderung")
        << 4 << KindView{true, u"2"_s, true, e, false, {}, true, false, {}, false, {}};
    QTest::newRow("5 Erzeuge Ereignismeldung")
        << 5 << KindView{false, {}, true, e, false, {}, false, false, {}, false, {}};
}

void TestWindow::kindTable() {
    QFETCH(int, kind);
    QFETCH(KindView, view);
    Window win;
    // Item 1 is not the start state, so the check at the end can tell a kept selection from one
    // that was reset to item 0.
    win.radio(u"rgStatus"_s, 1)->click();
    // Starting from another kind makes the later click a real change, also for kind 4, which a new
    // window has selected already. The remainder wraps kind 5 round to kind 0.
    win.selectKind((kind + 1) % 6);
    // What the operator typed is replaced by the kind's defaults.
    for (const QString& name :
         {u"edLine"_s, u"edEvent"_s, u"edOrigEvent"_s, u"edRecType"_s, u"edOriginalmeldung"_s})
        win.field(name)->setText(u"7"_s);
    // Each of the five fields holds "7" by now, the disabled ones too, since setText works on them
    // as well. A "7" left in the view means that the kind did not set that field.
    win.selectKind(kind);
    QCOMPARE(viewOf(win), view);
    QVERIFY(win.radio(u"rgStatus"_s, 1)->isChecked()); // "Status" keeps its selection
    // The entries handed on for composing a message have to carry the same number as the selected
    // button.
    QCOMPARE(int(win.w->messageEntries().messageType), kind);
}

void TestWindow::fieldsOutsideTheKindAreKept() {
    Window win;
    // The texts start with a blank and name their own field, as in " typed edID", so trimming and
    // mixed-up fields would both be noticed.
    const QStringList kept{u"edID"_s, u"edWeg"_s, u"edPID"_s, u"edEID"_s, u"edEPID"_s, u"edMID"_s};
    for (const QString& name : kept)
        win.field(name)->setText(u" typed "_s + name);
    // Visits each kind once in order and then jumps back and forth, because a field could also be
    // lost on a particular change from one kind to another.
    for (int kind : {0, 1, 2, 3, 4, 5, 2, 0, 4}) {
        win.selectKind(kind);
        for (const QString& name : kept) {
            QCOMPARE(win.field(name)->text(), u" typed "_s + name);
            QVERIFY(win.field(name)->isEnabled());
        }
    }
}

void TestWindow::linkButtons() {
    FakeNsl nsl;
    Window win;
    win.field(u"edPort"_s)->setText(nsl.portText());
    QCOMPARE(win.buttons(), kClosedButtons);

    QTest::mouseClick(win.button(u"btnConnect"_s), Qt::LeftButton);
    // Command 100 is the poll. Its arrival shows that the link works in the sending direction, not
    // merely that a socket was opened.
    QVERIFY(nsl.waitForCmd(100, 1));
    // The buttons follow the state of the link and not the click, so the test lets the event loop
    // run until they change.
    QTRY_COMPARE(win.buttons(), kConnectedButtons);
    QVERIFY(win.logLines().contains(kStamp + u" Connected to NSL at 127.0.0.1:"_s + nsl.portText()));
    // The key field stays editable while "Clear" is off.
    QVERIFY(win.key()->isEnabled() && !win.key()->isReadOnly());

    QTest::mouseClick(win.button(u"btnDisconnect"_s), Qt::LeftButton);
    // Waits until the other side has seen the link end as well, so that the next connection does
    // not meet a half-closed one.
    QVERIFY(nsl.waitForClientGone());
    QTRY_COMPARE(win.buttons(), kClosedButtons);
    QCOMPARE(win.logLines().last(), kStamp + u" Disconnected"_s);

    // And again: the window is ready for the next link.
    QTest::mouseClick(win.button(u"btnConnect"_s), Qt::LeftButton);
    QVERIFY(nsl.waitForCmd(100, 2));
    QTRY_COMPARE(win.buttons(), kConnectedButtons);
    // Here nobody presses "Trennen": the buttons have to return to the closed state when the other
    // side ends the link, and without an error message.
    nsl.closeClient(); // the NSL ends the link
    QTRY_COMPARE(win.buttons(), kClosedButtons);
    QVERIFY(win.errors.isEmpty());
}

void TestWindow::failedConnectChangesNoButton() {
    Window win;
    // Nothing is expected to listen on this port, so the attempt starts normally and then fails.
    win.field(u"edPort"_s)->setText(QString::number(FakeNsl::closedPort()));
    QTest::mouseClick(win.button(u"btnConnect"_s), Qt::LeftButton);
    // The attempt runs asynchronously, so directly after the click the socket is no longer closed
    // but not connected either. "Verbinden" stays enabled during this time, as the next comparison
    // checks.
    QVERIFY(!win.w->engine().ws().isClosed()); // the attempt is under way
    QCOMPARE(win.buttons(), kClosedButtons);
    QTRY_VERIFY(win.w->engine().ws().isClosed());
    QCOMPARE(win.buttons(), kClosedButtons);
    // The line about the attempt is still the last one after the failure, and the error box stays
    // empty.
    QVERIFY(win.logLines().last().startsWith(kStamp + u" Try to connect to 127.0.0.1:"_s));
    QVERIFY(win.errors.isEmpty());
}

void TestWindow::connectHandsTheKeyToTheCipher() {
    const QByteArray key = QByteArray::fromHex("00112233445566778899aabbccddeeff");
    FakeNsl nsl;
    // Both sides need the same key. The fake decrypts the frame with this one, so a window that
    // used another key or none would leave an error in the frame.
    nsl.setKey(key);
    Window win;
    // The key has to be in the field before the click, because connecting is what passes it on.
    QVERIFY(win.key()->setKeyText(QString::fromLatin1(key.toHex())));
    win.field(u"edPort"_s)->setText(nsl.portText());
    win.button(u"btnConnect"_s)->click();
    QVERIFY(nsl.waitForFrames(1));
    const test::NslFrame poll = nsl.frames().first();
    // An empty error means that the frame could be decrypted and parsed; the command then proves
    // that the content came through intact.
    QVERIFY2(poll.error.isEmpty(), qPrintable(poll.error));
    QCOMPARE(poll.cmd, 100);
}

void TestWindow::sendComposesARow() {
    Window win;
    win.selectKind(2); // "Zustandsänderung" reads every field
    win.radio(u"rgStatus"_s, 1)->click();
    // Each value differs from the field's default and from the others, so two fields that were
    // swapped on the way to the row would be noticed.
    const QList<std::pair<QString, QString>> entries{{u"edID"_s, u" 5078 "_s},
                                                     {u"edWeg"_s, u"3"_s},
                                                     {u"edLine"_s, u"12"_s},
                                                     {u"edEvent"_s, u"Feuer"_s},
                                                     {u"edOrigEvent"_s, u"XY"_s},
                                                     {u"edRecType"_s, u"9"_s},
                                                     {u"edOriginalmeldung"_s, u"orig"_s},
                                                     {u"edPID"_s, u"11"_s},
                                                     {u"edEID"_s, u"22"_s},
                                                     {u"edEPID"_s, u"33"_s},
                                                     {u"edMID"_s, u"$2C"_s}};
    for (const auto& [name, text] : entries)
        win.field(name)->setText(text);
    // Calls the handler directly: without a link "Senden" is disabled, and a click on a disabled
    // button does nothing. The row is written to the outbox all the same, without a connection.
    win.w->btnSendClick();

    Outbox* outbox = win.w->engine().outbox();
    QVERIFY(outbox);
    QCOMPARE(outbox->rowCount(), 1);
    const std::optional<OutboxRow> row = outbox->rowByTrid(1);
    QVERIFY(row);
    QCOMPARE(row->Command, 0);
    QCOMPARE(row->Status, 0); // "Status" item 1
    // The blanks around the number are kept, since this column takes the text as it was typed.
    QCOMPARE(row->Custom, u" 5078 "_s);
    QCOMPARE(row->Wegnum, 3);
    // The numeric fields arrive as numbers: "3" from edWeg becomes Wegnum 3, and "12" from edLine
    // ends up in Grund.
    QCOMPARE(row->Grund, 12);
    QCOMPARE(row->Event, u"Feuer"_s);
    QCOMPARE(row->OriginalEvent, u"XY"_s); // read although the kind disables the field
    QCOMPARE(row->Receivertype, 9);
    QCOMPARE(row->Orig, u"orig"_s);
    QCOMPARE(row->PID, 11);
    QCOMPARE(row->EID, 22);
    QCOMPARE(row->EPID, 33);
    // A leading $ marks a hexadecimal number: $2C is 2 * 16 + 12 = 44.
    QCOMPARE(row->MID, 44);
    QCOMPARE(row->TRID, 1);
    QCOMPARE(win.logLines().size(), 2); // a composition logs nothing
    QVERIFY(win.errors.isEmpty());
}

void TestWindow::logLine_data() {
    QTest::addColumn<QTime>("time");
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("line");
    QTest::newRow("text") << QTime(12, 0) << u"> {\"cmd\":100}"_s << kStamp + u" > {\"cmd\":100}"_s;
    // The blank after the stamp belongs to the stamp, so it is written even when no text follows.
    QTest::newRow("empty text: stamp and one blank") << QTime(12, 0) << QString() << kStamp + u" "_s;
    // A moment whose time of day is exactly zero is formatted as a date without a time, so the
    // stamp is shorter than kStamp here. Code that cuts stamps off by length has to know this.
    QTest::newRow("midnight: date only") << QTime(0, 0) << u"x"_s << u"06.05.24 x"_s;
    // One millisecond is enough to bring the time back. It reads 00:00:00 because the pane's
    // format has no milliseconds.
    QTest::newRow("a millisecond after midnight") << QTime(0, 0, 0, 1) << u"x"_s << u"06.05.24 00:00:00 x"_s;
}

void TestWindow::logLine() {
    QFETCH(QTime, time);
    QFETCH(QString, text);
    QFETCH(QString, line);
    Window win;
    // The clock moves after the window has been created, so "Initialisiert" keeps its noon stamp
    // and just the new line carries the time of the row.
    win.clock.setNow(encodeDateTime(2024, 5, 6, time.hour(), time.minute(), time.second(), time.msec()));
    win.w->logline(text);
    QCOMPARE(win.logLines().last(), line);
    QCOMPARE(win.logLines().size(), 3);
}

void TestWindow::logPaneTakesTypingAndKeepsItsLines() {
    Window win;
    QVERIFY(win.show());
    auto* log = win.find<QPlainTextEdit>(u"logMemo"_s);
    QVERIFY(!log->isReadOnly());
    log->setFocus(Qt::TabFocusReason);
    // Typing goes on at the end of the last line, so " note" is added to "Initialisiert". The
    // program's next message still has to begin a line of its own.
    log->moveCursor(QTextCursor::End);
    QTest::keyClicks(log, u" note"_s);
    win.w->logline(u"Disconnected"_s);
    const QStringList lines{u"Log:"_s, kStamp + u" Initialisiert note"_s, kStamp + u" Disconnected"_s};
    QCOMPARE(win.logLines(), lines);

    // Undo takes back what the operator typed since, never a line of the program.
    log->moveCursor(QTextCursor::End);
    QTest::keyClicks(log, u" more"_s);
    QCOMPARE(win.logLines().last(), kStamp + u" Disconnected more"_s);
    // Undo is pressed several times so that any presses left over once " more" is gone reach for
    // older edits. Neither the program's lines nor the " note" typed before them may disappear.
    for (int i = 0; i < 4; ++i)
        QTest::keySequence(log, QKeySequence::Undo);
    QCOMPARE(win.logLines(), lines);
    QVERIFY(win.errors.isEmpty());
}

void TestWindow::failuresReachTheErrorBox() {
    Window win;
    // The signal is raised by hand on the engine, which tests the wiring from the engine to the
    // error box without having to provoke a real failure.
    emit win.w->engine().failure(u"the outbox refused a value"_s);
    QCOMPARE(win.errors, QStringList{u"the outbox refused a value"_s});
    QCOMPARE(win.logLines().size(), 2); // the box, not the log
}

void TestWindow::clearEmptiesTheKeyOnly() {
    Window win;
    QVERIFY(win.show());
    QVERIFY(win.key()->setKeyText(u"00112233445566778899aabbccddeeff"_s));
    const QString ip = win.field(u"edIP"_s)->text();
    QTest::mouseClick(win.button(u"btnClear"_s), Qt::LeftButton);
    QCOMPARE(win.key()->keyText(), QString());
    // text() is what the field displays and keyText() the bare digits. After clearing, the display
    // may still hold blanks, so it is trimmed before the comparison.
    QCOMPARE(win.key()->text().trimmed(), QString());
    QCOMPARE(win.field(u"edIP"_s)->text(), ip);
    QCOMPARE(win.logLines().size(), 2);
    QVERIFY(win.errors.isEmpty());
}

// An unset variant means that no key is stored. The rejected rows differ in their fault: 30 digits
// are too few, 31 digits and a "g" have the right length but a wrong character, and the last has a
// separator and is too short. The accepted key mixes upper and lower case, which has to be kept.
void TestWindow::defaultKey_data() {
    QTest::addColumn<QVariant>("stored");
    QTest::addColumn<QString>("keyText");
    const QString key = u"00112233445566778899AABBccddeeff"_s;
    QTest::newRow("none") << QVariant() << QString();
    QTest::newRow("32 hex digits") << QVariant(key) << key;
    QTest::newRow("too short") << QVariant(key.left(30)) << QString();
    QTest::newRow("not hexadecimal") << QVariant(key.left(31) + u"g"_s) << QString();
    QTest::newRow("other characters") << QVariant(u"0011-2233"_s) << QString();
}

void TestWindow::defaultKey() {
    QFETCH(QVariant, stored);
    QFETCH(QString, keyText);
    if (stored.isValid()) {
        // The object ends with this block, and its destructor writes the value to disk. The file
        // is read directly just below, so it has to be complete by then.
        QSettings settings(u"Veltra"_s, u"AES Simulator"_s);
        settings.setValue(u"DefaultKey"_s, stored);
    }
    QFile file(settingsFile_);
    const QByteArray before = file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
    file.close();
    // Both calls have to come before the window is created, because that is when the key is read.
    // An accepted or absent key must cause no warning at all. For a rejected one ignoreMessage
    // fails the test if the warning does not appear.
    if (!keyText.isEmpty() || !stored.isValid())
        QTest::failOnWarning(QRegularExpression(u".*"_s));
    else
        QTest::ignoreMessage(QtWarningMsg, QRegularExpression(u"default key"_s));

    Window win;
    QCOMPARE(win.key()->keyText(), keyText);
    const QString shown = win.key()->text();
    // The display may hold masking characters and separators, but no letter or digit, or a default
    // key could be read off the screen.
    QVERIFY2(std::none_of(shown.cbegin(), shown.cend(), [](QChar c) { return c.isLetterOrNumber(); }),
             qPrintable(shown));
    // An unset variant turns into an empty text, which contains() finds in any string; the second
    // half lets the row without a stored key pass.
    QVERIFY(!win.logLines().join(u'\n').contains(stored.toString(), Qt::CaseInsensitive) ||
            !stored.isValid());
    QVERIFY(win.errors.isEmpty());

    // Compared byte by byte with the state before the creation: reading the default key, rejected
    // or not, must leave the settings file as it was.
    QVERIFY(!file.exists() || file.open(QIODevice::ReadOnly));
    QCOMPARE(file.exists() ? file.readAll() : QByteArray(), before); // never written
}

void TestWindow::geometry_data() {
    // Positions are relative to the parent. The four bands fill the window from top to bottom: 0 +
    // 137 = 137, 137 + 292 = 429, 429 + 343 = 772 and 772 + 19 = 791, the height that windowFrame
    // expects. A change to one band moves all those below it.
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("parent");
    QTest::addColumn<QRect>("rect"); // width or height -1: not fixed by the layout
    const QString con = u"gbVerbindung"_s;
    const QString msg = u"gbMeldung"_s;
    const QString org = u"gbOriginal"_s;
    QTest::newRow("group Verbindung") << con << u"fkalvo"_s << QRect(0, 0, 651, 137);
    QTest::newRow("group Meldung") << msg << u"fkalvo"_s << QRect(0, 137, 651, 292);
    QTest::newRow("logMemo") << u"logMemo"_s << u"fkalvo"_s << QRect(0, 429, 651, 343);
    QTest::newRow("status bar") << u"statusBar"_s << u"fkalvo"_s << QRect(0, 772, 651, 19);
    QTest::newRow("edIP") << u"edIP"_s << con << QRect(16, 33, 121, 23);
    QTest::newRow("edIP label") << u"edIPLabel"_s << con << QRect(16, 15, -1, 15);
    QTest::newRow("edKey") << u"edKey"_s << con << QRect(168, 33, 275, 23);
    QTest::newRow("btnClear") << u"btnClear"_s << con << QRect(441, 32, 57, 25);
    QTest::newRow("btnConnect") << u"btnConnect"_s << con << QRect(512, 32, 75, 25);
    QTest::newRow("edPort") << u"edPort"_s << con << QRect(16, 88, 121, 23);
    QTest::newRow("btnDisconnect") << u"btnDisconnect"_s << con << QRect(512, 63, 75, 25);
    QTest::newRow("btnSend") << u"btnSend"_s << msg << QRect(548, 16, 75, 25);
    QTest::newRow("rgMessageType") << u"rgMessageType"_s << msg << QRect(16, 24, 185, 169);
    QTest::newRow("edID") << u"edID"_s << msg << QRect(216, 33, 185, 23);
    QTest::newRow("edWeg") << u"edWeg"_s << msg << QRect(407, 33, 57, 23);
    QTest::newRow("edLine") << u"edLine"_s << msg << QRect(216, 83, 57, 23);
    QTest::newRow("edEvent") << u"edEvent"_s << msg << QRect(279, 83, 105, 23);
    QTest::newRow("edEvent label") << u"edEventLabel"_s << msg << QRect(279, 65, -1, 15);
    QTest::newRow("rgStatus") << u"rgStatus"_s << msg << QRect(216, 112, 185, 81);
    // This group lies inside "Meldung", so its fields are placed relative to it: edRecType at x =
    // 16 stands at 407 + 16 = 423 within "Meldung".
    QTest::newRow("group Original") << org << msg << QRect(407, 62, 216, 131);
    QTest::newRow("edRecType") << u"edRecType"_s << org << QRect(16, 34, 81, 23);
    QTest::newRow("edOrigEvent") << u"edOrigEvent"_s << org << QRect(112, 34, 96, 23);
    QTest::newRow("edOriginalmeldung") << u"edOriginalmeldung"_s << org << QRect(16, 80, 185, 23);
    QTest::newRow("edPID") << u"edPID"_s << msg << QRect(32, 216, 250, 23);
    QTest::newRow("edEID") << u"edEID"_s << msg << QRect(322, 216, 250, 23);
    QTest::newRow("edEPID") << u"edEPID"_s << msg << QRect(32, 261, 250, 23);
    QTest::newRow("edEPID label") << u"edEPIDLabel"_s << msg << QRect(32, 243, -1, 15);
    QTest::newRow("edMID") << u"edMID"_s << msg << QRect(322, 261, 250, 23);
    // The panes join without a gap: 153 + 111 = 264 and 264 + 248 = 512. The link label starts one
    // pixel further on and ends at 513 + 111 = 624, which leaves a blank strip up to 651; the
    // statusBar test samples its colour there.
    QTest::newRow("program pane") << u"paneProgram"_s << u"statusBar"_s << QRect(0, 0, 153, 19);
    QTest::newRow("interface pane") << u"paneInterface"_s << u"statusBar"_s << QRect(153, 0, 111, 19);
    QTest::newRow("maker pane") << u"paneMaker"_s << u"statusBar"_s << QRect(264, 0, 248, 19);
    QTest::newRow("link label") << u"linkManual"_s << u"statusBar"_s << QRect(513, 0, 111, 19);
}

void TestWindow::geometry() {
    QFETCH(QString, name);
    QFETCH(QString, parent);
    QFETCH(QRect, rect);
    const Window win(false); // the layout needs no engine
    QWidget* control = win.find(name);
    QVERIFY(control);
    // find() searches at any depth, so the parent has to be checked as well; otherwise a control
    // in the wrong group could pass with matching numbers.
    QCOMPARE(control->parentWidget()->objectName(), parent);
    const QRect g = control->geometry();
    QCOMPARE(g.topLeft(), rect.topLeft());
    // -1 stands for a size that comes from the text and the font, as with the labels. Position and
    // containment are still checked for those.
    if (rect.width() >= 0)
        QCOMPARE(g.width(), rect.width());
    if (rect.height() >= 0)
        QCOMPARE(g.height(), rect.height());
    // The rectangle at the origin with the parent's size is the parent's inner area. A control
    // reaching beyond it would be cut off on the screen.
    QVERIFY2(QRect(QPoint(), control->parentWidget()->size()).contains(g),
             "the control lies within its group");
}

void TestWindow::captions_data() {
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("caption");
    // The texts are the system's own, misspellings included.
    const QList<std::pair<QString, QString>> rows{
        {u"gbVerbindung"_s, u"Verbindung"_s},
        {u"edIPLabel"_s, u"Ziel-IP"_s},
        {u"edKeyLabel"_s, u"Schlüssel"_s},
        {u"btnClear"_s, u"Clear"_s},
        {u"btnConnect"_s, u"Verbinden"_s},
        {u"edPortLabel"_s, u"Ziel-Port"_s},
        {u"btnDisconnect"_s, u"Trennen"_s},
        {u"gbMeldung"_s, u"Meldung"_s},
        {u"btnSend"_s, u"Senden"_s},
        {u"rgMessageType"_s, u"Meldungsart"_s},
        {u"edIDLabel"_s, u"ID-Nummer"_s},
        {u"edWegLabel"_s, u"Verbindungsweg"_s},
        {u"edLineLabel"_s, u"Linie"_s},
        {u"edEventLabel"_s, u"Ereignis"_s},
        {u"rgStatus"_s, u"Status"_s},
        {u"gbOriginal"_s, u"Original"_s},
        {u"edRecTypeLabel"_s, u"Empfängertyp"_s},
        {u"edOrigEventLabel"_s, u"Original-Ereignis"_s},
        {u"edOriginalmeldungLabel"_s, u"Originalmeldung"_s},
        {u"edPIDLabel"_s, u"PID (Protkoll-ID - Jobnummer)"_s},
        {u"edEIDLabel"_s, u"EID (Ereignis-ID)"_s},
        {u"edEPIDLabel"_s, u"EPID (Protkoll-ID des übergeordneten Jobs)"_s},
        {u"edMIDLabel"_s, u"MID (Meldungs-ID)"_s},
    };
    // The row is named after the control, so a failure tells which caption is wrong. newRow copies
    // the name, so the temporary behind qPrintable may end with the statement.
    for (const auto& [name, caption] : rows)
        QTest::newRow(qPrintable(name)) << name << caption;
}

void TestWindow::captions() {
    QFETCH(QString, name);
    QFETCH(QString, caption);
    const Window win(false);
    QWidget* control = win.find(name);
    QVERIFY(control);
    QString shown;
    // Labels, buttons and group boxes keep their caption in different properties. A control of
    // another class fails outright instead of being compared through an empty text.
    if (auto* label = qobject_cast<QLabel*>(control))
        shown = label->text();
    else if (auto* button = qobject_cast<QAbstractButton*>(control))
        shown = button->text();
    else if (auto* group = qobject_cast<QGroupBox*>(control))
        shown = group->title();
    else
        QFAIL("no caption on this control");
    QCOMPARE(shown, caption);
}

void TestWindow::windowFrame() {
    const Window win(false);
    QCOMPARE(win.w->windowTitle(), u"Veltra AES Simulator"_s);
    QCOMPARE(win.w->size(), QSize(651, 791));
    // Equal minimum and maximum sizes fix the window at 651 by 791, which the absolute positions
    // in geometry_data rely on.
    QCOMPARE(win.w->minimumSize(), win.w->maximumSize()); // no resizing
    const Qt::WindowFlags flags = win.w->windowFlags();
    QCOMPARE(flags & Qt::WindowType_Mask, Qt::Window); // its own task-bar entry
    QVERIFY(flags & Qt::WindowCloseButtonHint);
    QVERIFY(!(flags & (Qt::WindowMinimizeButtonHint | Qt::WindowMaximizeButtonHint)));
    QCOMPARE(win.w->font().pointSize(), 9);
    QCOMPARE(win.find<QGroupBox>(u"rgMessageType"_s)->title(), u"Meldungsart"_s);
    // radio() searches by caption, so a button that is found proves that its text is right as
    // well.
    for (int i = 0; i < 6; ++i)
        QVERIFY2(win.radio(u"rgMessageType"_s, i), qPrintable(Window::itemText(u"rgMessageType"_s, i)));
    QVERIFY(win.radio(u"rgStatus"_s, 1));
    auto* log = win.find<QPlainTextEdit>(u"logMemo"_s);
    QCOMPARE(log->lineWrapMode(), QPlainTextEdit::WidgetWidth);
    QCOMPARE(log->verticalScrollBarPolicy(), Qt::ScrollBarAlwaysOn);
}

void TestWindow::statusBar() {
    Window win;
    QCOMPARE(win.find<QLabel>(u"paneProgram"_s)->text(), u"Veltra AES Simulator V. 1.5"_s);
    QCOMPARE(win.find<QLabel>(u"paneInterface"_s)->text(), u"Schnittstelle V. 2.2"_s);
    QCOMPARE(win.find(u"statusBar"_s)->palette().color(QPalette::Window), QColor(243, 243, 243));
    // And that grey is what the bar shows (here in the blank strip right of the link label), not
    // the window's button face.
    const QImage shown = win.find(u"statusBar"_s)->grab().toImage();
    // The palette alone does not prove that the background is painted, so a pixel is taken from a
    // real rendering. In the bar of 651 by 19 that is x = 647, y = 9 at a scale of 1, to the right
    // of the link label's end at 624.
    QCOMPARE(shown.pixelColor(shown.width() - 4, shown.height() / 2), QColor(243, 243, 243));

    auto* bar = win.find<StatusBar>(u"statusBar"_s);
    const QUrl target = bar->linkTarget();
    QVERIFY(target.isLocalFile());
    // The manual is looked for beside the program, so the link does not depend on the working
    // directory.
    QCOMPARE(target.toLocalFile(), QCoreApplication::applicationDirPath() + u"/README.md"_s);
    // The link in the label is compared in its encoded form, because a path with blanks or umlauts
    // looks different in a URL.
    QVERIFY(win.find<QLabel>(u"linkManual"_s)->text().contains(target.toString(QUrl::FullyEncoded)));

    // A manual that is not there is reported, not silently ignored.
    bar->setLinkTarget(QUrl::fromLocalFile(win.dir.filePath(u"missing.md"_s)));
    // openLink() gives false for a missing file, and the message names that file, so the operator
    // can see what is not there.
    QVERIFY(!bar->openLink());
    QCOMPARE(win.errors.size(), 1);
    QVERIFY(win.errors.first().contains(u"missing.md"_s));
}

void TestWindow::focusOrder() {
    Window win;
    QVERIFY(win.show());
    win.button(u"btnConnect"_s)->setFocus(Qt::TabFocusReason);
    QStringList order;
    // Tab should lead back to the start after 16 controls. The limit of 40 ends the loop if the
    // focus runs in a circle that leaves out "Verbinden"; the comparison below then fails.
    for (int i = 0; i < 40; ++i) {
        QWidget* focus = QApplication::focusWidget();
        QVERIFY(focus);
        // The first pass stands on the start control itself, so just a later visit counts as a
        // full round.
        if (i > 0 && focus->objectName() == u"btnConnect"_s)
            break;
        order << focus->objectName();
        // The key goes to whichever control has the focus. In the log pane, too, Tab has to move
        // on instead of being typed, or the round would not close.
        QTest::keyClick(focus, Qt::Key_Tab);
    }
    // "Trennen", "Senden" and the fields that kind 4 disables are skipped.
    const QStringList expected{u"btnConnect"_s, u"edIP"_s,          u"edKey"_s,
                               u"edPort"_s,     u"btnClear"_s,      u"rgMessageTypeItem4"_s,
                               u"edID"_s,       u"rgStatusItem0"_s, u"edLine"_s,
                               u"edEvent"_s,    u"edWeg"_s,         u"edPID"_s,
                               u"edEID"_s,      u"edEPID"_s,        u"edMID"_s,
                               u"logMemo"_s};
    QCOMPARE(order, expected);

    // Within a radio group the arrow keys move the selection, and Tab follows it.
    QRadioButton* item4 = win.radio(u"rgMessageType"_s, 4);
    item4->setFocus(Qt::TabFocusReason);
    // Moving with the arrow key has to have the same effect as a click: item 5 is checked, gets
    // the focus and has its field states applied.
    QTest::keyClick(item4, Qt::Key_Down);
    QRadioButton* item5 = win.radio(u"rgMessageType"_s, 5);
    QVERIFY(item5->isChecked());
    QCOMPARE(QApplication::focusWidget(), item5);
    QVERIFY(!win.find(u"edLine"_s)->isEnabled()); // kind 5 applied
    // "Clear" is the stop before the message kinds, so one Tab shows which item of the group is
    // reached now: the checked one, no longer item 4.
    win.button(u"btnClear"_s)->setFocus(Qt::TabFocusReason);
    QTest::keyClick(win.button(u"btnClear"_s), Qt::Key_Tab);
    QCOMPARE(QApplication::focusWidget(), item5);
}

void TestWindow::clickIntoTheEmptyKeyFieldThenType() {
    const QByteArray key = QByteArray::fromHex("00112233445566778899aabbccddeeff");
    FakeNsl nsl;
    nsl.setKey(key);
    Window win;
    QVERIFY(win.show());
    KeyEdit* field = win.key();
    QSignalSpy refused(field, &KeyEdit::inputRefused);
    // The click lands in the middle of an empty field. Without a correction the cursor would stay
    // there and the digits would start at the wrong place.
    QTest::mouseClick(field, Qt::LeftButton, {}, field->rect().center());
    QCOMPARE(field->cursorPosition(), 0); // the first unfilled position
    QTest::keyClicks(field, QString::fromLatin1(key.toHex()));
    QCOMPARE(field->keyText(), QString::fromLatin1(key.toHex()));
    // All 32 digits have to be accepted without a refusal, including those typed next to a
    // separator of the display.
    QCOMPARE(refused.size(), 0);

    // Clicked in the middle of a partly filled field: the cursor goes where typing goes on.
    QTest::mouseClick(field, Qt::LeftButton, {}, QPoint(field->width() / 2, field->height() / 2));
    QTest::keyClick(field, Qt::Key_End);
    QTest::keyClick(field, Qt::Key_Backspace);
    // Two steps back remove the final "ff" of the key, which leaves 30 digits and two open
    // positions at the end.
    QTest::keyClick(field, Qt::Key_Backspace);
    QTest::mouseClick(field, Qt::LeftButton, {}, QPoint(field->width() - 4, field->height() / 2));
    // The last two positions of the display are the unfilled ones, so a click at the far right
    // sets the cursor just before them.
    QCOMPARE(field->cursorPosition(), KeyEdit::kDisplayLength - 2);
    QTest::keyClicks(field, u"ff"_s);
    QCOMPARE(field->keyText(), QString::fromLatin1(key.toHex()));
    // A 33rd digit has no position left: it beeps instead of vanishing.
    QTest::keyClicks(field, u"0"_s);
    QCOMPARE(refused.size(), 1);

    // Typed and corrected digits have to give the same key as a text that was set at once. The
    // fake can decrypt the poll only if they do.
    win.connectTo(nsl);
    QVERIFY(nsl.waitForFrames(1));
    const test::NslFrame poll = nsl.frames().first();
    QVERIFY2(poll.error.isEmpty(), qPrintable(poll.error)); // the frame decrypted under the key
    QCOMPARE(poll.cmd, 100);
    QVERIFY(win.errors.isEmpty());
}

void TestWindow::logFileBesideTheOutbox() {
    Window win;
    // 1234 milliseconds separate the two stamps: the pane shows 12:00:01, the file 12:00:01.234.
    win.clock.advance(1234);
    win.w->logline(u"Disconnected"_s);
    // Beside the outbox, every line with its ISO stamp to the millisecond.
    QCOMPARE(QFileInfo(win.w->logFile().filePath()).absolutePath(),
             QFileInfo(win.dir.path()).absoluteFilePath());
    // The pane's heading "Log:" does not appear in the file, which starts with the first message.
    QCOMPARE(win.logFileText(),
             u"2024-05-06T12:00:00.000 Initialisiert\n2024-05-06T12:00:01.234 Disconnected\n"_s);
    QCOMPARE(win.logLines(),
             (QStringList{u"Log:"_s, kStamp + u" Initialisiert"_s, u"06.05.24 12:00:01 Disconnected"_s}));
}

void TestWindow::logFolderThatCannotTakeTheFile() {
    Window win(false);
    // Opening the log file for writing fails because a directory already has its name, while the
    // outbox beside it can still be created.
    QVERIFY(QDir(win.dir.path()).mkdir(LogFile::kFileName)); // a folder where the file would go
    win.w->FormCreate(win.dir.path());
    const QStringList lines = win.logLines();
    // The notice comes before "Initialisiert", because the log file is opened during the creation.
    // Unlike a failed outbox, this does not stop the creation and goes to the pane, not to the
    // error box.
    QCOMPARE(lines.size(), 3);
    QVERIFY2(lines.at(1).startsWith(kStamp + u" Logdatei "_s) && lines.at(1).contains(LogFile::kFileName) &&
                 lines.at(1).contains(u"kann nicht geschrieben werden"_s),
             qPrintable(lines.at(1)));
    QCOMPARE(lines.at(2), kStamp + u" Initialisiert"_s);
    QVERIFY(win.errors.isEmpty());
    // The window goes on.
    FakeNsl nsl;
    win.connectTo(nsl);
    QTRY_COMPARE(win.buttons(), kConnectedButtons);
}

void TestWindow::pollLinesHiddenInThePaneKeptInTheFile() {
    FakeNsl nsl;
    nsl.setAnswerPolls(true);
    Window win;
    auto* pane = win.find<LogPane>(u"logMemo"_s);
    // Hiding is switched on before the link exists, so it has to apply to lines that arrive later.
    pane->hidePollsAction()->trigger();
    QVERIFY(pane->pollsHidden());
    win.connectTo(nsl);
    QVERIFY(nsl.waitForCmd(100, 1));
    // logLines() reads the whole document, in which hidden lines remain; shownText() gives what is
    // visible. So the test can wait here for a line that the operator does not see.
    QTRY_VERIFY(win.logLines().join(u'\n').contains(u"< quit <"_s));
    pane->flush();
    const QString shown = pane->shownText();
    QVERIFY2(shown.contains(u"Connected to NSL at"_s), qPrintable(shown));
    // These are the four lines of one poll round: the note about the poll, its frame, the frame of
    // the answer and the note about the answer. Without a key the frames are in the log as plain
    // JSON.
    for (const QString& poll : {u"> alive >"_s, u">>{\"cmd\":100}"_s, u"<<{\"cmd\":101}"_s, u"< quit <"_s}) {
        QVERIFY2(!shown.contains(poll), qPrintable(poll));
        QVERIFY2(win.logFileText().contains(poll), qPrintable(poll));
    }
    // The second trigger switches hiding off again, and the lines already received have to come
    // back, not just new ones.
    pane->hidePollsAction()->trigger();
    QVERIFY(pane->shownText().contains(u"> alive >"_s));
}

void TestWindow::pollLinesHiddenWithAKey() {
    // With a key the poll's answer arrives as cipher text: the engine still knows it for a poll.
    const QByteArray key = QByteArray::fromHex("8f3a0b1c2d3e4f5061728394a5b6c7d8");
    FakeNsl nsl;
    nsl.setKey(key);
    nsl.setAnswerPolls(true);
    nsl.setSendReceipts(true);
    Window win;
    auto* pane = win.find<LogPane>(u"logMemo"_s);
    pane->hidePollsAction()->trigger();
    QVERIFY(win.key()->setKeyText(QString::fromLatin1(key.toHex())));
    win.connectTo(nsl);
    QVERIFY(nsl.waitForCmd(100, 1));
    QTRY_VERIFY(win.logLines().join(u'\n').contains(u"< quit <"_s));
    // "Senden" is enabled with the link, and a click before that would be lost without a trace.
    QTRY_COMPARE(win.buttons(), kConnectedButtons);
    win.button(u"btnSend"_s)->click();
    // Command 102 carries the operator's message, in contrast to the poll's 100.
    QVERIFY(nsl.waitForCmd(102, 1));
    QTRY_VERIFY(win.logLines().join(u'\n').contains(u"Empfangsquittung 1 wurde von NSL empfangen"_s));

    const QStringList all = win.logLines();
    const QStringList shown = pane->shownText().split(u'\n');
    QStringList hiddenLines;
    for (const QString& line : all) {
        // The clock stands still, so each line has a stamp as long as kStamp; cutting that and one
        // blank leaves the bare text.
        if (!shown.contains(line))
            hiddenLines << line.mid(kStamp.size() + 1);
    }
    // Every hidden line is a poll's: the poll, its frame, the frame of the answer, the answer.
    QVERIFY(!hiddenLines.isEmpty());
    QStringList prefixes;
    for (const QString& line : std::as_const(hiddenLines)) {
        // The frames are cipher text, so just their direction marks ">>" and "<<" can be checked.
        // The two notes are readable and are compared in full.
        const QString prefix = line.startsWith(u"> alive >"_s)  ? u"> alive >"_s
                               : line.startsWith(u"< quit <"_s) ? u"< quit <"_s
                                                                : line.left(2);
        QVERIFY2((QStringList{u"> alive >"_s, u"< quit <"_s, u">>"_s, u"<<"_s}.contains(prefix)),
                 qPrintable(line));
        if (!prefixes.contains(prefix))
            prefixes << prefix;
    }
    // Four different prefixes mean that each part of the poll round was hidden at least once, the
    // encrypted answer included.
    QCOMPARE(prefixes.size(), 4);
    // The encrypted frames of the message and of its receipt stay in sight.
    int framesShown = 0;
    for (const QString& line : shown) {
        const QString text = line.mid(kStamp.size() + 1);
        if (text.startsWith(u">>"_s) || text.startsWith(u"<<"_s)) {
            QVERIFY2(!text.contains(u"cmd"_s), qPrintable(text)); // cipher text, not plain
            ++framesShown;
        }
    }
    // One frame goes out with the message and one comes in with its receipt. A higher number would
    // mean that a poll's frame slipped through, a lower one that too much was hidden.
    QCOMPARE(framesShown, 2);
    QVERIFY(shown.join(u'\n').contains(u"Empfangsquittung 1 wurde von NSL empfangen"_s));
}

void TestWindow::logPaneMenu() {
    Window win;
    auto* pane = win.find<LogPane>(u"logMemo"_s);
    // The caller owns the menu that the pane creates. Its actions are triggered directly, so the
    // menu need not be opened.
    std::unique_ptr<QMenu> menu(pane->createContextMenu(QPoint(5, 5)));
    QStringList texts;
    QStringList names;
    for (QAction* a : menu->actions()) {
        texts << a->text();
        names << a->objectName();
    }
    // The order is fixed here because the tests pick the entries by position: 0 saves, 1 clears, 2
    // hides the polls, and the outbox entry follows at 3.
    QCOMPARE(texts.mid(0, 3), (QStringList{u"Log speichern..."_s, u"Log leeren"_s, u"Polls ausblenden"_s}));
    QVERIFY(menu->actions().at(2)->isCheckable());
    // Qt's own editing entries are recognised by object name, because their captions depend on the
    // language.
    QVERIFY2(names.contains(u"edit-copy"_s) && names.contains(u"select-all"_s), qPrintable(names.join(u',')));

    // "Log leeren" empties the pane, not the file.
    win.w->logline(u"Disconnected"_s);
    menu->actions().at(1)->trigger();
    QCOMPARE(win.logLines(), QStringList{u"Log:"_s});
    QVERIFY(win.logFileText().contains(u"Disconnected"_s));

    // "Log speichern..." writes the pane's text; a folder that cannot take it is reported.
    win.w->logline(u"after clearing"_s);
    const QString target = win.dir.filePath(u"saved.txt"_s);
    // The chooser takes the place of the file dialog, which would block the test. It holds the
    // path by reference, so the path has to live until the last trigger.
    pane->setSaveFileChooser([&target] { return target; });
    menu->actions().at(0)->trigger();
    QFile saved(target);
    QVERIFY(saved.open(QIODevice::ReadOnly));
    // The saved text is what the pane holds after clearing, the heading included, with a line
    // break at the end.
    QCOMPARE(QString::fromUtf8(saved.readAll()), u"Log:\n"_s + kStamp + u" after clearing\n"_s);
    QVERIFY(win.errors.isEmpty());
    QFile blocker(win.dir.filePath(u"blocker"_s));
    QVERIFY(blocker.open(QIODevice::WriteOnly));
    // The path leads through a plain file as if it were a folder, so the file cannot be created
    // there, whatever rights the user has.
    const QString unwritable = blocker.fileName() + u"/saved.txt"_s;
    pane->setSaveFileChooser([&unwritable] { return unwritable; });
    menu->actions().at(0)->trigger();
    QCOMPARE(win.errors.size(), 1);
    QVERIFY2(win.errors.first().contains(u"nicht gespeichert"_s) &&
                 win.errors.first().contains(u"saved.txt"_s),
             qPrintable(win.errors.first()));
}

void TestWindow::keyAppearsNowhere() {
    const QByteArray key = QByteArray::fromHex("8f3a0b1c2d3e4f5061728394a5b6c7d8");
    const QString hex = QString::fromLatin1(key.toHex());
    FakeNsl nsl;
    nsl.setKey(key);
    nsl.setAnswerPolls(true);
    {
        // The window is closed and destroyed before the settings are read, so whatever it stores
        // has been written by then.
        Window win;
        QVERIFY(win.key()->setKeyText(hex));
        win.connectTo(nsl);
        QVERIFY(nsl.waitForCmd(100, 1));
        QTRY_VERIFY(win.logLines().join(u'\n').contains(u"< quit <"_s));
        win.w->close(); // keeps the settings
        const QString log = win.logFileText();
        QVERIFY(log.contains(u"Connected to NSL at"_s));
        // Checks the log file and the pane, for the key as hexadecimal digits in either case and
        // as Base64.
        for (const QString& text : {log, win.logLines().join(u'\n')}) {
            QVERIFY(!text.contains(hex, Qt::CaseInsensitive));
            QVERIFY(!text.contains(QString::fromLatin1(key.toBase64())));
        }
    }
    QFile settings(settingsFile_);
    QVERIFY(settings.open(QIODevice::ReadOnly));
    const QByteArray stored = settings.readAll();
    // Without this line the test would also pass if nothing had been stored at all.
    QVERIFY(stored.contains("TargetPort")); // the file was written
    QVERIFY(!stored.contains(hex.toLatin1()) && !stored.contains(hex.toUpper().toLatin1()));
}

void TestWindow::settingsKeptForTheNextStart() {
    {
        // The first window ends with its block, so the second one can take its values from the
        // settings alone.
        Window win;
        win.field(u"edIP"_s)->setText(u"nsl.example"_s);
        win.field(u"edPort"_s)->setText(u"16010"_s);
        win.selectKind(3);
        win.w->move(40, 50);
        win.w->close();
    }
    Window win;
    QCOMPARE(win.field(u"edIP"_s)->text(), u"nsl.example"_s);
    QCOMPARE(win.field(u"edPort"_s)->text(), u"16010"_s);
    QVERIFY(win.radio(u"rgMessageType"_s, 3)->isChecked());
    // The stored kind must not merely be selected: kind 3 also brings its own field states and
    // default texts, such as "BA" in "Original-Ereignis".
    QCOMPARE(viewOf(win), (KindView{false,
                                    {},
                                    true,
                                    u"Einbruch"_s,
                                    true,
                                    u"BA"_s,
                                    false,
                                    true,
                                    u"8"_s,
                                    true,
                                    u"dummy"_s})); // the creation applied it
    QCOMPARE(win.w->pos(), QPoint(40, 50));
}

// Each row stores one unusable value, either of the wrong type or outside its range. Ports run
// from 1 to 65535 and kinds from 0 to 5, so 0, 99999, 6 and -1 lie just or far outside.
void TestWindow::settingsWithGarbage_data() {
    QTest::addColumn<QString>("key");
    QTest::addColumn<QVariant>("value");
    QTest::newRow("address with blanks") << u"Window/TargetAddress"_s << QVariant(u"a b"_s);
    QTest::newRow("address too long") << u"Window/TargetAddress"_s << QVariant(QString(300, u'a'));
    QTest::newRow("address not a text") << u"Window/TargetAddress"_s << QVariant(QPoint(1, 2));
    QTest::newRow("port beyond 65535") << u"Window/TargetPort"_s << QVariant(u"99999"_s);
    QTest::newRow("port 0") << u"Window/TargetPort"_s << QVariant(u"0"_s);
    QTest::newRow("port with blanks") << u"Window/TargetPort"_s << QVariant(u"16 002"_s);
    QTest::newRow("kind 6") << u"Window/MessageKind"_s << QVariant(6);
    QTest::newRow("kind -1") << u"Window/MessageKind"_s << QVariant(-1);
    QTest::newRow("kind not a number") << u"Window/MessageKind"_s << QVariant(u"zwei"_s);
    QTest::newRow("position off every screen") << u"Window/Position"_s << QVariant(QPoint(-90000, 90000));
    QTest::newRow("position not a point") << u"Window/Position"_s << QVariant(u"oben links"_s);
    QTest::newRow("log lines 0") << u"Window/LogLines"_s << QVariant(0);
    QTest::newRow("log lines not a number") << u"Window/LogLines"_s << QVariant(u"viele"_s);
    // Too large for a 32-bit integer, so the conversion itself can fail before any bound is
    // compared.
    QTest::newRow("log lines beyond the bound") << u"Window/LogLines"_s << QVariant(u"99999999999"_s);
}

void TestWindow::settingsWithGarbage() {
    QFETCH(QString, key);
    QFETCH(QVariant, value);
    QSettings(u"Veltra"_s, u"AES Simulator"_s).setValue(key, value);
    // A bad value falls back to its default without a message, and the other settings must not
    // suffer from it; that is why all of them are checked in every row.
    Window win;
    QCOMPARE(win.field(u"edIP"_s)->text(), u"127.0.0.1"_s);
    QCOMPARE(win.field(u"edPort"_s)->text(), u"16002"_s);
    QVERIFY(win.radio(u"rgMessageType"_s, 4)->isChecked());
    // A window that has not been created gives the position to expect when no stored one is used.
    QCOMPARE(win.w->pos(), Window(false).w->pos());
    QCOMPARE(win.find<LogPane>(u"logMemo"_s)->maximumLines(), LogPane::kDefaultMaximumLines);
    QVERIFY(win.errors.isEmpty());
}

void TestWindow::shortcuts() {
    FakeNsl nsl;
    nsl.setSendReceipts(false);
    nsl.setSendAcknowledgements(false);
    Window win;
    QVERIFY(win.show());
    win.find(u"edID"_s)->setFocus();
    // "Senden" disabled: Ctrl+Return does nothing.
    QTest::keyClick(win.find(u"edID"_s), Qt::Key_Return, Qt::ControlModifier);
    // The shortcut has to respect the disabled button. If it called the handler directly, a row
    // would appear here, as it does in sendComposesARow.
    QCOMPARE(win.w->engine().outbox()->rowCount(), 0);
    win.connectTo(nsl);
    QTRY_COMPARE(win.buttons(), kConnectedButtons);
    // The click on "Verbinden" can move the focus, so it is put back into the field before the
    // shortcut is tried again.
    win.find(u"edID"_s)->setFocus();
    QTest::keyClick(win.find(u"edID"_s), Qt::Key_Return, Qt::ControlModifier);
    QCOMPARE(win.w->engine().outbox()->rowCount(), 1);
    QVERIFY(nsl.waitForCmd(102, 1));

    // Ctrl+S saves the log, also from the key field.
    const QString target = win.dir.filePath(u"ctrl-s.txt"_s);
    win.find<LogPane>(u"logMemo"_s)->setSaveFileChooser([&target] { return target; });
    win.key()->setFocus();
    // The key field handles its input itself, so the test makes sure that it passes Ctrl+S on to
    // the window.
    QTest::keyClick(win.key(), Qt::Key_S, Qt::ControlModifier);
    QVERIFY(QFile::exists(target));
    QVERIFY(win.errors.isEmpty());
}

void TestWindow::outboxViewFromTheMenuAndCtrlO() {
    FakeNsl nsl;
    Window win;
    QVERIFY(win.show());
    win.connectTo(nsl);
    QTRY_COMPARE(win.buttons(), kConnectedButtons);
    // This message is composed before the outbox view exists, so the view has to load existing
    // rows when it opens.
    win.button(u"btnSend"_s)->click();

    // From the log pane's menu, after its own entries.
    auto* pane = win.find<LogPane>(u"logMemo"_s);
    std::unique_ptr<QMenu> menu(pane->createContextMenu(QPoint(5, 5)));
    QAction* show = menu->actions().at(3);
    QCOMPARE(show->text(), u"Outbox anzeigen"_s);
    show->trigger();
    OutboxWindow* view = win.w->outboxWindow();
    QVERIFY(view && view->isVisible());
    QCOMPARE(view->windowTitle(), u"Veltra AES Simulator – Outbox"_s);
    QTRY_COMPARE(view->model()->rowCount(), 1); // the row composed before it opened
    // The entry also has to show that the message was sent, which can happen after the row first
    // appears; hence the repeated check.
    QTRY_VERIFY(view->model()->entryAt(0).sent != 0);

    // Ctrl+O from anywhere in the window shows the same view again.
    view->close();
    // The outbox view is a window of its own and took the activation; the shortcut needs the main
    // window to be active again.
    win.w->activateWindow();
    QVERIFY(QTest::qWaitForWindowActive(win.w.get()));
    win.key()->setFocus();
    QTest::keyClick(win.key(), Qt::Key_O, Qt::ControlModifier);
    // The same object has to come back, so closing the view hides it and must not delete it.
    QCOMPARE(win.w->outboxWindow(), view);
    QVERIFY(view->isVisible());
    win.button(u"btnSend"_s)->click();
    // The view is open this time, so the new row has to reach the model without reopening it.
    QTRY_COMPARE(view->model()->rowCount(), 2);
    QVERIFY(win.errors.isEmpty());
}

int main(int argc, char* argv[]) {
    // Known regional settings for the stamps; the clocks of the tests sit at 2024-05-06 12:00:00.
    qputenv("LC_ALL", "de_DE.UTF-8");
    // LC_ALL takes precedence over LANG; both are set before QApplication is built, because Qt
    // takes the system locale from the environment. That order is why the program has its own
    // main.
    qputenv("LANG", "de_DE.UTF-8");
    QApplication app(argc, argv);
    TestWindow test;
    // The result is the number of failed tests, so the process ends with 0 when all have passed.
    return QTest::qExec(&test, argc, argv);
}

#include "test_window.moc"
